// A native graph stop that fails or outlives its 4-second timeout is a
// permanent failure of this controller: every feature goes off, microphone
// data stops, the screen is asked to wait for the user, and a fixed text is
// published on every later state report.
#include "media/LegacyMediaController.h"

namespace slate::media {

void LegacyMediaController::nativeTimeoutCheck(std::uint64_t ticket) {
    if (!nativeTransition_.expire(ticket, now())) return;
    failNativeTransitionCommon();
}

void LegacyMediaController::failNativeAudioTransition(std::uint64_t ticket) {
    if (nativeTransition_.hasFailed || !nativeTransition_.activeTicket ||
        *nativeTransition_.activeTicket != ticket)
        return;
    nativeTransition_.hasFailed = true;
    nativeTransition_.activeTicket.reset();
    nativeTimeoutMessage_ =
        "音频切换未完成。系统未能安全停止音频设备，已停止传送麦克风数据，请关闭并重新打开助手。";
    failNativeTransitionCommon();
}

void LegacyMediaController::failNativeTransitionCommon() {
    microphonePermission_.close();
    ++microphoneCaptureGeneration_;
    desiredSpeaker_ = false;
    desiredMicrophone_ = false;
    speakerActive_ = false;
    microphoneActive_ = false;
    pendingRecoveryRebuild_ = false;
    pendingMediaReset_ = false;
    toMain([callback = onRequiresExplicitResume, epoch = stateEpoch_] {
        if (callback) callback(epoch);
    });
    publishNativeTimeout(true);
}

void LegacyMediaController::publishNativeTimeout(bool force) {
    std::string text = nativeTimeoutMessage_;
    if (!lastKnownRouteStatus_.empty()) text += "\n上次状态：" + lastKnownRouteStatus_;
    if (!force && hasPublishedState_ && !lastPublishedSpeaker_ && !lastPublishedMicrophone_ &&
        lastPublishedError_ == text)
        return;
    hasPublishedState_ = true;
    lastPublishedSpeaker_ = false;
    lastPublishedMicrophone_ = false;
    lastPublishedError_ = text;
    toMain([callback = onState, text, epoch = stateEpoch_] {
        if (callback) callback(false, false, true, text, epoch);
    });
}

}  // namespace slate::media
