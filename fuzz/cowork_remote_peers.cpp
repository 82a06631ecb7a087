// The remote cowork peer set over a host's bytes: the input's first byte
// says whether the host proves its identity first and how the rest is cut
// into the session's data callbacks. Whatever the bytes, every payload
// handed to the session is a whole frame's within the limit, and a removed
// host is reported and stopped exactly once.

#include "cowork/CoworkRemotePeers.h"
#include "receiver/InvitationPublicKey.h"
#include "receiver/LANPairingCoworkAccess.h"
#include "support/FuzzInput.h"

using namespace slate;

namespace {

class FuzzClient final : public CoworkRemoteClient {
public:
    // Saves the callbacks the peer set installs, so the ready() and data() helpers below can raise
    // its onReady and onData events on demand.
    void setCallbacks(Callbacks callbacks) override { callbacks_ = std::move(callbacks); }
    void start() override {}
    // Counts stop calls; the end of the run checks this against the number of label-less removals.
    void stop() override { ++stops; }
    // Completes every send at once with no error, so the peer set never waits on a reply.
    void sendPlainData(Bytes, SendCompletion completion) override {
        if (completion) completion(std::nullopt);
    }
    std::string selectedRoute() const override { return "relay"; }
    bool longStartDeadline() const override { return false; }
    const void* session() const override { return this; }
    void ready() {
        if (auto call = callbacks_.onReady) call();
    }
    void data(Bytes bytes) {
        if (auto call = callbacks_.onData) call(std::move(bytes));
    }
    int stops = 0;

private:
    Callbacks callbacks_;
};

// Frames text as the link does: a 4-byte big-endian length, then the bytes; a 300-byte text starts
// 00 00 01 2C.
Bytes framed(const std::string& text) {
    Bytes out;
    const auto length = static_cast<std::uint32_t>(text.size());
    for (const int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(length >> shift));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static, so the invitation and its public key are built once per process, not once per input.
    static const auto invitation = *RelayInvitation::withKey("relay.test", 443, Bytes(32, 7));
    static const std::string publicKey = invitationPublicKey(invitation).value_or("");
    fuzz::FuzzInput input(data, size);
    const std::uint8_t mode = input.byte();
    const bool confirm = (mode & 0x80) != 0;
    // The top bit of mode picks confirm; the low seven bits pick the chunk size, 1 to 890 bytes,
    // e.g. mode 0x03 gives 22.
    const std::size_t piece = 1 + (mode & 0x7f) * 7;

    auto clock = std::make_shared<VirtualClock>();
    ManualQueue queue("fuzz.queue", clock);
    std::shared_ptr<FuzzClient> client;
    auto peers = CoworkRemotePeers::create(
        queue, nlohmann::json::object(),
        [&](const RelayInvitation&) {
            // Keeps the client the peer set creates, so the test can drive it after start().
            client = std::make_shared<FuzzClient>();
            return client;
        },
        std::make_shared<LANPairingCoworkAccess>(nullptr), clock);
    std::size_t removed = 0;
    queue.async([&] {
        peers->setCallbacks({
            [&](const std::string&, std::uint64_t, const Bytes& payload) {
                SLATE_FUZZ_CHECK(!payload.empty() && payload.size() <= CoworkRemotePeers::kFrameLimit);
            },
            [&](const std::string&, std::optional<std::string> label) {
                // Only reports without a label count as removals.
                if (!label) ++removed;
            },
            {},
        });
        peers->start(CoworkRemotePeers::Credential{"host", invitation, publicKey});
        peers->receiveMedia("host", 1);
        client->ready();
        if (confirm) {
            // Sends a featureAccess frame naming the invitation's room and key before any raw
            // input.
            client->data(framed(nlohmann::json{
                {"type", "featureAccess"},
                {"remotePreview", true},
                {"hostID", invitation.room()},
                {"hostPublicKey",
                 publicKey}}.dump()));
        }
        // Chunks need not line up with frames; the last one may be shorter.
        while (input.remaining() > 0) {
            const ByteView chunk = input.take(piece);
            client->data(Bytes(chunk.begin(), chunk.end()));
        }
    });
    // Runs the queued block and anything it scheduled, before the checks below.
    queue.drain();
    SLATE_FUZZ_CHECK(removed <= 1);
    // Each removal must stop the client once.
    SLATE_FUZZ_CHECK(client->stops == static_cast<int>(removed));
    // Stops the peers on the same queue as every other call, then drains it.
    queue.async([&] { peers->stop(); });
    queue.drain();
    return 0;
}
