#pragma once
// The last panel size the screen gave and whether a "hello" for it is owed.
// The size outlives sessions: every later hello carries it. A change while
// the host's sign-in screen is locked only marks the hello as owed (a hello
// sent then would be dropped); the unlock sends it.

#include <optional>

#include "screenmodel/ReceiverPanelSize.h"

namespace slate::streams {

enum class PanelHelloAction {
    none,       // nothing to send
    defer,      // owed until the sign-in screen unlocks
    sendHello,  // send "hello" on the route of the moment
};

class PanelHelloState {
public:
    struct Update {
        bool changed = false;  // the size differs from the stored one (cowork peers want it then)
        PanelHelloAction action = PanelHelloAction::none;
    };

    // A panel size from the screen. An equal size changes nothing.
    Update update(const ReceiverPanelSize& size, bool connected, bool signInLocked);
    // The screen asks for the panel to be announced again.
    PanelHelloAction resend(bool connected, bool signInLocked);
    // The sign-in screen unlocked: true when a hello was owed (and no longer is).
    bool takeDeferred();
    // The session was reported disconnected.
    void clearDeferred() { deferred_ = false; }

    const std::optional<ReceiverPanelSize>& panelSize() const { return panel_; }
    bool deferred() const { return deferred_; }

private:
    PanelHelloAction announce(bool connected, bool signInLocked);

    std::optional<ReceiverPanelSize> panel_;
    bool deferred_ = false;
};

}  // namespace slate::streams
