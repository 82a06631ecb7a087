/*
 * Keeps the saved remote computers and the selection state as one JSON document in user defaults,
 * while each computer's invitation code lives in the credential store under an account derived
 * from its id. The constructor loads and decodes the document once. Every mutating method after
 * that takes lock_, changes state_ in memory, then calls persist to rewrite the whole document.
 * Credential saves and removals run before state_ changes, so a failed credential write leaves the
 * profiles as they were.
 */
#include "receiver/RemoteHostProfiles.h"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "pairing/RelayInvitation.h"
#include "platform/BoundedJson.h"
#include "platform/Encoding.h"
#include "platform/Log.h"
#include "platform/Unicode.h"

namespace slate {

namespace {

using nlohmann::json;

// The relay room form is exactly 64 characters of lowercase hexadecimal; an uppercase letter makes
// the id invalid.
bool isRoomName(std::string_view id) {
    return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Canonical standard base64 of exactly 32 bytes.
bool isPinnableKey(std::string_view key) {
    // A key that decodes to 31 or 33 bytes is refused, the same as one that does not decode at
    // all.
    auto bytes = encoding::fromCanonicalBase64(key);
    return bytes && bytes->size() == 32;
}

// Optional fields are written only when set, and decode reads absent keys as none, so a profile
// round-trips unchanged.
json toJson(const RemoteHostProfile& profile) {
    json out = {{"id", profile.id},
                {"name", profile.name},
                {"autoConnect", profile.autoConnect},
                {"lastUsed", profile.lastUsed},
                {"userNamed", profile.userNamed}};
    if (profile.hostOS) out["hostOS"] = *profile.hostOS;
    if (profile.publicKey) out["publicKey"] = *profile.publicKey;
    return out;
}

// An optional key: absent or null reads as none; any other type fails the
// whole document, as a strict decoder would.
template <class T>
bool readOptional(const json& object, const char* key, std::optional<T>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    // Every non-bool T is read as a string, which covers the std::string and bool uses in this
    // file.
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return false;
    } else {
        if (!it->is_string()) return false;
    }
    out = it->get<T>();
    return true;
}

// Reads one stored profile: id, name, autoConnect and lastUsed must be present with the right JSON
// type, while hostOS, publicKey and userNamed may be absent or null. Values are not checked
// against the id, name or key rules here; a wrong type anywhere rejects the profile and, through
// decode, the whole document.
std::optional<RemoteHostProfile> profileFromJson(const json& object) {
    if (!object.is_object()) return std::nullopt;
    auto id = object.find("id");
    auto name = object.find("name");
    auto autoConnect = object.find("autoConnect");
    auto lastUsed = object.find("lastUsed");
    if (id == object.end() || !id->is_string() || name == object.end() || !name->is_string() ||
        autoConnect == object.end() || !autoConnect->is_boolean() || lastUsed == object.end() ||
        !lastUsed->is_number()) {
        return std::nullopt;
    }
    RemoteHostProfile profile;
    profile.id = id->get<std::string>();
    profile.name = name->get<std::string>();
    profile.autoConnect = autoConnect->get<bool>();
    // Any JSON number is accepted for lastUsed, integer or floating point.
    profile.lastUsed = lastUsed->get<double>();
    std::optional<bool> userNamed;
    if (!readOptional(object, "hostOS", profile.hostOS) ||
        !readOptional(object, "publicKey", profile.publicKey) ||
        !readOptional(object, "userNamed", userNamed)) {
        return std::nullopt;
    }
    // A profile stored without userNamed reads as automatically named, so a later LAN enrolment
    // may replace its name.
    profile.userNamed = userNamed.value_or(false);
    return profile;
}

}  // namespace

// The credential account for each computer is its id after a fixed prefix, so each room has one
// item.
std::string RemoteHostProfiles::account(std::string_view id) {
    return "ipad.host." + std::string(id);
}

// The room named by the invitation code becomes the profile id; a parse failure passes its
// RelayError through.
Result<std::string, RelayError> RemoteHostProfiles::invitationRoom(std::string_view code) {
    auto invitation = RelayInvitation::parse(code);
    if (!invitation) return fail(invitation.error());
    return invitation->room();
}

RemoteHostProfiles::RemoteHostProfiles(UserDefaults& defaults, Credentials credentials,
                                       std::function<double()> now, std::size_t limit)
    : defaults_(defaults), limit_(limit), credentials_(std::move(credentials)), now_(std::move(now)) {
    // A missing key leaves state_ at its defaults, the same as an empty store.
    if (auto data = defaults_.data(kDefaultsKey)) {
        if (auto state = decode(*data)) {
            state_ = std::move(*state);
        } else {
            // The next save would replace the unreadable document; move it
            // to a key of its own instead of losing it.
            const std::string aside =
                std::string(kDefaultsKey) + ".refused-" + std::to_string(static_cast<std::int64_t>(now_()));
            // The aside key carries the current time in whole seconds (now_() = 12345.9 gives the
            // suffix ".refused-12345"). The original key is removed only after the copy is
            // written; if the copy fails, the data stays under the original key until the next
            // persist writes over it.
            if (defaults_.setData(aside, *data)) (void)defaults_.remove(kDefaultsKey);
            log::error("RemoteHostProfiles",
                       "saved computers in %s are unreadable; kept them as %s and started with none",
                       defaults_.file().c_str(), aside.c_str());
        }
    }
}

// Writes every flag explicitly, and selectedID only when set; decode accepts exactly this shape.
Bytes RemoteHostProfiles::encode(const State& state) {
    json profiles = json::array();
    for (const auto& profile : state.profiles) profiles.push_back(toJson(profile));
    json out = {{"profiles", std::move(profiles)},
                {"automaticSwitchEnabled", state.automaticSwitchEnabled},
                {"migrated", state.migrated},
                {"canResumeManagedConnection", state.canResumeManagedConnection}};
    if (state.selectedID) out["selectedID"] = *state.selectedID;
    // Names are validated UTF-8 and ids are checked text; replacing any
    // stray invalid byte keeps the whole document writable.
    return toBytes(out.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Any malformed profile or wrongly typed top-level field rejects the whole document rather than
// dropping one part, which leads the constructor to set the whole document aside.
std::optional<RemoteHostProfiles::State> RemoteHostProfiles::decode(ByteView data) {
    auto parsed = parseBoundedJson(data);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& document = *parsed;
    State state;
    // A missing or null profiles key reads as an empty list.
    if (auto it = document.find("profiles"); it != document.end() && !it->is_null()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& item : *it) {
            auto profile = profileFromJson(item);
            if (!profile) return std::nullopt;
            state.profiles.push_back(std::move(*profile));
        }
    }
    std::optional<bool> automatic, migrated, canResume;
    if (!readOptional(document, "selectedID", state.selectedID) ||
        !readOptional(document, "automaticSwitchEnabled", automatic) ||
        !readOptional(document, "migrated", migrated) ||
        !readOptional(document, "canResumeManagedConnection", canResume)) {
        return std::nullopt;
    }
    // Absent flags default to automatic switching on, not migrated, and no resumable managed
    // connection.
    state.automaticSwitchEnabled = automatic.value_or(true);
    state.migrated = migrated.value_or(false);
    state.canResumeManagedConnection = canResume.value_or(false);
    return state;
}

// Returns the trimmed name when its grapheme count is between 1 and kMaxNameCharacters; a name of
// only spaces trims to empty and fails.
Result<std::string, RemoteHostProfileError> RemoteHostProfiles::validatedName(std::string_view name) {
    // Checked on the text as given: a trailing newline is refused even though
    // trimming would remove it.
    if (unicode::containsControlOrFormat(name)) return fail(RemoteHostProfileError::invalidName);
    std::string_view trimmed = unicode::trimmed(name);
    auto characters = unicode::graphemeCount(trimmed);
    // Graphemes are counted, not bytes, so a multi-byte character counts once; an empty count
    // result fails as well.
    if (!characters || *characters < 1 || *characters > kMaxNameCharacters) {
        return fail(RemoteHostProfileError::invalidName);
    }
    return std::string(trimmed);
}

// Copies under the lock and sorts outside it, so callers get a snapshot ordered most recently used
// first, with equal lastUsed values (for example two never-used profiles at 0) ordered by id.
std::vector<RemoteHostProfile> RemoteHostProfiles::profiles() const {
    std::vector<RemoteHostProfile> sorted;
    {
        std::lock_guard lock(lock_);
        sorted = state_.profiles;
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const RemoteHostProfile& a, const RemoteHostProfile& b) {
                         if (a.lastUsed != b.lastUsed) return a.lastUsed > b.lastUsed;
                         return a.id < b.id;
                     });
    return sorted;
}

std::optional<std::string> RemoteHostProfiles::selectedID() const {
    std::lock_guard lock(lock_);
    return state_.selectedID;
}

bool RemoteHostProfiles::canResumeManagedConnection() const {
    std::lock_guard lock(lock_);
    return state_.canResumeManagedConnection;
}

bool RemoteHostProfiles::automaticSwitchEnabled() const {
    std::lock_guard lock(lock_);
    return state_.automaticSwitchEnabled;
}

// Callers must hold lock_. The returned pointer points into state_.profiles and stops being valid
// when that vector changes.
const RemoteHostProfile* RemoteHostProfiles::find(std::string_view id) const {
    for (const auto& profile : state_.profiles) {
        if (profile.id == id) return &profile;
    }
    return nullptr;
}

RemoteHostProfile* RemoteHostProfiles::find(std::string_view id) {
    // The non-const overload reuses the const search; the cast removes only the const that
    // std::as_const added.
    return const_cast<RemoteHostProfile*>(std::as_const(*this).find(id));
}

// True only when the stored credential for accountName parses to exactly this id; a missing or
// unparsable code gives false.
bool RemoteHostProfiles::codeNames(std::string_view accountName, std::string_view id) const {
    auto stored = credentials_.load(accountName);
    if (!stored) return false;
    auto parsed = credentials_.parseID(*stored);
    return parsed && *parsed == id;
}

// Called with lock_ held, after state_ has changed.
void RemoteHostProfiles::persist() {
    // A refused write is silent: memory stays changed and the next change
    // writes the whole state again.
    (void)defaults_.setData(kDefaultsKey, encode(state_));
}

// Adds a computer from its invitation code, and the code's room becomes the id. For an id already
// saved, only its credential is refreshed, and the existing profile comes back unchanged. A new
// profile is named, validated and checked against limit_, then its credential is saved before the
// profile is stored.
Result<RemoteHostProfile, RemoteHostProfilesError> RemoteHostProfiles::add(std::string_view code,
                                                                           std::string_view name,
                                                                           bool allowed) {
    std::lock_guard lock(lock_);
    if (!allowed) return fail(RemoteHostProfilesError(RemoteHostProfileError::denied));
    auto id = credentials_.parseID(code);
    if (!id) return fail(RemoteHostProfilesError(id.error()));

    if (const auto* existing = find(*id)) {
        if (auto saved = credentials_.save(code, account(*id)); !saved) {
            return fail(RemoteHostProfilesError(saved.error()));
        }
        // name is ignored for an existing computer, and nothing is persisted because state_ is
        // unchanged.
        return *existing;
    }

    // Exactly kDefaultName asks for the first free numbered name: when the prefix followed by 1
    // and by 3 are already used, number stops at 2.
    bool defaultName = name == kDefaultName;
    std::string chosen;
    if (defaultName) {
        std::set<std::string> used;
        for (const auto& profile : state_.profiles) used.insert(profile.name);
        int number = 1;
        while (used.contains(std::string(kNumberedNamePrefix) + std::to_string(number))) ++number;
        chosen = std::string(kNumberedNamePrefix) + std::to_string(number);
    } else {
        chosen = std::string(name);
    }
    auto valid = validatedName(chosen);
    if (!valid) return fail(RemoteHostProfilesError(valid.error()));
    // The limit is checked after name validation, so a full store given a bad name reports
    // invalidName.
    if (state_.profiles.size() >= limit_)
        return fail(RemoteHostProfilesError(RemoteHostProfileError::limitReached));

    // The credential is saved before the profile is added, so a failed save leaves no profile
    // without a code.
    if (auto saved = credentials_.save(code, account(*id)); !saved) {
        return fail(RemoteHostProfilesError(saved.error()));
    }
    // userNamed is true unless the name was generated, so a later LAN enrolment keeps a name the
    // user typed.
    RemoteHostProfile profile{*id, *valid, true, 0, std::nullopt, std::nullopt, !defaultName};
    state_.profiles.push_back(profile);
    persist();
    return profile;
}

// Records a computer verified over the local network, with its OS and pinned key but no invitation
// code; unlike add, it neither reads nor writes credentials.
Result<RemoteHostProfile, RemoteHostProfileError> RemoteHostProfiles::enrollLAN(std::string_view id,
                                                                                std::string_view name,
                                                                                std::string_view os,
                                                                                std::string_view publicKey,
                                                                                bool allowed) {
    std::lock_guard lock(lock_);
    if (!allowed) return fail(RemoteHostProfileError::denied);
    if (!isRoomName(id) || (os != "macos" && os != "windows") || !isPinnableKey(publicKey)) {
        return fail(RemoteHostProfileError::invalidIdentity);
    }
    auto valid = validatedName(name);
    if (!valid) return fail(valid.error());

    if (auto* existing = find(id)) {
        // Once a key is pinned, only the same key may enrol again; a different key fails with
        // invalidIdentity and changes nothing, and a profile without a key takes the first one
        // offered.
        if (existing->publicKey && *existing->publicKey != publicKey) {
            return fail(RemoteHostProfileError::invalidIdentity);
        }
        // A name the user chose is kept, and any other name is replaced by the one the host sent.
        if (!existing->userNamed) existing->name = *valid;
        existing->hostOS = std::string(os);
        existing->publicKey = std::string(publicKey);
        // The profile is copied out because the pointer from find is valid only while lock_ is
        // held.
        RemoteHostProfile updated = *existing;
        persist();
        return updated;
    }
    if (state_.profiles.size() >= limit_) return fail(RemoteHostProfileError::limitReached);
    // Enrolled profiles start with userNamed false, so the host's name keeps following later
    // enrolments until the user renames the profile.
    RemoteHostProfile profile{std::string(id),        *valid, true, 0, std::string(os),
                              std::string(publicKey), false};
    state_.profiles.push_back(profile);
    persist();
    return profile;
}

// A computer can connect locally with either a pinned key or a stored invitation code that still
// names its id; a profile with neither gives false.
bool RemoteHostProfiles::canConnectLocally(std::string_view id) const {
    std::lock_guard lock(lock_);
    const auto* profile = find(id);
    if (!profile) return false;
    if (profile->publicKey && isPinnableKey(*profile->publicKey)) return true;
    return codeNames(account(id), id);
}

// The stored code is returned only when it still parses to this id, so an item holding another
// computer's code is not handed out.
std::optional<std::string> RemoteHostProfiles::code(std::string_view id, bool allowed) const {
    std::lock_guard lock(lock_);
    if (!allowed || !find(id)) return std::nullopt;
    auto stored = credentials_.load(account(id));
    if (!stored) return std::nullopt;
    auto parsed = credentials_.parseID(*stored);
    if (!parsed || *parsed != id) return std::nullopt;
    return stored;
}

Status<RemoteHostProfileError> RemoteHostProfiles::select(std::string_view id, bool allowed) {
    std::lock_guard lock(lock_);
    if (!allowed) return fail(RemoteHostProfileError::denied);
    auto* profile = find(id);
    if (!profile) return fail(RemoteHostProfileError::notFound);
    // A confirmed selection updates lastUsed, which reorders profiles(), and allows resuming the
    // managed connection; setSelectedForAttempt below changes neither of these.
    profile->lastUsed = now_();
    state_.selectedID = std::string(id);
    state_.canResumeManagedConnection = true;
    persist();
    return {};
}

Status<RemoteHostProfileError> RemoteHostProfiles::setSelectedForAttempt(std::string_view id, bool allowed) {
    std::lock_guard lock(lock_);
    if (!allowed) return fail(RemoteHostProfileError::denied);
    if (!find(id)) return fail(RemoteHostProfileError::notFound);
    state_.selectedID = std::string(id);
    persist();
    return {};
}

Status<RemoteHostProfileError> RemoteHostProfiles::rename(std::string_view id, std::string_view name,
                                                          bool allowed) {
    std::lock_guard lock(lock_);
    if (!allowed) return fail(RemoteHostProfileError::denied);
    // The name is validated before the id is looked up, so a bad name for an unknown id reports
    // invalidName.
    auto valid = validatedName(name);
    if (!valid) return fail(valid.error());
    auto* profile = find(id);
    if (!profile) return fail(RemoteHostProfileError::notFound);
    profile->name = *valid;
    // Any rename, even to the same text, marks the name as the user's.
    profile->userNamed = true;
    persist();
    return {};
}

Status<RemoteHostProfilesError> RemoteHostProfiles::remove(std::string_view id, bool allowed) {
    std::lock_guard lock(lock_);
    if (!allowed) return fail(RemoteHostProfilesError(RemoteHostProfileError::denied));
    if (!find(id)) return fail(RemoteHostProfilesError(RemoteHostProfileError::notFound));
    // The computer's credential is removed first; if that fails, the profile stays as it was.
    if (auto removed = credentials_.remove(account(id)); !removed) {
        return fail(RemoteHostProfilesError(removed.error()));
    }
    // The old single credential goes too when it names this computer; a code
    // that does not parse is left alone.
    if (codeNames(kLegacyAccount, id)) {
        if (auto removed = credentials_.remove(kLegacyAccount); !removed) {
            return fail(RemoteHostProfilesError(removed.error()));
        }
    }
    // Removes every entry with this id.
    std::erase_if(state_.profiles, [id](const RemoteHostProfile& profile) { return profile.id == id; });
    // Removing the selected computer clears the selection and the resume flag together; removing
    // another computer leaves both.
    if (state_.selectedID == id) {
        state_.selectedID.reset();
        state_.canResumeManagedConnection = false;
    }
    persist();
    return {};
}

// Moves a code from the single legacy account into a per-computer account, once. When there is no
// legacy code it returns success without setting migrated, so a later call tries again; a parse,
// limit or save failure also leaves migrated false.
Status<RemoteHostProfilesError> RemoteHostProfiles::migrateLegacy(bool allowed) {
    std::lock_guard lock(lock_);
    if (!allowed) return fail(RemoteHostProfilesError(RemoteHostProfileError::denied));
    if (state_.migrated) return {};
    auto legacy = credentials_.load(kLegacyAccount);
    if (!legacy) return {};  // tried again next time
    auto id = credentials_.parseID(*legacy);
    if (!id) return fail(RemoteHostProfilesError(id.error()));

    bool exists = find(*id) != nullptr;
    if (!exists && state_.profiles.size() >= limit_) {
        return fail(RemoteHostProfilesError(RemoteHostProfileError::limitReached));
    }
    // The legacy item itself stays in place here; remove deletes it only when it names the
    // computer being removed.
    if (auto saved = credentials_.save(*legacy, account(*id)); !saved) {
        return fail(RemoteHostProfilesError(saved.error()));
    }
    if (!exists) {
        state_.profiles.push_back(
            RemoteHostProfile{*id, std::string(kLegacyName), true, 0, std::nullopt, std::nullopt, false});
    }
    // An existing selection is kept, and the migrated computer becomes selected only when nothing
    // was selected.
    if (!state_.selectedID) state_.selectedID = *id;
    state_.migrated = true;
    persist();
    return {};
}

}  // namespace slate
