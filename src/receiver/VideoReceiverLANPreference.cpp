// The wait of a remote attempt for a LAN handshake of the selected host that
// is already under way, and the LAN preference's hooks in the managed
// connection. This receiver offers no LAN preference yet (its "hello" on the
// remote path carries no nonce and route probes are refused), so no
// reservation of the local route ever exists and there is nothing to clear.

#include <algorithm>

#include "platform/Log.h"
#include "receiver/VideoReceiver.h"

namespace slate {

bool VideoReceiver::waitForSelectedLANHandshake() {
    std::lock_guard intent(hostIntentLock_);
    if (remoteClient_ || connection_ || !applicationVisible() || !selectedIntentNonce_ ||
        !selectedLANIntent_) {
        return false;
    }
    const auto credential = freeLAN_.credential(*selectedLANIntent_, clock_->wallMs());
    if (!credential) return false;
    std::optional<double> earliest;
    for (const auto& [id, entry] : freeLANPending_) {
        if (entry->intent != hostIntentRevision_ || !entry->attempt || entry->attempt->routeNonce()) continue;
        const auto& host = entry->attempt->host();
        if (host.id != credential->id || !(host.key == credential->key) || host.token != credential->token) {
            continue;
        }
        earliest = earliest ? std::min(*earliest, entry->handshakeDeadline) : entry->handshakeDeadline;
    }
    const auto before = lanHandshakeRemoteDeferral_.deadline();
    const bool wait =
        lanHandshakeRemoteDeferral_.shouldDefer(hostIntentRevision_, clock_->uptime(), earliest);
    if (wait && lanHandshakeRemoteDeferral_.deadline() != before) recordConnectionEvent("lan-handshake-wait");
    return wait;
}

bool VideoReceiver::currentLANPreferenceReservation() {
    return false;
}

void VideoReceiver::clearLANPreference() {}

}  // namespace slate
