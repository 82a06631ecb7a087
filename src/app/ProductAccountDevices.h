#pragma once
// The computers list's account marks over the one account client: its
// stored state, signed-in account and revision, the account's device list,
// and its state-change announcements. Main queue.

#include <memory>

#include "account/ProductAccountClient.h"
#include "hosts/RemoteHostsAccountLabels.h"

namespace slate::app {

class ProductAccountDevices final : public ProductAccountDeviceSource {
public:
    explicit ProductAccountDevices(std::shared_ptr<account::ProductAccountClient> client)
        : client_(std::move(client)) {}

    bool restore() override;
    std::optional<std::int64_t> sessionAccountID() const override;
    int accountRevision() const override;
    void requestDevices(std::function<void(std::optional<std::vector<ProductAccountDevice>>)> done) override;
    std::optional<std::string> pairedHostRef(const std::string& computerID) const override;
    std::function<void()> observeChanges(std::function<void()> observer) override;

private:
    std::shared_ptr<account::ProductAccountClient> client_;
};

}  // namespace slate::app
