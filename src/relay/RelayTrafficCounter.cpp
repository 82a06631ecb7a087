/*
 * Keeps the byte counts of one relay connection and gives them a keyed JSON form. Each write gets
 * an increasing ticket from beginWrite and waits in the inflight map with its size. settleWrite
 * then moves it to sent or uncertain. finish folds whatever is still in flight into uncertain and
 * sets ended; after that beginWrite, settleWrite and addReceived change no count. snapshot copies
 * the totals and sums the inflight map as pending. toJson and fromJson convert that value, and
 * fromJson refuses a required key that is absent or of another JSON type.
 */
#include "relay/RelayTrafficCounter.h"

#include "platform/Uuid.h"

namespace slate {

namespace {

// Fills `out` only when the member exists with a JSON type that fits T: boolean, string, unsigned
// number for unsigned T, and any integer otherwise. On false `out` is left untouched, and callers
// give up on the whole object.
template <class T>
bool read(const nlohmann::json& keyed, const char* key, T& out) {
    auto it = keyed.find(key);
    if (it == keyed.end()) return false;
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return false;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return false;
    } else if constexpr (std::is_unsigned_v<T>) {
        // A negative or floating value for an unsigned field fails here. For example, "sentBytes":
        // -1 gives no snapshot.
        if (!it->is_number_unsigned()) return false;
    } else {
        if (!it->is_number_integer()) return false;
    }
    out = it->get<T>();
    return true;
}

}  // namespace

nlohmann::json RelayTrafficSnapshot::toJson() const {
    nlohmann::json keyed = {
        {"id", id},
        {"startedAt", startedAt},
        {"updatedAt", updatedAt},
        {"ended", ended},
        {"sentBytes", sentBytes},
        {"receivedBytes", receivedBytes},
        {"uncertainSentBytes", uncertainSentBytes},
        {"pendingSentBytes", pendingSentBytes},
    };
    if (authenticatedAt) keyed["authenticatedAt"] = *authenticatedAt;
    if (path) keyed["path"] = *path;
    return keyed;
}

std::optional<RelayTrafficSnapshot> RelayTrafficSnapshot::fromJson(const nlohmann::json& keyed) {
    if (!keyed.is_object()) return std::nullopt;
    RelayTrafficSnapshot s;
    // The chain stops at the first key that fails. The id must also pass the UUID shape check, so
    // a string of any other form is refused.
    if (!read(keyed, "id", s.id) || !uuid::isWellFormed(s.id) || !read(keyed, "startedAt", s.startedAt) ||
        !read(keyed, "updatedAt", s.updatedAt) || !read(keyed, "ended", s.ended) ||
        !read(keyed, "sentBytes", s.sentBytes) || !read(keyed, "receivedBytes", s.receivedBytes) ||
        !read(keyed, "uncertainSentBytes", s.uncertainSentBytes) ||
        !read(keyed, "pendingSentBytes", s.pendingSentBytes)) {
        return std::nullopt;
    }
    // An absent optional key leaves the field empty, but a present one of the wrong type refuses
    // the whole object. This way a bad optional key is not silently ignored.
    if (keyed.contains("authenticatedAt")) {
        std::int64_t at = 0;
        if (!read(keyed, "authenticatedAt", at)) return std::nullopt;
        s.authenticatedAt = at;
    }
    if (keyed.contains("path")) {
        std::string path;
        if (!read(keyed, "path", path)) return std::nullopt;
        s.path = std::move(path);
    }
    return s;
}

RelayTrafficCounter::RelayTrafficCounter(std::int64_t nowMs) : id_(uuid::randomUpper()), startedAt_(nowMs) {}

// Tickets start at 1 and go up even after the end. After the end no inflight entry is made, so
// settling that ticket later finds nothing.
RelayTrafficCounter::WriteTicket RelayTrafficCounter::beginWrite(std::uint64_t bytes) {
    const WriteTicket ticket = nextTicket_++;
    if (!ended_) inflight_.emplace(ticket, bytes);
    return ticket;
}

// Erasing the entry turns a repeated settle into a no-op. For example, beginWrite(100) followed by
// settleWrite(t, true) adds 100 to uncertain, and any later settle of t adds nothing.
void RelayTrafficCounter::settleWrite(WriteTicket ticket, bool failed) {
    if (ended_) return;
    auto it = inflight_.find(ticket);
    if (it == inflight_.end()) return;
    (failed ? uncertain_ : sent_) += it->second;
    inflight_.erase(it);
}

void RelayTrafficCounter::addReceived(std::uint64_t bytes) {
    if (!ended_) received_ += bytes;
}

void RelayTrafficCounter::markAuthenticated(std::int64_t nowMs) {
    authenticatedAt_ = nowMs;
}

// pending() sums the inflight map, so it must run before the map is cleared. For example, writes
// of 40 and 60 still in flight add 100 to uncertain. A second call returns at once, so nothing is
// counted twice.
void RelayTrafficCounter::finish() {
    if (ended_) return;
    uncertain_ += pending();
    inflight_.clear();
    ended_ = true;
}

std::uint64_t RelayTrafficCounter::pending() const {
    std::uint64_t sum = 0;
    for (const auto& [ticket, bytes] : inflight_) sum += bytes;
    return sum;
}

// path stays empty here. pending is summed at call time, so it reads 0 once finish has run.
RelayTrafficSnapshot RelayTrafficCounter::snapshot(std::int64_t nowMs) const {
    RelayTrafficSnapshot s;
    s.id = id_;
    s.startedAt = startedAt_;
    s.authenticatedAt = authenticatedAt_;
    s.updatedAt = nowMs;
    s.ended = ended_;
    s.sentBytes = sent_;
    s.receivedBytes = received_;
    s.uncertainSentBytes = uncertain_;
    s.pendingSentBytes = pending();
    return s;
}

}  // namespace slate
