/*
 * Updates the recovery record from link losses, display states and video samples. The mode-change
 * fields react only to changingHost, while a loss of any other host replaces the open loss window.
 */
#include "receiver/ManagedHostRecoveryPolicy.h"

namespace slate {

void ManagedHostRecoveryPolicy::connectionLost(const std::string& host, double now) {
    // A repeated loss of the same host keeps the first lostSince, so the window is measured from
    // the first loss.
    if (!(lostHost == host && lostSince)) {
        lostHost = host;
        lostSince = now;
    }
    if (changingHost == host) confirmedMode = false;
}

void ManagedHostRecoveryPolicy::displayState(const std::string& host, std::string_view mode,
                                             bool transitioning) {
    if (changingHost != host) return;
    confirmedMode = !transitioning && requestedMode && *requestedMode == mode;
}

void ManagedHostRecoveryPolicy::receivedVideo(const std::string& host) {
    if (lostHost == host) {
        lostHost.reset();
        lostSince.reset();
    }
    if (changingHost == host && confirmedMode) {
        changingHost.reset();
        requestedMode.reset();
        confirmedMode = false;
    }
}

}  // namespace slate
