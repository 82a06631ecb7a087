#pragma once
// The product account as the start-up and the screens use it: the one
// account client of the process and the account screen bound to it.

#include <memory>

#include "account/ProductAccountClient.h"
#include "account/ui/ProductAccountViewController.h"
#include "app/PreferredLanguages.h"
#include "app/StartupServices.h"
#include "platform/ui/Runtime.h"

namespace slate::app {

class ProductAccountStartup final : public StartupAccount {
public:
    ProductAccountStartup(std::shared_ptr<account::ProductAccountClient> client, ui::Runtime& runtime,
                          PreferredLanguages languages);

    Status<ProductAccountError> restore() override;
    bool hasSession() const override;
    std::shared_ptr<ui::ViewController> makeAccountScreen(std::function<void()> onStartupExit) override;

    // The account screen as the receiver screen opens it: inside its own
    // navigation container, which the caller presents full screen.
    std::shared_ptr<ui::NavigationController> makeSessionAccountScreen();

    const std::shared_ptr<account::ProductAccountClient>& client() const { return client_; }

private:
    account::ui::ProductAccountViewController::Services screenServices() const;

    std::shared_ptr<account::ProductAccountClient> client_;
    ui::Runtime& runtime_;
    PreferredLanguages languages_;
};

}  // namespace slate::app
