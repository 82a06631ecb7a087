#pragma once
// The pairing scanner as the receiver screen sees it: a screen it presents
// full screen and adjusts while it is shown. The screen gives it the two
// storing callbacks when it makes it.

#include <functional>
#include <memory>
#include <string>

#include "hosts/ui/RemoteHostsViewController.h"
#include "platform/ui/ViewController.h"

namespace slate {

class PairingScannerScreen : public ui::ViewController {
public:
    static constexpr const char* kHintRemote = "扫描电脑助手显示的局域网、远程连接或解锁配对二维码";
    static constexpr const char* kHintLocal = "扫描电脑助手显示的局域网或解锁配对二维码";

    // What the scanner stores through the receiver screen; each fails with
    // the receiver's error (the relay error `closed` once the screen is gone).
    struct Hooks {
        std::function<RemoteHostsStatus(const std::string& code)> onLANPairing;
        std::function<RemoteHostsStatus(const std::string& code)> onRemotePairing;
        bool remotePairingAllowed = false;
    };

    virtual void setRemotePairingAllowed(bool allowed) = 0;
    // Whether it is handling a remote invitation now.
    virtual bool remoteFlow() const = 0;
    virtual void setHint(const std::string& hint) = 0;
    virtual void cancel() = 0;
};

}  // namespace slate
