#pragma once
// The relay invitation code of each saved remote computer, kept in the
// secret store so that the receiver can meet that computer at the relay
// again after a restart. One item per account under one service; the value
// is the code text exactly as scanned or granted (it holds the room key, so
// it never appears in a log line or an error).
//
// The store knows nothing of saved computers, names or the selection: the
// saved-computers store reaches it through its credential functions.
//
// The timing sink lets the receiver's start-up trace see how long each
// credential read takes; it is set and read under its own lock and called
// outside it, on the reading thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pairing/RelayError.h"
#include "platform/Clock.h"
#include "platform/Result.h"
#include "platform/SecretStore.h"

namespace slate {

class RelayCredentials {
public:
    static constexpr std::string_view kService = "Luminaframe.RemotePairing.v1";
    // One saved computer: this prefix followed by its room name.
    static constexpr std::string_view kHostAccountPrefix = "ipad.host.";
    // The older single item, read once to move an older pairing into the list.
    static constexpr std::string_view kLegacyAccount = "ipad";

    // (started, elapsed seconds): (true, 0) before a read, (false, elapsed)
    // after it.
    using TimingSink = std::function<void(bool started, double elapsed)>;

    // `store` and `clock` are shared with the program.
    RelayCredentials(std::shared_ptr<SecretStore> store, std::shared_ptr<const Clock> clock);

    // Stores a code under `account` after checking that it parses as an
    // invitation (`invalidInvitation` otherwise, nothing touched). An existing
    // item is replaced whole or kept as it was: any store failure is `closed`.
    Status<RelayError> save(std::string_view code, std::string_view account);
    // The stored code text; none when absent, unreadable or not UTF-8. The
    // text is not validated here: callers parse it and compare its room.
    // `allowInteraction` does not change the read.
    std::optional<std::string> load(std::string_view account, bool allowInteraction = false) const;
    // Deletes an account's item. A missing item counts as deleted; any other
    // failure is `closed`, so a caller never reports a credential as gone
    // while it is still stored.
    Status<RelayError> remove(std::string_view account);

    // Replaces the timing sink; an empty function removes it.
    void setTimingSink(TimingSink sink);

private:
    const std::shared_ptr<SecretStore> store_;
    const std::shared_ptr<const Clock> clock_;
    mutable std::mutex timingLock_;
    TimingSink timingSink_;  // guarded by timingLock_
};

}  // namespace slate
