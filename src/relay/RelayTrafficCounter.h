#pragma once
// Byte counts of one relay connection: what it wrote to and read from its
// TLS connection (hello line, stream headers, records with their length
// prefixes; TLS's own bytes are not counted). Each write is in flight until
// the network layer reports it processed, then it is settled as sent (no
// error) or uncertain (error). Finishing moves what is still in flight to
// uncertain and stops all counting.
//
// A plain value confined to the relay client's queue; snapshots are values
// that observers may keep.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace slate {

// Times are wall-clock milliseconds since 1970.
struct RelayTrafficSnapshot {
    std::string id;  // the counter's UUID
    std::int64_t startedAt = 0;
    std::optional<std::int64_t> authenticatedAt;
    std::int64_t updatedAt = 0;
    bool ended = false;
    std::uint64_t sentBytes = 0;
    std::uint64_t receivedBytes = 0;
    std::uint64_t uncertainSentBytes = 0;
    std::uint64_t pendingSentBytes = 0;
    // Never set by the counter; an observer may label the path it was on.
    std::optional<std::string> path;

    friend bool operator==(const RelayTrafficSnapshot&, const RelayTrafficSnapshot&) = default;

    // The keyed form: one member per field, named as the field;
    // "authenticatedAt" and "path" are left out when absent.
    nlohmann::json toJson() const;
    // Every key but "authenticatedAt" and "path" is required, each of its
    // type; anything else gives no snapshot.
    static std::optional<RelayTrafficSnapshot> fromJson(const nlohmann::json& keyed);
};

class RelayTrafficCounter {
public:
    // Identifies one write while it is in flight.
    using WriteTicket = std::uint64_t;

    // A fresh counter with a new id, started at `nowMs`.
    explicit RelayTrafficCounter(std::int64_t nowMs);

    // A write of `bytes` handed to the connection. After the end the write
    // is not counted (its ticket settles nothing).
    WriteTicket beginWrite(std::uint64_t bytes);
    // The network layer processed the write: to sent, or to uncertain when
    // it failed. Unknown or already settled tickets change nothing.
    void settleWrite(WriteTicket ticket, bool failed);
    void addReceived(std::uint64_t bytes);
    void markAuthenticated(std::int64_t nowMs);
    // Ends the counting; writes still in flight become uncertain. Once only.
    void finish();

    RelayTrafficSnapshot snapshot(std::int64_t nowMs) const;

    bool ended() const { return ended_; }
    std::uint64_t sent() const { return sent_; }
    std::uint64_t received() const { return received_; }
    std::uint64_t uncertain() const { return uncertain_; }
    std::uint64_t pending() const;

private:
    std::string id_;
    std::int64_t startedAt_;
    std::optional<std::int64_t> authenticatedAt_;
    std::uint64_t sent_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t uncertain_ = 0;
    std::map<WriteTicket, std::uint64_t> inflight_;
    WriteTicket nextTicket_ = 1;
    bool ended_ = false;
};

}  // namespace slate
