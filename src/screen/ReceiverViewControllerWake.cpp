// The wake control on the screen: the button and its explanation line,
// refreshed every second, and the alert when a wake request cannot start.
// The decisions are the wake model's; this file applies them to the views.
#include "screen/ReceiverViewController.h"

namespace slate {

void ReceiverViewController::refreshWakeUI() {
    if (!wakeModel) {
        auto port = receiver ? receiver->wakeScreenPort() : nullptr;
        if (!port) {
            // Without wake support the button must not catch taps meant for
            // the picture.
            wakeButton->setHidden(true);
            wakeReason->setHidden(true);
            return;
        }
        wakeModel = std::make_unique<HostWakeScreenModel>(
            port, std::make_shared<HostWakeStore>(services_.defaults, HostWakeStore::kDefaultKey));
    }
    if (!wakeTimer) {
        std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
        wakeTimer = std::make_unique<DispatchTimer>(runtime_.main(), 1.0, [weak] {
            if (auto self = weak.lock()) self->refreshWakeUI();
        });
    }
    HostWakeScreenModel::ViewFacts facts;
    facts.coworkRuns = coworkActiveID.has_value();
    facts.occluded = presentedViewController() != nullptr;
    facts.attached = wakeButton->window() != nullptr;
    facts.sized = wakeButton->bounds().width > 0 && wakeButton->bounds().height > 0;
    const auto controls = wakeModel->refresh(facts);
    if (auto status = wakeModel->takeStatusText()) statusLabel->setText(*status);
    wakeButton->setHidden(!controls.visible);
    wakeReason->setHidden(!controls.visible);
    wakeButton->setEnabled(controls.enabled);
    wakeButton->setTitle(controls.title, ui::ControlState::normal);
    wakeReason->setText(controls.explanation);
}

void ReceiverViewController::wakeHost() {
    if (!wakeModel) return;
    if (auto failure = wakeModel->wakeHost()) {
        auto alert = ui::AlertController::create(HostWakeScreenModel::kAlertTitle, *failure);
        alert->addAction({"好", ui::AlertActionStyle::normal, {}});
        present(alert, true);
        return;
    }
    if (auto status = wakeModel->takeStatusText()) statusLabel->setText(*status);
    refreshWakeUI();
}

}  // namespace slate
