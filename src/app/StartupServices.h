#pragma once
// What the application start-up needs of its neighbours: the product
// account (restore its stored state, tell whether a session is signed in,
// make the account screen) and the receiver screen.

#include <functional>
#include <memory>

#include "app/AppModel.h"
#include "platform/Result.h"

namespace slate::app {

class StartupAccount {
public:
    enum class RestoreError {
        storage,  // a stored account item could not be read or decoded
    };

    virtual ~StartupAccount() = default;
    // Loads the stored account state, once per process; later calls return
    // at once. No stored item leaves the state empty.
    virtual Status<RestoreError> restore() = 0;
    // Whether the restored state holds a signed-in session.
    virtual bool hasSession() const = 0;
    // The account screen. It calls `onStartupExit` once, instead of its
    // usual step, when the user closes it or has just signed in.
    virtual std::shared_ptr<ViewController> makeAccountScreen(std::function<void()> onStartupExit) = 0;
};

class ReceiverScreenFactory {
public:
    virtual ~ReceiverScreenFactory() = default;
    virtual std::shared_ptr<ViewController> makeReceiverScreen() = 0;
};

}  // namespace slate::app
