#pragma once
// The usage side connection of a media relay: ties the session's relay use
// to the signed-in account. Made when the media relay is created (its
// identifier goes into the media hello as "billing_connection"); started
// once the session settles on the relay path. It then asks the account
// service for a usage grant for the room and that identifier, opens a
// second TLS connection to the same relay server, sends one hello line
// {"v":1,"role":"billing","room":...,"billing_connection":...,
// "billing_grant":...} and expects exactly "METERING\n" within 15 seconds.
// It carries nothing after that and stays open until it is stopped: when the
// session moves to the direct path, when the media relay closes, or when the
// account session is replaced, signed out or belongs to another account.
//
// Every failure only stops it, silently: the media relay and the session
// never hear of it and nothing is retried. The grant is sent on the wire
// and kept nowhere else; it never appears in a log line or in the state.
//
// All work runs on the account client's queue (the main queue); create()
// and identifier() may be called from any thread, requestStart() and
// requestStop() queue onto that queue.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/ProductAccountClient.h"
#include "pairing/RelayInvitation.h"
#include "platform/DispatchQueue.h"
#include "platform/InfoPlist.h"
#include "platform/net/TlsConnection.h"

namespace slate {

struct RelayMeteringSettings {
    static constexpr std::uint16_t kDefaultPort = 9443;

    // "RelayMeteringEnabled": metering is on only when this is set.
    bool enabled = false;
    // The metered relay endpoint: only invitations naming exactly this host
    // and port get a side connection.
    std::string meteredHost;
    std::uint16_t meteredPort = kDefaultPort;
    // How long the server has for its complete answer after the connection
    // is opened (tests shorten it).
    double answerSeconds = 15;
    // Certificate authorities trusted besides the system's (tests).
    std::optional<std::filesystem::path> extraCaFile;

    // The grant source: the account client and the queue it lives on (the
    // main queue), held shared: a media relay's end may ask its side
    // connection to stop after the account's owner let the queue go.
    std::shared_ptr<account::ProductAccountClient> account;
    std::shared_ptr<DispatchQueue> accountQueue;

    // "RelayMeteringEnabled", "RelayMeteringHost" (text) and
    // "RelayMeteringPort" (integer 1...65535, else 9443) from the switches;
    // the account fields are left for the caller.
    static RelayMeteringSettings from(const InfoPlist& plist);
};

class RelayMeteringSideConnection : public std::enable_shared_from_this<RelayMeteringSideConnection> {
public:
    static constexpr std::string_view answerText = "METERING\n";

    enum class State {
        created,         // made, not started
        requestingGrant, // started: the grant is on its way
        connecting,      // the grant arrived; the connection is being opened
        awaitingAnswer,  // hello sent
        acknowledged,    // the answer arrived in full
        stopped,         // final
    };
    // Why it stopped, for diagnostics and tests; never shown to the user.
    enum class StopCause {
        none,              // still running
        requested,         // stop() by its owner (promotion, relay closed)
        storage,           // the account state could not be restored
        signedOut,         // no account session at the start
        accountChanged,    // the session was replaced, removed or changed account
        grantRefused,      // the grant request failed
        helloNotWritten,   // the hello could not be built or sent
        connectionEnded,   // the connection failed, was cancelled or ended
        timedOut,          // no complete answer in time
        wrongAnswer,       // a byte departed from the expected answer
        extraBytes,        // bytes after the complete answer
    };

    // A side connection for the media relay of `invitation`, or none when
    // metering is off, the invitation names another endpoint, no account
    // client is given, or no random bytes could be had.
    static std::shared_ptr<RelayMeteringSideConnection> create(const RelayInvitation& invitation,
                                                               RelayMeteringSettings settings);
    ~RelayMeteringSideConnection();
    RelayMeteringSideConnection(const RelayMeteringSideConnection&) = delete;
    RelayMeteringSideConnection& operator=(const RelayMeteringSideConnection&) = delete;

    // 32 lowercase hexadecimal digits, fixed at creation.
    const std::string& identifier() const { return identifier_; }

    // From any thread: queue start() or stop() on the account's queue.
    void requestStart();
    void requestStop();

    // On the account's queue. start() runs at most once and never after
    // stop(); stop() is final.
    void start();
    void stop();

    // On the account's queue.
    State state() const { return state_; }
    StopCause stopCause() const { return cause_; }

private:
    RelayMeteringSideConnection(const RelayInvitation& invitation, RelayMeteringSettings settings,
                                std::string identifier);

    void finish(StopCause cause);
    bool accountStillSame() const;
    void connect(const std::string& grant);
    void onConnectionState(net::ConnectionState state);
    void receive();
    void onAnswer(const Bytes& data, bool isComplete, const std::optional<net::NetError>& error);

    const std::string identifier_;
    const std::string host_;
    const std::uint16_t port_;
    const std::string room_;
    const RelayMeteringSettings settings_;

    // On the account's queue only.
    std::shared_ptr<net::TlsConnection> connection_;
    std::optional<account::ProductAccountClient::ObserverID> observer_;
    bool started_ = false;
    bool stopped_ = false;
    bool acknowledged_ = false;
    std::string response_;
    std::int64_t sessionRevision_ = 0;
    std::int64_t identityID_ = 0;
    State state_ = State::created;
    StopCause cause_ = StopCause::none;
};

}  // namespace slate
