#include "app/StartupRegistrationGuideViewController.h"

namespace slate::app {

void StartupRegistrationGuideViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    backgroundColour = Colour::black;  // a black screen behind the alert
}

void StartupRegistrationGuideViewController::viewDidAppear() {
    ViewController::viewDidAppear();
    if (hasPresented_) return;
    hasPresented_ = true;

    bool chinese = languages_.firstIsChinese();
    Alert alert;
    alert.title = chinese ? "出门在外，也能连上家里或公司的电脑"
                          : "Connect to your home or work computer from anywhere";
    alert.animated = false;
    alert.actions.push_back({chinese ? "登录或注册" : "Sign In or Register", AlertAction::Style::normal,
                             [this] { answer(true); }});
    alert.actions.push_back(
        {chinese ? "取消" : "Cancel", AlertAction::Style::cancel, [this] { answer(false); }});
    present(std::move(alert));
}

void StartupRegistrationGuideViewController::answer(bool signIn) {
    auto choice = std::move(onChoice);
    onChoice = nullptr;
    if (choice) choice(signIn);
}

}  // namespace slate::app
