#pragma once
// What the receiver screen asks of the receiver to run the computers list
// and the pairing entry: the list queries, the computer commands and the
// stores the LAN-IP pairing writes to. The receiver object implements it
// (or is adapted to it); tests use a recording fake. Main queue.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hosts/ui/RemoteHostsViewController.h"
#include "platform/SecretStore.h"
#include "receiver/ComputerSelection.h"
#include "receiver/RemoteHostProfile.h"

namespace slate {

class RemoteHostsScreenPort {
public:
    virtual ~RemoteHostsScreenPort() = default;

    // ---- queries ----
    // LAN-paired computers first, then saved remote computers.
    virtual std::vector<RemoteHostProfile> unifiedComputerProfiles() = 0;
    virtual ComputerConnectionState computerConnectionState() = 0;
    // Already the healthy current connection (under the host-intent lock,
    // without recording an event).
    virtual bool keepsConnectedComputer(const std::string& id) = 0;
    virtual std::optional<std::string> actualConnectionRoute(const std::string& id) = 0;
    virtual std::optional<std::string> currentAuthenticatedRoute() = 0;
    virtual bool isConnected() = 0;
    virtual bool canSelectSavedComputer(const std::string& id) = 0;
    virtual ComputerReadiness computerReadiness(const std::string& id) = 0;
    virtual bool isFreeLANComputer(const std::string& id) = 0;
    virtual bool canPrepareComputer(const std::string& id) = 0;

    // ---- commands (the caller waits) ----
    virtual RemoteHostsStatus selectFreeLAN(const std::string& id) = 0;
    virtual RemoteHostsStatus connectRemoteHost(const std::string& id) = 0;
    virtual void useLocalConnection() = 0;
    virtual void prepareComputer(const std::string& id) = 0;
    virtual RemoteHostsStatus renameComputer(const std::string& id, const std::string& name) = 0;
    virtual RemoteHostsStatus removeFreeLAN(const std::string& id) = 0;
    virtual RemoteHostsStatus removeRemoteHost(const std::string& id) = 0;
    // Stores a LAN pairing code (scanned, or obtained by LAN-IP pairing).
    virtual RemoteHostsStatus enrollFreeLAN(const std::string& code) = 0;
    // Stores a scanned relay invitation code as a computer.
    virtual RemoteHostsStatus saveRemotePairing(const std::string& code) = 0;

    // ---- identity and stores ----
    virtual std::string installID() = 0;
    virtual std::string deviceName() = 0;
    // Where the LAN-IP signing pins are kept; null: nowhere.
    virtual std::shared_ptr<SecretStore> secrets() = 0;
};

}  // namespace slate
