#pragma once
// The state of a running two-computer session, held by the receiver while
// it runs; created and read only on the receiver queue.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cowork/CoworkComputer.h"
#include "cowork/CoworkRemotePeers.h"
#include "cowork/DualLanPeers.h"
#include "platform/net/ServiceAnnouncer.h"
#include "platform/net/TcpConnection.h"
#include "platform/net/TcpListener.h"
#include "receiver/RelaySessionClient.h"
#include "receiver/VideoReceiver.h"

namespace slate {

class VideoReceiver::CoworkSession {
public:
    using State = std::function<void(std::optional<std::string> activeID, std::map<std::string, std::string> routes)>;
    using Failed = std::function<void(std::string message)>;

    std::shared_ptr<DualLanPeers> peers;  // the LAN side
    std::shared_ptr<CoworkRemotePeers> remotePeers;  // the remote side
    std::vector<CoworkComputer> computers;  // kept, joining
    std::uint64_t intent = 0;  // host-intent revision at the start; a newer one freezes the session
    State state;                // called on the main queue
    Failed failed;              // called on the main queue
    std::optional<net::NetService> originalService;      // the main listener's, put back on stop
    std::weak_ptr<net::TcpConnection> originalConnection;  // the kept single-host connection
    std::shared_ptr<net::TcpListener> dedicatedListener;    // made when the receiver had no listener
    std::set<std::string> remoteRetries;
    std::optional<std::string> requestedHost;  // the joining host until it is first shown
    std::map<std::string, std::string> routes;  // host id -> route label
    std::optional<std::string> activeID;        // the shown host
    std::uint64_t epoch = 0;                    // raised by every switch
    bool frameReady = false;  // the shown host's first frame since the last switch or resume was shown
    double switchedAt = 0;    // uptime of the last switch or resume

    std::vector<std::string> hostIDs() const {
        std::vector<std::string> ids;
        for (const auto& computer : computers) ids.push_back(computer.id);
        return ids;
    }
    bool usesRemote() const {
        for (const auto& computer : computers) {
            if (computer.remote) return true;
        }
        return false;
    }
    static bool isRemoteLabel(const std::string& label) {
        return label == CoworkRemotePeers::kDirectLabel || label == CoworkRemotePeers::kRelayLabel;
    }
    const CoworkComputer* computer(const std::string& id) const {
        for (const auto& entry : computers) {
            if (entry.id == id) return &entry;
        }
        return nullptr;
    }
    bool usesRemoteRoute(const std::string& id) const {
        const auto found = routes.find(id);
        return found != routes.end() && isRemoteLabel(found->second);
    }
};

// The running remote session of the kept computer, taken over by the
// session's remote side at the start.
struct VideoReceiver::CoworkRemoteHandOver {
    std::shared_ptr<RelaySessionClient> client;
    CoworkRemotePeers::Credential credential;
    std::string label;  // the kept route label
};

}  // namespace slate
