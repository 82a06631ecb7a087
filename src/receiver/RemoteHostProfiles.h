#pragma once
// The saved computers: at most eight profiles, the selected one and the
// switches kept with them, stored as one JSON document in the user defaults
// under "remoteHostProfiles.v1". Invitation codes are credentials and go
// only to the credential functions (the secret store), never to the
// settings file.
//
// Every operation holds one plain (non-recursive) lock for its whole run,
// the credential and settings calls included, and calls no other operation
// and no other lock, so callers may hold their own locks around it. The
// memory copy is the truth: it is changed first and then written whole; a
// failed settings write is silent and the next change writes again. A
// credential is written before the profile that needs it is added, so a
// refused write leaves the list unchanged.
//
// Every operation that changes the store or hands out a credential takes
// `allowed`: whether remote computers are enabled for this receiver. With
// false it changes nothing and fails with `denied`.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Result.h"
#include "platform/UserDefaults.h"
#include "receiver/RemoteHostProfile.h"

namespace slate {

class RemoteHostProfiles {
public:
    static constexpr std::string_view kDefaultsKey = "remoteHostProfiles.v1";
    static constexpr std::size_t kLimit = 8;
    // The callers' default name; it becomes "电脑 1", "电脑 2", ...
    static constexpr std::string_view kDefaultName = "已配对电脑";
    static constexpr std::string_view kNumberedNamePrefix = "电脑 ";
    static constexpr std::string_view kLegacyName = "历史配对电脑";
    // The older single credential that migrateLegacy moves into a profile.
    static constexpr std::string_view kLegacyAccount = "ipad";
    static constexpr std::size_t kMaxNameCharacters = 60;

    // The credential account of one saved computer: "ipad.host." + id.
    static std::string account(std::string_view id);

    // The functions over the relay credential store.
    struct Credentials {
        // An invitation code's computer id (its relay room name).
        std::function<Result<std::string, RelayError>(std::string_view code)> parseID;
        // Writes a code under an account, replacing an older one.
        std::function<Status<RelayError>(std::string_view code, std::string_view account)> save;
        // The code under an account; none when absent or unreadable.
        std::function<std::optional<std::string>(std::string_view account)> load;
        // Deletes an account's code; a missing one counts as deleted, any
        // other failure is reported so that no removal claims a credential
        // is gone while it is still stored.
        std::function<Status<RelayError>(std::string_view account)> remove;
    };

    // The persisted document.
    struct State {
        std::vector<RemoteHostProfile> profiles;  // in the order they were added
        std::optional<std::string> selectedID;
        bool automaticSwitchEnabled = true;  // carried through unchanged
        bool migrated = false;
        bool canResumeManagedConnection = false;
        bool operator==(const State&) const = default;
    };

    // The room name of a relay invitation code: the default `parseID`.
    static Result<std::string, RelayError> invitationRoom(std::string_view code);

    // Reads the stored document once; none or an unreadable one starts empty.
    // `now` gives seconds since 1970. `defaults` outlives the store.
    RemoteHostProfiles(UserDefaults& defaults, Credentials credentials, std::function<double()> now,
                       std::size_t limit = kLimit);

    RemoteHostProfiles(const RemoteHostProfiles&) = delete;
    RemoteHostProfiles& operator=(const RemoteHostProfiles&) = delete;

    // Most recently used first; equal times by id.
    std::vector<RemoteHostProfile> profiles() const;
    std::optional<std::string> selectedID() const;
    bool canResumeManagedConnection() const;
    bool automaticSwitchEnabled() const;

    // Saves a relay invitation the receiver was given. A computer already
    // saved only gets its credential rewritten and comes back unchanged.
    Result<RemoteHostProfile, RemoteHostProfilesError> add(std::string_view code, std::string_view name,
                                                           bool allowed);
    // Records a computer's identity proven over an authenticated LAN
    // session. A pinned key is never replaced; no credential is written.
    Result<RemoteHostProfile, RemoteHostProfileError> enrollLAN(std::string_view id, std::string_view name,
                                                                std::string_view os,
                                                                std::string_view publicKey, bool allowed);
    // Whether the receiver holds what it needs to reach the computer: a
    // pinned key, or a stored code that still names this computer.
    bool canConnectLocally(std::string_view id) const;
    // The stored invitation code of a saved computer, when it still names it.
    std::optional<std::string> code(std::string_view id, bool allowed) const;
    // A confirmed selection: stamps lastUsed and allows resuming it.
    Status<RemoteHostProfileError> select(std::string_view id, bool allowed);
    // A selection being tried: only the selected id changes.
    Status<RemoteHostProfileError> setSelectedForAttempt(std::string_view id, bool allowed);
    Status<RemoteHostProfileError> rename(std::string_view id, std::string_view name, bool allowed);
    // Deletes the computer's credential first (and the older single one when
    // it names this computer); when a delete fails the profile stays and the
    // credential error comes back.
    Status<RemoteHostProfilesError> remove(std::string_view id, bool allowed);
    // Moves the older single credential into a profile, once. Nothing stored
    // under the old account: nothing happens and it is tried again later.
    Status<RemoteHostProfilesError> migrateLegacy(bool allowed);

    // The trimmed name, or invalidName.
    static Result<std::string, RemoteHostProfileError> validatedName(std::string_view name);

    // The stored form; decode refuses a document with a malformed profile.
    static Bytes encode(const State& state);
    static std::optional<State> decode(ByteView data);

private:
    const RemoteHostProfile* find(std::string_view id) const;  // requires lock_
    RemoteHostProfile* find(std::string_view id);              // requires lock_
    bool codeNames(std::string_view account, std::string_view id) const;
    void persist();  // requires lock_

    mutable std::mutex lock_;
    UserDefaults& defaults_;  // outlives the store
    const std::size_t limit_;
    const Credentials credentials_;
    const std::function<double()> now_;
    State state_;  // guarded by lock_
};

}  // namespace slate
