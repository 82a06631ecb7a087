/*
 * Adapts the shared account client to the device source the computers list reads. Restore and
 * session queries go straight to the client, and the device list is converted to the list's own
 * records. Change observation returns a function that unregisters the observer.
 */
#include "app/ProductAccountDevices.h"

namespace slate::app {

bool ProductAccountDevices::restore() {
    return client_->restore().has_value();
}

std::optional<std::int64_t> ProductAccountDevices::sessionAccountID() const {
    const auto& session = client_->state().session;
    if (!session) return std::nullopt;
    return session->identity.id;
}

int ProductAccountDevices::accountRevision() const {
    return static_cast<int>(client_->accountRevision());
}

void ProductAccountDevices::requestDevices(
    std::function<void(std::optional<std::vector<ProductAccountDevice>>)> done) {
    // A plain read: opening the list must not change the account state.
    client_->readDevices(
        [done = std::move(done)](account::AccountResult<std::vector<account::ProductAccountDevice>> reply) {
            // Any failed read reaches the caller as no list rather than an empty one.
            if (!reply) {
                done(std::nullopt);
                return;
            }
            std::vector<ProductAccountDevice> devices;
            for (const auto& device : *reply)
                devices.push_back({device.platform, device.hostRef.value_or("")});
            done(std::move(devices));
        });
}

std::optional<std::string> ProductAccountDevices::pairedHostRef(const std::string& computerID) const {
    return account::accountPairedHostRef(computerID);
}

std::function<void()> ProductAccountDevices::observeChanges(std::function<void()> observer) {
    const auto id = client_->addStateObserver(std::move(observer));
    // The canceller holds the client weakly, so calling it after the client is gone does nothing.
    return [weak = std::weak_ptr<account::ProductAccountClient>(client_), id] {
        if (auto client = weak.lock()) client->removeStateObserver(id);
    };
}

}  // namespace slate::app
