/*
 * Shows a black screen and, on its first appearance, an alert asking in Chinese or English whether
 * to sign in or register; either button passes the answer once to onChoice.
 */
#include "app/StartupRegistrationGuideViewController.h"

#include "platform/ui/AlertController.h"

namespace slate::app {

void StartupRegistrationGuideViewController::viewDidLoad() {
    ui::ViewController::viewDidLoad();
    view()->setBackgroundColor(ui::Color::black());  // a black screen behind the alert
}

void StartupRegistrationGuideViewController::viewDidAppear(bool animated) {
    ui::ViewController::viewDidAppear(animated);
    // The question is put once, however often the view appears.
    if (hasPresented_) return;
    hasPresented_ = true;

    const bool chinese = languages_.firstIsChinese();
    auto alert = ui::AlertController::create(chinese ? "出门在外，也能连上家里或公司的电脑"
                                                     : "Connect to your home or work computer from anywhere",
                                             std::nullopt, ui::AlertController::Style::alert);
    // The actions hold the screen weakly, so a pending alert does not keep it alive.
    auto weak = weakSelf(this);
    alert->addAction({chinese ? "登录或注册" : "Sign In or Register", ui::AlertActionStyle::normal, [weak] {
                          if (auto self = weak.lock()) self->answer(true);
                      }});
    alert->addAction({chinese ? "取消" : "Cancel", ui::AlertActionStyle::cancel, [weak] {
                          if (auto self = weak.lock()) self->answer(false);
                      }});
    present(std::move(alert), false);
}

void StartupRegistrationGuideViewController::answer(bool signIn) {
    // onChoice is emptied before it runs, so a second tap or a re-entry from the callback finds
    // nothing to call.
    auto choice = std::move(onChoice);
    onChoice = nullptr;
    if (choice) choice(signIn);
}

}  // namespace slate::app
