#pragma once
// Indirect-pointer (mouse, trackpad) events on their way to the host, and
// the filter that numbers them. The screen hands events to the receiver on
// the main queue; the policy keeps the host's view of the buttons balanced
// (each button goes down once and up once, "cancel" releases all) and hands
// out strictly rising sequence numbers in sending order.
//
// Plain value types, used on the main queue only. Header-only: the receiver
// and the screen both use them.

#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace slate {

struct NativePointerPolicy {
    // One indirect-pointer event, normalised to the host picture.
    struct Event {
        std::string phase;                   // "move", "down", "up", "scroll" or "cancel"
        double x = 0;                        // 0 left .. 1 right
        double y = 0;                        // 0 top .. 1 bottom
        std::optional<std::int64_t> button;  // "down"/"up": 0 primary, 1 secondary, 2 third
        std::optional<double> dx;            // "scroll": canvas points
        std::optional<double> dy;
        friend bool operator==(const Event&, const Event&) = default;
    };
    using Numbered = std::pair<Event, std::int64_t>;

    std::int64_t generation = 0;  // the stream generation pointer input was configured for
    bool enabled = false;
    std::int64_t sequence = 0;  // the last number handed out; never reset
    std::set<std::int64_t> buttons;
    std::optional<Event> pending;  // the coalesced move not yet emitted

    // Filters one non-move event. Returns, in sending order, the pending move
    // (if any) and then the event itself when it passes, each with the next
    // sequence number. Nothing at all while disabled or for a position that
    // is not finite (a pending move then stays). A "down" passes only for a
    // button 0..2 not held, an "up" only for a held button 0..2; a dropped
    // edge still lets the pending move through.
    std::vector<Numbered> edge(const Event& event) {
        std::vector<Numbered> out;
        if (!enabled || !std::isfinite(event.x) || !std::isfinite(event.y)) return out;
        if (auto move = flushPending()) out.push_back(std::move(*move));

        const bool validButton = event.button && *event.button >= 0 && *event.button <= 2;
        if (event.phase == "down") {
            if (!validButton || buttons.contains(*event.button)) return out;
            buttons.insert(*event.button);
        } else if (event.phase == "up") {
            if (!validButton || !buttons.contains(*event.button)) return out;
            buttons.erase(*event.button);
        } else if (event.phase == "cancel") {
            buttons.clear();
        }
        out.emplace_back(event, ++sequence);
        return out;
    }

    // Takes the pending move out with the next sequence number (the move
    // flush that runs 1/120 s after the first move of a burst).
    std::optional<Numbered> flushPending() {
        if (!pending) return std::nullopt;
        Numbered move{std::move(*pending), ++sequence};
        pending.reset();
        return move;
    }

    // Re-configuration: the new state, no pending move, no held buttons; the
    // sequence keeps counting so numbers never repeat.
    void configure(bool isEnabled, std::int64_t forGeneration) {
        enabled = isEnabled;
        generation = forGeneration;
        pending.reset();
        buttons.clear();
    }
};

// True when the position and any scroll deltas are finite numbers.
inline bool isFinitePointerEvent(const NativePointerPolicy::Event& event) {
    return std::isfinite(event.x) && std::isfinite(event.y) && (!event.dx || std::isfinite(*event.dx)) &&
           (!event.dy || std::isfinite(*event.dy));
}

// The host's pointer capability as last applied to the policy.
struct CursorCapabilityPolicy {
    bool input = false;    // pointer input enabled
    bool overlay = false;  // the host wants its cursor drawn by the tablet
    std::int64_t generation = 0;

    // Records a new announcement. False when it repeats an enabled one for
    // the same overlay and generation: then nothing is to be done.
    bool apply(bool enabled, bool withOverlay, std::int64_t forGeneration) {
        if (enabled && input && overlay == withOverlay && generation == forGeneration) return false;
        input = enabled;
        overlay = withOverlay;
        generation = forGeneration;
        return true;
    }
};

}  // namespace slate
