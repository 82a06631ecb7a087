#pragma once
// A remote cowork peer's host session over the receiver's remote path
// client: a session the cowork side starts, or the receiver's running one
// handed over at the start of a two-computer session.

#include <memory>

#include "cowork/CoworkRemoteClient.h"
#include "receiver/RelaySessionClient.h"

namespace slate {

class CoworkRelayClient final : public CoworkRemoteClient {
public:
    // Takes the session over: its callbacks are replaced at once.
    explicit CoworkRelayClient(std::shared_ptr<RelaySessionClient> session);
    ~CoworkRelayClient() override;

    void setCallbacks(Callbacks callbacks) override;
    void start() override;
    void stop() override;
    void sendPlainData(Bytes data, SendCompletion completion) override;
    std::string selectedRoute() const override;
    bool longStartDeadline() const override;
    const void* session() const override;

private:
    // Shared with the client's callbacks, which call a copy of the current
    // callback: a callback may replace the set while it runs.
    struct Current {
        Callbacks callbacks;
    };
    std::shared_ptr<RelaySessionClient> session_;
    std::shared_ptr<Current> current_ = std::make_shared<Current>();
};

}  // namespace slate
