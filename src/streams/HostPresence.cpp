/*
 * Admits a "hostWake" only for the selected computer's current, authenticated session with no
 * remote client.
 */
#include "streams/HostPresence.h"

namespace slate::streams {

bool acceptsHostWake(const HostWakeRouteState& s) {
    if (!s.intentNonceSelected || !s.sessionIsCurrentIntent || !s.isConnected ||
        !s.connectionIsAuthenticated || s.hasRemoteClient || !s.selectedComputerID) {
        return false;
    }
    // A connection that is not a LAN-paired host's is refused while a relay invitation is loaded.
    if (!s.isPublicLANConnection) return !s.relayInvitationLoaded;
    return s.currentPublicLANHostID == s.selectedComputerID;
}

}  // namespace slate::streams
