#pragma once
// The host's side of a LAN preference: a receiver on a remote session offers
// the local route by putting "lanPreferenceNonce" into its "hello"; a host
// that reaches it on the LAN dials in with a route probe (the ordinary
// handshake plus "routeProbeV" and that nonce), checks the receiver's
// "lanRouteAvailable", commits with "lanRouteCommit" and takes the
// receiver's "lanRouteCommitted". The host then ends its remote session and
// dials again with an ordinary offer, which the receiver admits in place of
// the remote session for the next 15 seconds.

#include <chrono>
#include <expected>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "HostState.h"
#include "Options.h"

namespace samplehost {

class LANPreferenceHandoff {
public:
    // `identity` outlives the hand-off. With `hold` the route is committed
    // but the remote session is kept.
    LANPreferenceHandoff(const Identity& identity, Endpoint receiver, bool hold)
        : identity_(identity), receiver_(std::move(receiver)), hold_(hold) {}

    // A "hello" arrived on the remote session. When it offers a nonce not
    // tried before, probes and commits the route (blocking, a few seconds at
    // most). True when the remote session should now end and the host link
    // move to the LAN.
    bool offered(const nlohmann::json& hello);
    // The route was committed and the session is to move to the LAN.
    bool handedOver() const { return handedOver_; }
    const Endpoint& receiver() const { return receiver_; }

private:
    std::expected<void, std::string> probeAndCommit(const std::string& nonce);

    const Identity& identity_;
    Endpoint receiver_;
    bool hold_;
    bool handedOver_ = false;
    std::set<std::string> tried_;  // nonces probed already, committed or refused
};

}  // namespace samplehost
