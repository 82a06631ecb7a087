/*
 * Keeps the receiver's LAN pairing records and the selected host in memory and persists them
 * through a write function, by default one secret store item. Each public method that changes
 * anything takes lock_, edits a copy of state_ and passes it to commit, which encodes it as JSON,
 * writes it, wipes the encoded bytes and only then replaces state_. Lookups match hosts by id and,
 * where a key is given, also by a constant-time key comparison, so a pairing that has been
 * re-keyed no longer matches its old key. Time checks use the lan_pairing_time windows, with `now`
 * supplied by callers except in bindRemote, which reads clock_.
 */
#include "receiver/LANPairingStore.h"

#include <algorithm>

#include "platform/BoundedJson.h"
#include "platform/Log.h"
#include "receiver/LANPairingTime.h"
#include "receiver/LANPairingWire.h"

namespace slate {
namespace {

constexpr auto kInvalid = LANPairingError::invalid;
constexpr auto kExpired = LANPairingError::expired;
constexpr auto kStorage = LANPairingError::storage;

// The comparison takes the same time wherever the two keys differ, so timing does not reveal how
// much of a key was right.
bool sameKey(const LANPairedHost& host, ByteView key) {
    return crypto::constantTimeEqual(host.key.view(), key);
}

template <class Hosts>
auto findHost(Hosts& hosts, std::string_view id) {
    return std::find_if(hosts.begin(), hosts.end(), [&](const LANPairedHost& h) { return h.id == id; });
}

// A record with the right id but another key counts as absent; callers turn that into `denied`.
template <class Hosts>
auto findHost(Hosts& hosts, std::string_view id, ByteView key) {
    return std::find_if(hosts.begin(), hosts.end(),
                        [&](const LANPairedHost& h) { return h.id == id && sameKey(h, key); });
}

}  // namespace

// The lambdas capture the shared_ptr by value, so the secret store stays alive as long as the
// store's write function does.
LANPairingStore::LANPairingStore(std::shared_ptr<SecretStore> secrets, std::shared_ptr<const Clock> clock)
    : LANPairingStore([secrets] { return readKeychain(*secrets); },
                      [secrets](ByteView data) { return writeKeychain(*secrets, data); }, std::move(clock)) {
    // The next pairing would replace an item that cannot be decoded; move it
    // to an account of its own first, so its pairings are not lost.
    auto bytes = readKeychain(*secrets);
    // Nothing stored, or an item that decodes, needs no rescue; only an undecodable item is copied
    // aside.
    if (!bytes || decode(*bytes)) return;
    // The delegated constructor has already moved `clock` into clock_, so clock_ is the one to
    // read; a wall time of 1234 gives the account "hosts.refused-1234".
    const std::string aside = std::string(kAccount) + ".refused-" + std::to_string(clock_->wallMs());
    // The original is removed only after the copy was saved; if saving fails, the item stays and
    // the next successful write overwrites it.
    if (secrets->save(kService, aside, *bytes)) {
        (void)secrets->remove(kService, kAccount);
        log::error("LANPairingStore", "kept the unreadable LAN pairings as item %s", aside.c_str());
    }
    crypto::wipe(*bytes);
}

LANPairingStore::LANPairingStore(const ReadFunction& read, WriteFunction write,
                                 std::shared_ptr<const Clock> clock)
    : write_(std::move(write)), clock_(std::move(clock)) {
    // Nothing stored, or an item that cannot be decoded, starts empty; the
    // item itself is left alone until the next successful write replaces it.
    if (auto bytes = read()) {
        if (auto decoded = decode(*bytes)) {
            state_ = std::move(*decoded);
        } else {
            log::error("LANPairingStore", "the stored LAN pairings are unreadable; starting with none");
        }
        crypto::wipe(*bytes);
    }
}

// An encode failure is `storage`; a write failure returns the writer's own error; in both cases
// state_ is left untouched.
Status<LANPairingError> LANPairingStore::commit(State next) {
    auto bytes = encode(next);
    if (!bytes) return fail(kStorage);
    auto written = write_(*bytes);
    crypto::wipe(*bytes);  // the encoded state carries every pairing key
    if (!written) return written;
    state_ = std::move(next);
    return {};
}

// Any earlier record for this host id is replaced by one built from the code, keeping its
// invitation token and expiry.
Status<LANPairingError> LANPairingStore::enroll(const LANPairingQR& code, bool select, std::int64_t now) {
    std::lock_guard guard(lock_);
    State next = state_;

    LANPairedHost record;
    record.id = code.host;
    record.name = code.name;
    record.os = code.os;
    record.key = code.key;
    record.token = code.token;
    record.invitationExpires = code.expires;

    auto existing = findHost(next.hosts, code.host);
    if (existing != next.hosts.end()) {
        // A host id never changes its platform.
        if (existing->os != code.os) return fail(LANPairingError::denied);
        if (sameKey(*existing, code.key.view())) {
            // The same pairing scanned again: keep what was proved with this
            // key, and keep a used pairing used rather than turning it back
            // into an invitation.
            record.remoteID = existing->remoteID;
            record.remotePublicKey = existing->remotePublicKey;
            // Keeping lastSuccessfulUse makes success() judge this pairing by the seven-day used
            // lifetime rather than by the code's five-minute invitation window.
            if (existing->isUsedAndLive(now)) {
                record.lastSuccessfulUse = existing->lastSuccessfulUse;
                record.token.clear();
            }
        }
        // An identity proved under an earlier key is shown but not trusted
        // until the host proves it again.
        record.displayRemoteID = existing->remoteID ? existing->remoteID : existing->displayRemoteID;
        // These display fields are carried over whether or not the key matched; with the same key,
        // the proven remoteID is kept as well.
        record.displayRemotePublicKey =
            existing->remotePublicKey ? existing->remotePublicKey : existing->displayRemotePublicKey;
    }

    // Every record with this id is removed, so one added record leaves the id stored once.
    std::erase_if(next.hosts, [&](const LANPairedHost& h) { return h.id == code.host; });
    // Nothing is evicted to make room; re-enrolling a stored host never hits
    // the limit because its old record was just removed.
    if (next.hosts.size() >= kMaxHosts) return fail(LANPairingError::denied);
    next.hosts.push_back(std::move(record));
    if (select) next.selected = code.host;
    return commit(std::move(next));
}

// With no selection, any live host is returned; the result is a copy, so later changes do not
// alter it.
std::optional<LANPairedHost> LANPairingStore::credential(std::string_view host, std::int64_t now) const {
    std::lock_guard guard(lock_);
    if (state_.selected && *state_.selected != host) return std::nullopt;
    auto found = std::find_if(state_.hosts.begin(), state_.hosts.end(),
                              [&](const LANPairedHost& h) { return h.id == host && h.isLive(now); });
    if (found == state_.hosts.end()) return std::nullopt;
    return *found;
}

bool LANPairingStore::mayBootstrap(std::string_view host) const {
    std::lock_guard guard(lock_);
    auto found = findHost(state_.hosts, host);
    // An unknown host may bootstrap; a known one may only while it has never recorded a success.
    return found == state_.hosts.end() || !found->lastSuccessfulUse;
}

Status<LANPairingError> LANPairingStore::select(std::string_view id) {
    std::lock_guard guard(lock_);
    // Selecting an id that is not stored is `invalid`, and nothing is written.
    if (findHost(state_.hosts, id) == state_.hosts.end()) return fail(kInvalid);
    State next = state_;
    next.selected = std::string(id);
    return commit(std::move(next));
}

Status<LANPairingError> LANPairingStore::rename(std::string_view id, std::string_view name) {
    std::lock_guard guard(lock_);
    if (!LANPairingWire::isName(name)) return fail(kInvalid);
    State next = state_;
    auto found = findHost(next.hosts, id);
    if (found == next.hosts.end()) return fail(kInvalid);
    found->name = std::string(name);
    return commit(std::move(next));
}

Status<LANPairingError> LANPairingStore::remove(std::string_view id) {
    std::lock_guard guard(lock_);
    State next = state_;
    std::erase_if(next.hosts, [&](const LANPairedHost& h) { return h.id == id; });
    // An unknown id still leads to a write, and the selection is cleared when it named the removed
    // host.
    if (next.selected == id) next.selected.reset();
    return commit(std::move(next));
}

Status<LANPairingError> LANPairingStore::bindRemote(std::string_view id, ByteView key,
                                                    std::string_view remoteID, std::string_view publicKey) {
    std::lock_guard guard(lock_);
    State next = state_;
    auto found = findHost(next.hosts, id, key);
    if (found == next.hosts.end()) return fail(LANPairingError::denied);
    // Liveness is judged at the clock's wall time, not at a time the caller supplies.
    if (!found->isLive(clock_->wallMs())) return fail(LANPairingError::denied);
    found->remoteID = std::string(remoteID);
    found->remotePublicKey = std::string(publicKey);
    // The identity is now proven under the current key, so the unproven display copies are
    // dropped.
    found->displayRemoteID.reset();
    found->displayRemotePublicKey.reset();
    return commit(std::move(next));
}

Status<LANPairingError> LANPairingStore::authenticated(std::string_view id, ByteView key) const {
    std::lock_guard guard(lock_);
    if (findHost(state_.hosts, id, key) == state_.hosts.end()) return fail(LANPairingError::denied);
    return {};
}

Status<LANPairingError> LANPairingStore::success(std::string_view id, ByteView key, std::int64_t now) {
    using namespace lan_pairing_time;
    std::lock_guard guard(lock_);
    State next = state_;
    auto found = findHost(next.hosts, id, key);
    if (found == next.hosts.end()) return fail(LANPairingError::denied);
    // First success: an invitation expiring at 1,000,000 is usable from 700,000 up to 999,999.
    if (!found->lastSuccessfulUse) {
        if (!inInvitationWindow(found->invitationExpires, now)) return fail(kExpired);
    } else {
        const std::int64_t last = *found->lastSuccessfulUse;
        if (!inUsedLifetime(last, now)) return fail(kExpired);
        // Recorded less than a minute ago: renewing again would only add a
        // secret-store write per connection.
        if (withinSpan(last, now, kSuccessRewriteMs)) return {};
    }
    found->lastSuccessfulUse = now;
    found->token.clear();  // the invitation token is consumed by the first success
    return commit(std::move(next));
}

LANPairingStore::State LANPairingStore::snapshot() const {
    std::lock_guard guard(lock_);
    return state_;
}

std::vector<LANPairedHost> LANPairingStore::hosts() const {
    std::lock_guard guard(lock_);
    return state_.hosts;
}

std::optional<std::string> LANPairingStore::selected() const {
    std::lock_guard guard(lock_);
    return state_.selected;
}

std::optional<Bytes> LANPairingStore::readKeychain(const SecretStore& secrets) {
    // Any read failure is treated as nothing stored, so the store starts empty.
    auto data = secrets.read(kService, kAccount);
    if (!data) return std::nullopt;
    return std::move(*data);
}

Status<LANPairingError> LANPairingStore::writeKeychain(SecretStore& secrets, ByteView data) {
    // Updating the existing item comes first; only a notFound error falls back to adding it, and
    // any other failure is `storage`.
    auto updated = secrets.update(kService, kAccount, data);
    if (updated) return {};
    if (updated.error() != SecretStoreError::notFound) return fail(kStorage);
    if (!secrets.add(kService, kAccount, data)) return fail(kStorage);
    return {};
}

std::optional<Bytes> LANPairingStore::encode(const State& state) {
    nlohmann::json hosts = nlohmann::json::array();
    for (const auto& host : state.hosts) hosts.push_back(host.toJSON());
    nlohmann::json root = {{"hosts", std::move(hosts)}};
    if (state.selected) root["selected"] = *state.selected;
    try {
        // dump throws on a string that is not valid UTF-8, which the catch below turns into none.
        std::string text = root.dump();
        Bytes out = toBytes(text);
        crypto::wipe(text.data(), text.size());
        return out;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // a string that is not valid UTF-8 cannot be stored as JSON
    }
}

std::optional<LANPairingStore::State> LANPairingStore::decode(ByteView data) {
    auto parsed = parseBoundedJson(data);
    if (!parsed) return std::nullopt;
    const nlohmann::json& root = *parsed;
    const auto* hosts = LANPairingWire::member(root, "hosts");
    if (!hosts || !hosts->is_array()) return std::nullopt;

    State state;
    for (const auto& value : *hosts) {
        auto host = LANPairedHost::fromJSON(value);
        // A single unreadable host record rejects the whole item, rather than dropping only that
        // record.
        if (!host) return std::nullopt;
        state.hosts.push_back(std::move(*host));
    }
    // A null "selected" is read as no selection, the same as when the member is absent.
    if (const auto* selected = LANPairingWire::member(root, "selected"); selected && !selected->is_null()) {
        if (!selected->is_string()) return std::nullopt;
        state.selected = selected->get<std::string>();
    }
    return state;
}

}  // namespace slate
