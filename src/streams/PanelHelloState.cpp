/*
 * Keeps the last panel size and turns a change or a resend request into an action through
 * announce. Announce sends nothing while disconnected, and while the sign-in screen is locked it
 * sets the flag that takeDeferred reads and clears.
 */
#include "streams/PanelHelloState.h"

namespace slate::streams {

PanelHelloState::Update PanelHelloState::update(const ReceiverPanelSize& size, bool connected,
                                                bool signInLocked) {
    // An equal size returns changed false with no action, so a repeated size never re-announces.
    if (panel_ && *panel_ == size) return {};
    panel_ = size;
    return {true, announce(connected, signInLocked)};
}

PanelHelloAction PanelHelloState::resend(bool connected, bool signInLocked) {
    if (!panel_) return PanelHelloAction::none;
    return announce(connected, signInLocked);
}

bool PanelHelloState::takeDeferred() {
    const bool owed = deferred_;
    deferred_ = false;
    return owed;
}

PanelHelloAction PanelHelloState::announce(bool connected, bool signInLocked) {
    if (!connected) return PanelHelloAction::none;
    if (signInLocked) {
        deferred_ = true;
        return PanelHelloAction::defer;
    }
    return PanelHelloAction::sendHello;
}

}  // namespace slate::streams
