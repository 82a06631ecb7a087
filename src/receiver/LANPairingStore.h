#pragma once
// The receiver's LAN pairings: one record per paired host program and the
// selected host, kept together as one JSON item in the secret store.
//
// Every change is written first and committed in memory only after the write
// succeeded, so memory and the stored item never disagree after a failed
// write. All operations hold one (non-recursive) lock for their whole
// duration, the write included, and call out to no other lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Clock.h"
#include "platform/Result.h"
#include "platform/SecretStore.h"
#include "receiver/LANPairedHost.h"
#include "receiver/LANPairingError.h"
#include "receiver/LANPairingQR.h"

namespace slate {

class LANPairingStore {
public:
    // The records and the selection. Other readers of the stored item (the
    // two-computer peer set) decode it with decode() below.
    struct State {
        std::vector<LANPairedHost> hosts;  // at most kMaxHosts, each id once when written here
        std::optional<std::string> selected;
        bool operator==(const State&) const = default;
    };

    // Returns the stored item's bytes, or none when there is none.
    using ReadFunction = std::function<std::optional<Bytes>()>;
    // Persists the encoded state; a failure leaves the store unchanged.
    using WriteFunction = std::function<Status<LANPairingError>(ByteView)>;

    static constexpr std::string_view kService = "QuillMark.FreeLANPairing.v1";
    static constexpr std::string_view kAccount = "hosts";
    static constexpr std::size_t kMaxHosts = 32;

    // Over the secret store item (readKeychain / writeKeychain). `clock`
    // supplies the wall time of bindRemote.
    LANPairingStore(std::shared_ptr<SecretStore> secrets, std::shared_ptr<const Clock> clock);
    // With other read and write functions (tests, or another backing).
    LANPairingStore(const ReadFunction& read, WriteFunction write, std::shared_ptr<const Clock> clock);

    LANPairingStore(const LANPairingStore&) = delete;
    LANPairingStore& operator=(const LANPairingStore&) = delete;

    // Stores a scanned or delivered code. Re-scanning the same key keeps the
    // proven remote identity and, for a used pairing, its last use; a new key
    // demotes the remote identity to display only. A different OS for a known
    // host, or a 33rd host, is `denied`.
    Status<LANPairingError> enroll(const LANPairingQR& code, bool select, std::int64_t now);
    // The live record of `host`, but only when no other host is selected.
    std::optional<LANPairedHost> credential(std::string_view host, std::int64_t now) const;
    // A cable bootstrap may (re)create this host's pairing only while it was
    // never used.
    bool mayBootstrap(std::string_view host) const;
    Status<LANPairingError> select(std::string_view id);
    Status<LANPairingError> rename(std::string_view id, std::string_view name);
    // Removing an unknown id is not an error (the unchanged state is written).
    Status<LANPairingError> remove(std::string_view id);
    // Records the remote identity the host proved over an authenticated LAN
    // session; the pairing must match `key` and be live now.
    Status<LANPairingError> bindRemote(std::string_view id, ByteView key, std::string_view remoteID,
                                       std::string_view publicKey);
    // The pairing still exists with this key (it was not removed or re-keyed
    // while a handshake ran). Changes nothing.
    Status<LANPairingError> authenticated(std::string_view id, ByteView key) const;
    // Records a successful session: consumes the invitation token and renews
    // the seven days; written at most once a minute.
    Status<LANPairingError> success(std::string_view id, ByteView key, std::int64_t now);

    State snapshot() const;
    std::vector<LANPairedHost> hosts() const;
    std::optional<std::string> selected() const;

    // The secret store item behind the default reader and writer.
    static std::optional<Bytes> readKeychain(const SecretStore& secrets);
    static Status<LANPairingError> writeKeychain(SecretStore& secrets, ByteView data);

    // The stored form: {"hosts": [...], "selected": id} (selected left out
    // when nothing is selected). decode gives none for anything unreadable.
    static std::optional<Bytes> encode(const State& state);
    static std::optional<State> decode(ByteView data);

private:
    // Encodes and writes `next`, then makes it the state. Caller holds lock_.
    Status<LANPairingError> commit(State next);

    mutable std::mutex lock_;
    State state_;  // guarded by lock_
    WriteFunction write_;
    std::shared_ptr<const Clock> clock_;
};

}  // namespace slate
