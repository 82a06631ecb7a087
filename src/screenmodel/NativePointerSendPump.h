#pragma once
// The bounded pointer send queue: packets wait oldest first, exactly one is
// handed to the link at a time, and a move queued behind another move
// replaces it, so a slow link carries only the newest position while button
// and scroll events keep their order. When waiting plus in-flight packets
// reach the capacity the link is taken as stuck (the caller ends it).
//
// A plain value type, used on the receiver queue only. Header-only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "screenmodel/NativePointerPolicy.h"

namespace slate {

struct NativePointerSendPump {
    struct Packet {
        NativePointerPolicy::Event event;
        std::int64_t sequence = 0;
        friend bool operator==(const Packet&, const Packet&) = default;
    };
    struct Delivery {
        std::uint64_t token = 0;
        Packet packet;
    };

    std::int64_t capacity = 128;
    std::vector<Packet> pending;       // oldest first
    std::optional<Delivery> inFlight;  // handed to the link, not yet confirmed
    std::uint64_t token = 0;           // bumped for every delivery and every reset

    enum class Admission {
        queued,     // appended
        coalesced,  // replaced a move at the tail, sequence number included
        overflow,   // the queue is full: nothing was added
    };

    // Adds one packet by the queue's rules.
    Admission admit(Packet packet) {
        if (packet.event.phase == "move" && !pending.empty() && pending.back().event.phase == "move") {
            pending.back() = std::move(packet);
            return Admission::coalesced;
        }
        if (occupancy() >= capacity) return Admission::overflow;
        pending.push_back(std::move(packet));
        return Admission::queued;
    }

    std::int64_t occupancy() const { return static_cast<std::int64_t>(pending.size()) + (inFlight ? 1 : 0); }

    // Takes the oldest packet as the one in flight under a new token; none
    // while a packet is in flight or nothing waits.
    std::optional<Delivery> startDelivery() {
        if (inFlight || pending.empty()) return std::nullopt;
        ++token;
        inFlight = Delivery{token, std::move(pending.front())};
        pending.erase(pending.begin());
        return inFlight;
    }

    // The link confirmed the delivery with this token. False (and no change)
    // when it is not the one in flight: a completion from before a reset.
    bool complete(std::uint64_t deliveryToken) {
        if (!inFlight || inFlight->token != deliveryToken) return false;
        inFlight.reset();
        return true;
    }

    // Forgets everything; completions of earlier deliveries are then ignored.
    void reset() {
        ++token;
        pending.clear();  // keeps its storage
        inFlight.reset();
    }
};

}  // namespace slate
