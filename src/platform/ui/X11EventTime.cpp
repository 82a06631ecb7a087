// Kept apart: SDL's window-manager header brings in Xlib, whose macros
// (Status, None, Bool...) would collide with the model's names.
#include "platform/ui/X11EventTime.h"

#include <SDL_syswm.h>

#include <algorithm>

namespace slate::ui {

std::optional<std::uint32_t> x11InputTime(const SDL_Event& event) {
#if defined(SDL_VIDEO_DRIVER_X11)
    if (event.type != SDL_SYSWMEVENT || !event.syswm.msg || event.syswm.msg->subsystem != SDL_SYSWM_X11)
        return std::nullopt;
    const XEvent& x = event.syswm.msg->msg.x11.event;
    switch (x.type) {
        case ButtonPress:
        case ButtonRelease:
            return std::uint32_t(x.xbutton.time);
        case MotionNotify:
            return std::uint32_t(x.xmotion.time);
        case KeyPress:
        case KeyRelease:
            return std::uint32_t(x.xkey.time);
        case EnterNotify:
        case LeaveNotify:
            return std::uint32_t(x.xcrossing.time);
        default:
            return std::nullopt;
    }
#else
    (void)event;
    return std::nullopt;
#endif
}

std::int64_t ServerEventClock::unwrap(std::uint32_t serverMs) const {
    // Successive stamps are close, so their 32-bit difference is their
    // true one, across the wrap too.
    return lastStamp_ ? serverMs_ + std::int32_t(serverMs - *lastStamp_) : std::int64_t(serverMs);
}

void ServerEventClock::observe(std::uint32_t serverMs, double readAt) {
    const double candidate = readAt - double(unwrap(serverMs)) / 1000;
    offset_ = std::min(offset_.value_or(candidate), candidate);
}

double ServerEventClock::place(std::uint32_t serverMs, double readAt) {
    observe(serverMs, readAt);
    serverMs_ = unwrap(serverMs);
    lastStamp_ = serverMs;
    return std::min(double(serverMs_) / 1000 + *offset_, readAt);
}

}  // namespace slate::ui
