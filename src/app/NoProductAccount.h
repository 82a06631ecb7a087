#pragma once
// The product account as this build has it: there is no account client
// yet, so no account state is stored, restoring always finds nothing, no
// session is ever signed in, and there is no account screen.

#include "app/StartupServices.h"

namespace slate::app {

class NoProductAccount final : public StartupAccount {
public:
    Status<ProductAccountError> restore() override { return {}; }
    bool hasSession() const override { return false; }
    std::shared_ptr<ui::ViewController> makeAccountScreen(std::function<void()> /*onStartupExit*/) override {
        return nullptr;
    }
};

}  // namespace slate::app
