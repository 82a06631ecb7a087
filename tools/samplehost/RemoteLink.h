#pragma once
// The host link through a relay: the host's end ("mac") of a remote
// session made from a relay invitation. The session signals, selects the
// relay, waits for the receiver's ack, and from then on carries the same
// host link frames as the LAN connection.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Connection.h"
#include "platform/DispatchQueue.h"
#include "relay/P2PRemoteClient.h"

namespace samplehost {

struct RemoteSettings {
    std::filesystem::path invitationFile;          // the "LF1." code text
    std::optional<std::filesystem::path> relayCa;  // trusted besides the system's
    std::optional<std::uint16_t> signalPort;       // else the default signalling port
    bool relayOnly = false;                        // the direct attempt fails at once
    bool multiSocketProbe = false;                 // "P2PMultiSocketProbe" on
    // Each direct attempt also signals, before its own candidates, one
    // candidate of each kind a stock host gathers besides IPv4 UDP ones
    // (see ExtraCandidatesRtc).
    bool extraCandidates = false;
    // Offer the relay upgrade (the host coordinates it); with `relayOnly`
    // only the session's own direct attempt fails, not the probe sessions'.
    bool relayUpgrade = false;
    // Withdraw the permission when the first attempt reaches this phase
    // ("probing", "ready", "fencing"): the attempt is abandoned and the
    // session stays on the relay.
    std::optional<std::string> upgradeAbort;
};

class RemoteLink final : public LinkTransport {
public:
    // Reads the invitation and waits up to `timeout` for the session to
    // commit to a path.
    static std::expected<std::unique_ptr<RemoteLink>, std::string> open(const RemoteSettings& settings,
                                                                        std::chrono::milliseconds timeout);
    ~RemoteLink() override;

    std::expected<void, IoError> writeAll(slate::ByteView bytes) override;
    std::expected<slate::Bytes, IoError> readSome(std::size_t max, SteadyTime deadline) override;
    // The user-visible text of the committed path.
    std::string path() const;
    // The host's remote identity as the receiver confirms a remote session
    // by it: "featureAccess" with the invitation's room and the public key
    // its key derives, and the host's name and system.
    nlohmann::json identityMessage(const std::string& name, const std::string& os) const;
    // The session ended (the relay dropped it or the peer stopped).
    bool closed() const;
    void close() override;

private:
    RemoteLink() = default;
    std::expected<void, IoError> writePiece(slate::ByteView bytes);

    std::shared_ptr<slate::ThreadQueue> queue_;  // shared with the relay connections
    std::shared_ptr<slate::P2PRemoteClient> client_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    slate::Bytes input_;
    bool ready_ = false;
    bool closed_ = false;
    std::string closedWhy_;
    std::string path_;
    std::string room_;
    std::string publicKey_;  // base64 of the Ed25519 public key of the invitation's key
};

}  // namespace samplehost
