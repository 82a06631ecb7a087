// The screen across the application's activity. Resigning active ends every
// input sequence, hides what would be stale, puts the audio to sleep and
// either pauses cowork or lets the receiver keep its link for a short grace
// period under a background task; the background fits that period into the
// time the system grants; the return ends the task, shows a fresh wait for
// the picture and resumes the receiver and the audio.
//
// The screen is the one place that drives the receiver's continuity from the
// application's life cycle.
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
    on(ui::ApplicationEvent::didEnterBackground, &ReceiverViewController::appDidEnterBackground);

    // Without the system's life cycle the screen has its own, which never
    // grants background time: continuity then ends on entering the
    // background.
    backgroundSystem_ = services_.lifecycle ? services_.lifecycle : ApplicationLifecycle::create(runtime_.mainQueue());
    continuityTask = BackgroundContinuityTask::create(
        backgroundSystem_, runtime_.mainQueue(),
        {[weak] {
             if (auto self = weak.lock()) self->receiver->expireBackgroundContinuity();
         },
         [weak](double deadline) {
             if (auto self = weak.lock()) self->receiver->setBackgroundContinuityDeadline(deadline);
         }});
}

void ReceiverViewController::appWillResignActive() {
    if (qualityAdjustmentAlert) {
        // Closed without an answer; the receiver withdraws the offer itself.
        auto alert = std::move(qualityAdjustmentAlert->alert);
        qualityAdjustmentAlert.reset();
        if (alert->presentingViewController()) alert->dismiss(false);
    }
    if (wakeModel) wakeModel->endQuietly();
    dismissCoworkExitAlert();
    if (awaitingInactiveResume) return;
    receiver->invalidateWindowTransferCapability();
    clearWindowTransfer(true);
    awaitingInactiveResume = true;
    hideWaitingView();
    cancelCanvasInput();
    // The bar's timer stops while the application is not in front; the
    // return starts a fresh 6 s.
    toolbarTimer.reset();
    floatingBar()->clearTracking();
    cancelNativePointer();
    endHeldMousePress();
    hideKeyboard();
    audioDidEnterBackground();
    if (hasCoworkHosts()) {
        receiver->pauseCoworkForInactive();
    } else {
        receiver->beginShortBackgroundGrace();
        beginContinuityTask();
    }
}

void ReceiverViewController::audioDidEnterBackground() {
    receiver->invalidateWindowTransferCapability();
    clearWindowTransfer(true);
    if (audioInBackground) return;
    cancelCanvasInput();
    cancelNativePointer();
    stopIPadCameraPreview();
    audioInBackground = true;
    suspendExclusiveSpeaker();
    if (mediaTransportGeneration) receiver->sendMediaFeatures(false, false, *mediaTransportGeneration);
    stopAllAudio();
}

void ReceiverViewController::appDidEnterBackground() {
    audioDidEnterBackground();
    if (hasCoworkHosts()) {
        endCowork(false, nullptr);
        receiver->beginShortBackgroundGrace();
        beginContinuityTask();
    }
    if (awaitingInactiveResume) {
        applyBackgroundContinuityBudget(runtime_.uptime(), backgroundSystem_->backgroundTimeRemaining());
    }
}

void ReceiverViewController::appWillEnterForeground() {
    endContinuityTask();
    prepareAudioForForeground();
    awaitingInactiveResume = false;
    if (toolbarPolicy.expanded)
        toolbarPolicy.deadline = runtime_.uptime() + FloatingToolbarPolicy::kIdleSeconds;
    startToolbarTimer();
    audioInBackground = false;
    receivedVideoSample = false;
    showWaitingView();
    receiver->resumeForegroundIfNeeded();
    applyAudioIntent(true);
}

void ReceiverViewController::appDidBecomeActive() {
    audioInBackground = false;
    endContinuityTask();
    prepareAudioForForeground();
    // The bar collapses 6 s after the return, also after a mere
    // interruption, which stopped its timer.
    if (toolbarPolicy.expanded)
        toolbarPolicy.deadline = runtime_.uptime() + FloatingToolbarPolicy::kIdleSeconds;
    startToolbarTimer();
    if (awaitingInactiveResume) {
        awaitingInactiveResume = false;
        receivedVideoSample = false;
        showWaitingView();
    }
    if (hasCoworkHosts()) {
        receiver->resumeCoworkAfterInactive();
    } else {
        receiver->resumeForegroundIfNeeded();
    }
    applyAudioIntent(true);
}

void ReceiverViewController::beginContinuityTask() {
    if (continuityTask) continuityTask->begin(receiver->isConnected());
}

void ReceiverViewController::endContinuityTask() {
    if (continuityTask) continuityTask->end();
}

void ReceiverViewController::applyBackgroundContinuityBudget(double now, double remaining) {
    if (continuityTask) continuityTask->applyBudget(now, remaining);
}

void ReceiverViewController::viewWillDisappear(bool animated) {
    toolbarTimer.reset();
    floatingBar()->clearTracking();
    cancelNativePointer();
    cancelCanvasInput();
    clearWindowTransfer(true);
    ViewController::viewWillDisappear(animated);
}

}  // namespace slate
