#pragma once
// A remote session's state at one moment, for the owner's connection
// diagnostics. Holds progress texts of the relay connections, never keys,
// nonces or addresses.

#include <nlohmann/json.hpp>
#include <string>

namespace slate {

struct P2PRemoteSnapshot {
    std::string stateString;  // "idle", "negotiating", "awaitingAck", "relay", "direct", "closed"
    bool mediaReady = false;
    bool signalReady = false;
    bool localOpen = false;
    bool remoteOpen = false;
    std::string routeKind;  // "p2p" (direct), "relay" (relay), else "unselected"
    std::string mediaStage;
    std::string signalStage;
    std::string mediaLastFailure;
    std::string signalLastFailure;

    // The 10 keys above, under their field names.
    nlohmann::json json() const {
        return {{"stateString", stateString},
                {"mediaReady", mediaReady},
                {"signalReady", signalReady},
                {"localOpen", localOpen},
                {"remoteOpen", remoteOpen},
                {"routeKind", routeKind},
                {"mediaStage", mediaStage},
                {"signalStage", signalStage},
                {"mediaLastFailure", mediaLastFailure},
                {"signalLastFailure", signalLastFailure}};
    }
    bool operator==(const P2PRemoteSnapshot&) const = default;
};

}  // namespace slate
