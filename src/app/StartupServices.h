#pragma once
// What the application start-up needs of its neighbours: the product
// account (restore its stored state, tell whether a session is signed in,
// make the account screen) and the receiver screen.

#include <functional>
#include <memory>

#include "platform/Result.h"
#include "platform/ui/ViewController.h"

namespace slate::app {

enum class ProductAccountError {
    storage,  // a stored account item could not be read or decoded
};

class StartupAccount {
public:
    virtual ~StartupAccount() = default;
    // Loads the stored account state, once per process; later calls return
    // at once. No stored item leaves the state empty. Main queue.
    virtual Status<ProductAccountError> restore() = 0;
    // Whether the restored state holds a signed-in session.
    virtual bool hasSession() const = 0;
    // The account screen, or null when this build has none. The screen
    // calls `onStartupExit` once, instead of its usual step, when the user
    // closes it or has just signed in.
    virtual std::shared_ptr<ui::ViewController> makeAccountScreen(std::function<void()> onStartupExit) = 0;
};

class ReceiverScreenFactory {
public:
    virtual ~ReceiverScreenFactory() = default;
    // A new receiver screen, made with its plain set-up.
    virtual std::shared_ptr<ui::ViewController> makeReceiverScreen() = 0;

    // A factory that calls `make` for each screen.
    static std::shared_ptr<ReceiverScreenFactory> fromFunction(
        std::function<std::shared_ptr<ui::ViewController>()> make);
};

}  // namespace slate::app
