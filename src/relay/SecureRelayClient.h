#pragma once
// One TLS connection to a relay server carrying one end-to-end encrypted
// record stream to the other end of an invitation's room.
//
// On the wire, inside TLS: the client sends a hello line (compact JSON
// {"v":1,"room":<hex room>,"role":"mac"|"ipad"} and a line feed, plus
// "billing_connection" when the client has a usage side connection); the server
// answers exactly "READY\n" once both ends of the room are there and from
// then on forwards bytes unchanged. Each end then writes, in one write, its
// 24-byte stream header and its authentication record (the fixed
// authentication text followed by its own role name); it reads the peer's
// header and expects the peer's first record to carry the peer's
// authentication text. Records are a 4-byte big-endian length L
// (17..65,553) and L bytes of ciphertext of 0..65,536 plaintext bytes.
//
// Progress and failures are reported as short phase texts ("connecting",
// "waiting/<code>", "tls-ready-waiting-peer", "peer-ready-waiting-header",
// "header-accepted-waiting-auth", "authenticated", "record-failure ...",
// "failed/<code>", "closed"). They never contain key material or the
// invitation's code. A client that is not authenticated 75 seconds after its
// start ends with RelayError::closed.
//
// Reading runs ahead of the consumer: the next read is armed as soon as a
// read's records are queued for onData, until readAheadBytes of them wait.
// After authentication the records are opened on the callbacks queue, just
// before onData, so the client's queue only moves bytes; a record that does
// not open still ends the client with the stream's error.
//
// One client per connection attempt, never restarted. Network work runs on
// the client's own serial queue ("luminaframe.secure.relay"); every callback
// runs on the callbacks queue given at creation, in the order produced. The
// callbacks are set before start(); start(), stop() and sendPlainData() may
// be called from any thread. Owners end every client with stop() before they
// release it. The client holds the callbacks queue shared: its connection
// ends on the client's own thread, so a report may come after the owner and
// its queue were let go; it then still finds the queue, where a stopped queue
// drops it and a running one hands it to callbacks that hold their owner
// weakly.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pairing/RelayInvitation.h"
#include "pairing/RelayRole.h"
#include "pairing/SecretStream.h"
#include "platform/Bytes.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/net/TcpConnection.h"
#include "relay/RelayClientError.h"
#include "relay/RelayMeteringSideConnection.h"
#include "relay/RelaySendCompletion.h"
#include "relay/RelayTrafficCounter.h"

namespace slate {

namespace net {
class TlsConnection;
}  // namespace net

struct SecureRelayClientOptions {
    // The clock of the client's queue: its watchdog and traffic timer run on
    // it (tests pass a VirtualClock), and traffic times are read from it.
    std::shared_ptr<Clock> clock = Clock::system();
    // Certificate authorities trusted besides the system's (tests).
    std::optional<std::filesystem::path> extraCaFile;
};

class SecureRelayClient : public std::enable_shared_from_this<SecureRelayClient> {
public:
    using Completion = std::function<void(std::optional<RelayClientError>)>;

    // The first 18 bytes of every authentication record's plaintext; the
    // sender's role name follows. The host's end uses the same bytes.
    static constexpr std::string_view authenticationText = "slate-relay-auth/1";
    static_assert(authenticationText.size() == 18);

    static constexpr std::size_t maxRecordPlaintext = 65536;
    static constexpr std::size_t maxPendingBytes = 1048576;
    static constexpr std::size_t readSize = 4 + maxRecordPlaintext + 17;  // one largest record
    // Plaintext bytes handed to the callbacks queue but not yet given to
    // onData: while at least this many wait, no further read is armed, so a
    // slow consumer holds back the relay rather than our memory.
    static constexpr std::size_t readAheadBytes = 16 * maxRecordPlaintext;
    static constexpr double watchdogSeconds = 75;
    static constexpr std::string_view queueLabel = "luminaframe.secure.relay";

    // A client for `role`'s end of the invitation's room. Nothing connects yet.
    static std::shared_ptr<SecureRelayClient> create(RelayRole role, const RelayInvitation& invitation,
                                                     std::shared_ptr<DispatchQueue> callbacks,
                                                     SecureRelayClientOptions options = {});
    ~SecureRelayClient();
    SecureRelayClient(const SecureRelayClient&) = delete;
    SecureRelayClient& operator=(const SecureRelayClient&) = delete;

    // Counter snapshots: once a second while something changed, at
    // authentication and once more at the end.
    std::function<void(const RelayTrafficSnapshot&)> onTraffic;
    std::function<void(const std::string&)> onPhase;
    // Once, after "authenticated" and before the first onData.
    std::function<void()> onReady;
    // The plaintext of one application record (possibly empty). Record
    // boundaries are not message boundaries.
    std::function<void(Bytes)> onData;
    // Exactly once per client that was stopped or failed, after its last
    // phase text and traffic snapshot; no error after stop() or when the
    // connection was cancelled.
    std::function<void(std::optional<RelayClientError>)> onClosed;

