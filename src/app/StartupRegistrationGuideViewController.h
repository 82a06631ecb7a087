#pragma once
// The first-start guide: a black screen that asks once, in an alert,
// whether the user wants to sign in or register. The texts are Chinese when
// the first preferred language is Chinese, English otherwise.

#include <functional>

#include "app/PreferredLanguages.h"
#include "platform/ui/ViewController.h"

namespace slate::app {

class StartupRegistrationGuideViewController final : public ui::ViewController {
public:
    // Made with std::make_shared.
    explicit StartupRegistrationGuideViewController(PreferredLanguages languages)
        : languages_(std::move(languages)) {}

    // The answer: true for sign in or register, false for cancel. Taken out
    // when used, so it runs at most once.
    std::function<void(bool)> onChoice;
    bool hasPresented() const { return hasPresented_; }

    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;

private:
    void answer(bool signIn);

    PreferredLanguages languages_;
    bool hasPresented_ = false;
};

}  // namespace slate::app
