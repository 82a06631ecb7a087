#pragma once
// What the screen knows about the host's secure sign-in screen: whether it
// is locked, whether the host is connected, whether a picture of it is on
// screen, and whether the host takes typed input.

namespace slate {

struct SecureLoginKeyboardPolicy {
    bool locked = false;
    bool connected = false;
    bool frameReady = false;
    bool inputReady = false;

    // The sign-in screen can take a password now.
    bool signInReady() const { return connected && frameReady && inputReady; }
};

}  // namespace slate
