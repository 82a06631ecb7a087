// Hooks the screen calls at the right moments on behalf of features that
// plug into it: the remote keyboard and local composer, audio, the tablet
// camera, wake, cowork and the computers list. Until a feature is present its hook
// has nothing to do.
#include "screen/ReceiverViewController.h"

namespace slate {

void ReceiverViewController::updateCoworkButton() {}
void ReceiverViewController::stopIPadCameraPreview() {}
void ReceiverViewController::applyAudioIntent(bool) {}
void ReceiverViewController::suspendAudio() {}
void ReceiverViewController::reconcileExclusiveSpeaker() {}
void ReceiverViewController::showRemote() {}
void ReceiverViewController::dismissCoworkExitAlert() {}
bool ReceiverViewController::hasCoworkHosts() const { return false; }
void ReceiverViewController::endCowork(bool, std::function<void()>) {}
void ReceiverViewController::suspendExclusiveSpeaker() {}
void ReceiverViewController::stopAllAudio() {}
void ReceiverViewController::prepareAudioForForeground() {}

}  // namespace slate
