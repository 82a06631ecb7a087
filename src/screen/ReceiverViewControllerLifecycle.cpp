// The screen across the application's activity: input ends and the waiting
// view goes when the application stops being active, and comes back with a
// fresh wait for the picture when it returns.
#include "screen/ReceiverViewController.h"

namespace slate {

void ReceiverViewController::observeApplication() {
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    auto& application = runtime_.application();
    const auto on = [&](ui::ApplicationEvent event, void (ReceiverViewController::*handler)()) {
        applicationObservers_.push_back(application.observe(event, [weak, handler] {
            if (auto self = weak.lock()) ((*self).*handler)();
        }));
    };
    on(ui::ApplicationEvent::willEnterForeground, &ReceiverViewController::appWillEnterForeground);
    on(ui::ApplicationEvent::didBecomeActive, &ReceiverViewController::appDidBecomeActive);
    on(ui::ApplicationEvent::willResignActive, &ReceiverViewController::appWillResignActive);
}

void ReceiverViewController::appWillResignActive() {
    // The bar's timer stops while the application is not in front; the
    // return starts a fresh 6 s.
    toolbarTimer.reset();
    floatingBar()->clearTracking();
    // A window list or request of this moment is not valid on return.
    clearWindowTransfer(true);
    if (wakeModel) wakeModel->endQuietly();
    if (qualityAdjustmentAlert) {
        // Closed without an answer; the receiver withdraws the offer itself.
        auto alert = std::move(qualityAdjustmentAlert->alert);
        qualityAdjustmentAlert.reset();
        if (alert->presentingViewController()) alert->dismiss(false);
    }
    if (awaitingInactiveResume) return;
    awaitingInactiveResume = true;
    hideWaitingView();
    cancelCanvasInput();
    cancelNativePointer();
    endHeldMousePress();
    hideKeyboard();
}

void ReceiverViewController::appWillEnterForeground() {
    awaitingInactiveResume = false;
    receivedVideoSample = false;
    showWaitingView();
}

void ReceiverViewController::appDidBecomeActive() {
    if (toolbarPolicy.expanded)
        toolbarPolicy.deadline = runtime_.uptime() + FloatingToolbarPolicy::kIdleSeconds;
    startToolbarTimer();
    if (!awaitingInactiveResume) return;
    awaitingInactiveResume = false;
    receivedVideoSample = false;
    showWaitingView();
}

}  // namespace slate
