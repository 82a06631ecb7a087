/*
 * Builds the receiver's hello control object and makes the nonce for a LAN preference offer.
 * buildHello asks helloMayOfferLANPreference whether the offer fields may be added, and an offer
 * also lower-cases "id".
 */
#include "streams/HelloMessage.h"

#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "platform/Uuid.h"

namespace slate::streams {

bool helloMayOfferLANPreference(const HelloRoute& route) {
    return !route.connectionGiven && !route.hasLANConnection && route.hasRemoteClient;
}

nlohmann::json buildHello(const HelloDevice& device, const HelloRoute& route,
                          const std::optional<ReceiverPanelSize>& panel,
                          const std::optional<std::string>& lanPreferenceNonce) {
    // A nonce alone does not add an offer. With a given connection, a current LAN connection, or
    // no remote client, the offer is left out even when a nonce is passed.
    const bool offersPreference = lanPreferenceNonce && helloMayOfferLANPreference(route);
    const bool lowerID =
        route.connectionGiven || route.hasLANConnection || route.coworkRunning || offersPreference;

    nlohmann::json hello = {
        {"type", "hello"},
        {"device", device.tabletIdiom ? "iPad" : "iPhone"},
        {"id", lowerID ? uuid::lower(device.installID) : device.installID},
        {"adaptiveQualityV1", true},
        {"legacyInput", 1},
        {"pointerV", device.indirectPointer ? 1 : 0},
        {"cursorOverlayV", 1},
        {"legacyAV", 1},
        {"sideTools", 1},
    };
    if (panel) panel->apply(hello);
    if (offersPreference) {
        hello["lanPreferenceV"] = 1;
        hello["lanPreferenceNonce"] = *lanPreferenceNonce;
    }
    return hello;
}

std::string makeLANPreferenceNonce() {
    return encoding::base64(crypto::randomBytes(32));
}

}  // namespace slate::streams