    void start();
    void stop();
    // Sends one piece of application data (split into records of at most
    // 65,536 bytes, encrypted on the calling thread, written in one write). `completion` runs exactly once on
    // the callbacks queue: RelayError::closed before authentication or after
    // the end, RelayError::overflow beyond 1 MiB of unwritten data (both
    // leave the client as it is), else the write's result; a failed write
    // also ends the client.
    void sendPlainData(Bytes data, Completion completion);

    // The usage side connection of a media relay of the ipad role. Called
    // before start(); gives the client a side connection when the settings
    // allow one for this invitation (its identifier then goes into the
    // hello as "billing_connection"). A mac-role client ignores it.
    void enableMeteringForMainMedia(RelayMeteringSettings settings);
    // True when the session commits to the relay path: starts the side
    // connection; false when the session moves to the direct path: stops it.
    // From any thread; without a side connection it does nothing. The
    // client's end always stops it too.
    void setMeteringRelayActive(bool active);
    // The side connection, if any (for diagnostics and tests; its state is
    // read on the account's queue).
    std::shared_ptr<RelayMeteringSideConnection> metering() const { return metering_; }

    RelayRole role() const { return role_; }

private:
    SecureRelayClient(RelayRole role, const RelayInvitation& invitation, std::shared_ptr<DispatchQueue> callbacks,
                      SecureRelayClientOptions options);

    void begin();
    void onConnectionState(net::ConnectionState state, const std::optional<net::NetError>& error);
    void close(std::optional<RelayClientError> error);
    void sendWire(Bytes bytes, std::function<void(const std::optional<net::NetError>&)> completion);
    void receive();
    void armNextRead();
    void onReceived(Bytes data, bool isComplete, const std::optional<net::NetError>& error);
    // The application records a read completed, still encrypted: spans of
    // `bytes` (offset, length of the ciphertext).
    struct CipherBatch {
        Bytes bytes;
        std::vector<std::pair<std::size_t, std::size_t>> records;
    };
    Result<CipherBatch, RelayClientError> consume();
    void openBatch(CipherBatch batch, const std::shared_ptr<SecretStream>& stream, std::size_t cost, bool atEnd);
    std::string recordFailureText(int phase, const std::string& reason, std::size_t cipherBytes) const;
    Status<RelayClientError> sendOpening();
    void writeRecords(Bytes wire, std::size_t length, std::shared_ptr<RelaySendCompletion> done);
    void flushQueued();
    void releasePending(std::size_t length);
    void publishPhase(std::string text);
    void publishTraffic();
    void recordFailure(const std::string& reason, std::size_t cipherBytes);
    void onCallbacks(std::function<void(SecureRelayClient&)> work);
    std::int64_t nowMs() const;

    // Declared first so that it goes last: the connection and timers below
    // must be gone before their queue is.
    std::unique_ptr<ThreadQueue> q_;
    std::shared_ptr<Clock> clock_;
    const std::shared_ptr<DispatchQueue> callbacks_;
    const RelayRole role_;
    const RelayInvitation invitation_;
    const std::optional<std::filesystem::path> extraCaFile_;
    // Set before start(), then only read.
    std::shared_ptr<RelayMeteringSideConnection> metering_;
    // Read-ahead: bytes queued for onData, and whether the reader waits for
    // the consumer to take some (whoever clears the flag arms the read).
    std::atomic<std::size_t> undelivered_{0};
    std::atomic<bool> readPaused_{false};

    // Touched on q_ only.
    RelayTrafficCounter traffic_;
    std::unique_ptr<DispatchTimer> trafficTimer_;
    bool trafficDirty_ = false;
    std::shared_ptr<net::TlsConnection> connection_;
    Bytes buffer_;
    int phase_ = 0;
    bool ended_ = false;
    // Counted on q for the peer's authentication record, then on the
    // callbacks queue, which opens the application records.
    std::atomic<std::uint64_t> acceptedRecords_{0};
    // On the callbacks queue: a record did not open; later ones are dropped.
    bool openFailed_ = false;
    // Application writes: one out at a time, the sends that came meanwhile
    // waiting to go out together.
    struct QueuedSend {
        std::size_t length;
        std::shared_ptr<RelaySendCompletion> done;
        Bytes wire;
    };
    bool writing_ = false;
    std::vector<QueuedSend> queuedSends_;

    // Sending encrypts on the caller's thread, so the queue only writes.
    // The lock guards the stream's lifetime and its sending half (its
    // receiving half is used on q only, which also sets and drops `crypto_`
    // under the lock), whether sends are taken, and additions to the
    // in-flight count; it is held from the encryption to the queuing of the
    // write, so writes go out in encryption order. The queue never waits for
    // it while data moves.
    std::mutex sendMutex_;
    // Shared with the records on their way to be opened on the callbacks
    // queue, so that the end of the client does not pull it from under them.
    std::shared_ptr<SecretStream> crypto_;
    bool sendOpen_ = false;  // authenticated and not ended
    std::atomic<std::size_t> pending_{0};  // added under the lock, given back without it
    std::atomic<std::uint64_t> encryptedRecords_{0};
};

}  // namespace slate
