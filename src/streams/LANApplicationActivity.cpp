/*
 * Decides, from one snapshot of the LAN session, whether a use confirms the session now and
 * whether it records a successful use of the pairing.
 */
#include "streams/LANApplicationActivity.h"

namespace slate::streams {

LANActivitySteps lanApplicationActivity(const LANActivityState& state, bool confirm) {
    if (!state.hasIntentNonce || !state.sessionIsCurrent || !state.connectionIsAuthenticated ||
        !state.authenticatedHostIsSelected) {
        return {};
    }
    LANActivitySteps steps;
    // Input on an unconfirmed session (confirm false) gives both steps false. Any failed
    // precondition above also gives both false.
    steps.confirmNow = confirm && !state.confirmed;
    steps.recordSuccess = state.confirmed || steps.confirmNow;
    return steps;
}

}  // namespace slate::streams
