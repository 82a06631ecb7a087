#pragma once
// The X server's own time stamp of the pointer and key events behind SDL's
// events. SDL stamps an event when it reads it from the server, which on a
// busy program can be long after it happened; the server stamps it when it
// happened. The X events come as SDL_SYSWMEVENT (once enabled), each just
// before the SDL events made from it.

#include <SDL.h>

#include <cstdint>
#include <optional>

namespace slate::ui {

// The server's time stamp (milliseconds of the server's clock, 32 bits
// that wrap) of the X input event that `event`, an SDL_SYSWMEVENT, carries;
// none for any other event.
std::optional<std::uint32_t> x11InputTime(const SDL_Event& event);

// Places the server's time stamps on the uptime clock. The two clocks
// differ by an offset, taken as the smallest seen between when an event
// was read and its stamp: the event read soonest after it happened. Events
// read late keep the spacing the server gave them, provided the events
// read together are all observed before the first is placed.
class ServerEventClock {
public:
    // An event stamped `serverMs` was read at uptime `readAt`.
    void observe(std::uint32_t serverMs, double readAt);
    // The uptime at which the event stamped `serverMs`, read at uptime
    // `readAt`, happened; never later than `readAt`. Stamps are placed in
    // the order the server made them.
    double place(std::uint32_t serverMs, double readAt);

private:
    // `serverMs` counted on from the last stamp placed, in milliseconds.
    std::int64_t unwrap(std::uint32_t serverMs) const;

    std::optional<std::uint32_t> lastStamp_;
    std::int64_t serverMs_ = 0;  // the stamps, unwrapped
    std::optional<double> offset_;
};

}  // namespace slate::ui
