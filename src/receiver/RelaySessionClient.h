#pragma once
// The receiver's remote session over a P2PRemoteClient: what the receiver's
// LAN, continuity and watchdog logic use of it (RemoteSessionClient), with
// the client's errors narrowed to the host link's relay error. The managed
// connection reaches the client itself for its texts and diagnostics.

#include <memory>

#include "receiver/RemoteSessionClient.h"
#include "relay/P2PRemoteClient.h"

namespace slate {

class RelaySessionClient : public RemoteSessionClient {
public:
    explicit RelaySessionClient(std::shared_ptr<P2PRemoteClient> client);
    ~RelaySessionClient() override;

    P2PRemoteClient& client() { return *client_; }
    const P2PRemoteClient& client() const { return *client_; }

    void stop() override;
    void sendPlainData(Bytes frame, std::function<void(std::optional<RelayError>)> completion) override;
    // On the receiver queue, which is the client's.
    bool isClosed() const override;
    bool isClosedForRecovery() const override;
    std::string selectedRoute() const override;
    void setRelayUpgradeAllowed(bool allowed) override;

    // The relay error a send completes with: the client's own relay error,
    // `closed` for a network or internal failure.
    static RelayError narrow(const RelayClientError& error);

private:
    std::shared_ptr<P2PRemoteClient> client_;
};

}  // namespace slate
