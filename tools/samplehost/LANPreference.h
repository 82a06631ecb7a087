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
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "HostState.h"
#include "Options.h"

namespace samplehost {

class LANPreferenceHandoff {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    // `identity` outlives the hand-off. With `hold` the route is committed
    // but the remote session is kept.
    LANPreferenceHandoff(const Identity& identity, Endpoint receiver, bool hold)
        : identity_(identity), receiver_(std::move(receiver)), hold_(hold) {}

    // A "hello" arrived on the remote session; a nonce it offers that was
    // not tried before becomes the pending offer, due at once.
    void offered(const nlohmann::json& hello);
    // When the pending offer is to be answered; none without one.
    std::optional<SteadyTime> nextDue() const { return pending_ ? std::optional(due_) : std::nullopt; }
    // Probes and commits the pending route (blocking, a few seconds at
    // most). True when the remote session should now end and the host link
    // move to the LAN. While the receiver cannot be dialed (this host is
    // not on its network yet) the offer stays pending and is tried again a
    // second later; a refused probe is not repeated.
    bool answer();
    // The route was committed and the session is to move to the LAN.
    bool handedOver() const { return handedOver_; }
    const Endpoint& receiver() const { return receiver_; }

private:
    struct ProbeFailure {
        bool unreachable = false;  // the dial failed: nothing was refused
        std::string text;
    };
    std::expected<void, ProbeFailure> probeAndCommit(const std::string& nonce);

    const Identity& identity_;
    Endpoint receiver_;
    bool hold_;
    bool reportedUnreachable_ = false;
    bool handedOver_ = false;
    std::optional<std::string> pending_;  // the offered nonce not answered yet
    SteadyTime due_{};
    std::set<std::string> tried_;  // nonces taken already, committed or refused
};

}  // namespace samplehost
