/*
 * Keeps wake records in user defaults in two places: one entry under the store's key, and a
 * per-computer dictionary under the key plus ".computers.v1". The dictionary's values are base64
 * of a JSON envelope {schema 1, time, record}, and it is capped at kMaxComputers entries. Every
 * read goes back through HostWakeRecord::parse and an age check, so stale or malformed data reads
 * as nothing. When a host reports sleeping or no-target and sends no targets, the targets of a
 * still-valid earlier network record for the same host are carried over, and the earlier save time
 * is kept.
 */
#include "hosts/wake/HostWakeStore.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/BoundedJson.h"
#include "platform/Encoding.h"
#include "platform/Uuid.h"

namespace slate {
namespace {

using Json = nlohmann::json;

std::string suffixKey(const std::string& key) {
    return key + ".computers.v1";
}

ByteView view(const std::string& text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

bool isLowerHex64(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool sleepingOrNoTarget(const HostWakeRecord& r) {
    const auto known = r.knownReason();
    return (known == HostWakeRecord::Reason::noTarget || known == HostWakeRecord::Reason::sleeping) &&
           (r.mode == "network" || r.mode == "unknown");
}

// A host that reports "sleeping" or "no-target" while its adapters are going
// down sends no targets; the earlier ones are still the way to wake it.
std::optional<HostWakeRecord> mergedWithEarlier(const HostWakeRecord& incoming,
                                                const std::optional<HostWakeRecord>& earlier) {
    // Merges only when all of these hold: the incoming record is sleeping or no-target, in network
    // or unknown mode, with no targets; the earlier record has the same host ID ignoring case, is
    // enabled, in network mode and has targets; and its reason is absent, unrecognised, ready,
    // no-target or sleeping.
    if (!sleepingOrNoTarget(incoming) || !incoming.targets.empty() || !earlier) return std::nullopt;
    const HostWakeRecord& p = *earlier;
    if (uuid::lower(p.hostId) != uuid::lower(incoming.hostId)) return std::nullopt;
    if (!p.enabled || p.mode != "network" || p.targets.empty()) return std::nullopt;
    if (p.reason) {
        const auto known = p.knownReason();
        if (known && *known != HostWakeRecord::Reason::ready && *known != HostWakeRecord::Reason::noTarget &&
            *known != HostWakeRecord::Reason::sleeping)
            return std::nullopt;
    }
    HostWakeRecord merged = incoming;
    // Keeps the incoming reason and other fields, but restores the earlier targets and marks the
    // record as network mode and enabled.
    merged.mode = "network";
    merged.enabled = true;
    merged.targets = p.targets;
    return merged;
}

}  // namespace

HostWakeStore::HostWakeStore(std::shared_ptr<UserDefaults> defaults, std::string key,
                             std::shared_ptr<Clock> clock)
    : defaults_(std::move(defaults)), key_(std::move(key)), clock_(std::move(clock)) {}

double HostWakeStore::now() const {
    return static_cast<double>(clock_->wallMsPrecise()) / 1000.0;
}

// IDs are accepted only as given: a lowercase canonical UUID or 64 lowercase hex digits. An
// uppercase form is rejected, not lowered.
std::optional<std::string> HostWakeStore::canonicalComputerID(const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    if (uuid::isCanonicalLower(*id)) return id;
    if (isLowerHex64(*id)) return id;
    return std::nullopt;
}

std::optional<HostWakeStore::Saved> HostWakeStore::decoded(const std::optional<Bytes>& data) const {
    if (!data || data->size() > kMaxEntryBytes) return std::nullopt;
    auto json = parseBoundedJson(*data);
    if (!json || !json->is_object()) return std::nullopt;
    const auto schema = json->find("schema");
    const auto time = json->find("time");
    const auto record = json->find("record");
    if (schema == json->end() || !schema->is_number_integer()) return std::nullopt;
    if (time == json->end() || !time->is_number()) return std::nullopt;
    if (record == json->end() || !record->is_object()) return std::nullopt;
    if (schema->get<std::int64_t>() != 1) return std::nullopt;
    // The stored record is parsed like a received one: stored data is never
    // trusted more than the host's message was.
    auto parsed = HostWakeRecord::parse(std::string_view(record->dump()));
    if (!parsed) return std::nullopt;
    // Stored times count from kReferenceDateSince1970; adding it gives seconds since 1970, and
    // encode() subtracts it again.
    return Saved{1, time->get<double>() + kReferenceDateSince1970, std::move(*parsed)};
}

std::optional<HostWakeRecord> HostWakeStore::validAt(const Saved& saved, double now) const {
    const double age = now - saved.time;
    // Written as a negated range, so a NaN age is refused along with a future save time and one
    // older than kMaxAgeSeconds.
    if (!(age >= 0 && age <= kMaxAgeSeconds)) return std::nullopt;
    // The record is re-encoded and parsed again, so every load applies the parse rules.
    return HostWakeRecord::parse(std::string_view(saved.record.encoded()));
}

std::string HostWakeStore::encode(const Saved& saved) {
    return Json{{"schema", saved.schema},
                {"time", saved.time - kReferenceDateSince1970},
                {"record", saved.record.toJson()}}
        .dump();
}

std::optional<std::string> HostWakeStore::encoded(const HostWakeRecord& record,
                                                  const std::optional<Saved>& existing) const {
    const double current = now();
    std::optional<HostWakeRecord> earlier;
    if (existing) earlier = validAt(*existing, current);
    if (auto merged = mergedWithEarlier(record, earlier))
        return encode(Saved{1, existing->time, std::move(*merged)});
    return encode(Saved{1, current, record});
}

Json HostWakeStore::bindings() const {
    auto dictionary = defaults_->dictionary(suffixKey(key_));
    // A missing or non-object dictionary reads as empty, so the next write in acceptLocalPayload
    // replaces it.
    if (!dictionary || !dictionary->is_object()) return Json::object();
    return *dictionary;
}

std::optional<HostWakeRecord> HostWakeStore::load(const std::optional<std::string>& computerID,
                                                  double now) const {
    const auto id = canonicalComputerID(computerID);
    if (!id) return std::nullopt;
    const Json all = bindings();
    const auto entry = all.find(*id);
    if (entry == all.end() || !entry->is_string()) return std::nullopt;
    const auto saved = decoded(encoding::fromBase64(entry->get<std::string>()));
    if (!saved) return std::nullopt;
    return validAt(*saved, now);
}

std::optional<HostWakeRecord> HostWakeStore::load(const std::optional<std::string>& computerID) const {
    return load(computerID, now());
}

void HostWakeStore::save(const HostWakeRecord& record) {
    if (sleepingOrNoTarget(record)) {
        const auto stored = decoded(defaults_->data(key_));
        if (stored) {
            if (auto merged = mergedWithEarlier(record, validAt(*stored, now()))) {
                (void)defaults_->setData(key_, view(encode(Saved{1, stored->time, std::move(*merged)})));
                return;
            }
        }
    }
    (void)defaults_->setData(key_, view(encode(Saved{1, now(), record})));
}

std::optional<HostWakeRecord> HostWakeStore::acceptLocalPayload(
    ByteView payload, const std::optional<std::string>& computerID) {
    auto record = HostWakeRecord::parse(payload);
    if (!record) return std::nullopt;
    if (const auto id = canonicalComputerID(computerID)) {
        Json all = bindings();
        std::optional<Saved> existing;
        if (const auto it = all.find(*id); it != all.end() && it->is_string())
            existing = decoded(encoding::fromBase64(it->get<std::string>()));
        if (const auto entry = encoded(*record, existing))
            all[*id] = encoding::base64(view(*entry));
        else
            all.erase(*id);
        // Eviction skips the entry just written and removes the oldest other entries, ordered by
        // save time with ties broken by key. For example, with one entry over the cap, excess is 1
        // and only the single oldest other entry is removed.
        if (all.size() > kMaxComputers) {
            // An entry that does not decode counts as the oldest.
            std::vector<std::pair<double, std::string>> others;
            for (auto it = all.begin(); it != all.end(); ++it) {
                if (it.key() == *id) continue;
                std::optional<Saved> saved;
                if (it->is_string()) saved = decoded(encoding::fromBase64(it->get<std::string>()));
                others.emplace_back(saved ? saved->time : -std::numeric_limits<double>::infinity(), it.key());
            }
            std::sort(others.begin(), others.end());
            const std::size_t excess = all.size() - kMaxComputers;
            for (std::size_t i = 0; i < excess && i < others.size(); ++i) all.erase(others[i].second);
        }
        (void)defaults_->setJson(suffixKey(key_), all);
    }
    // The single entry under key_ is written whether or not the ID was usable. The caller gets the
    // record as parsed, not any merged form that may have been stored.
    save(*record);
    return record;
}

}  // namespace slate
