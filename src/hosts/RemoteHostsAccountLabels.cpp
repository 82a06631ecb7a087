/*
 * Keeps the signed-in account's device list so the computers list can mark the paired computers
 * that account registered. Each reload bumps a ticket, clears the marks and requests the devices.
 * An answer counts only while its ticket is current and the same account is signed in, and
 * refresh_ runs after every change. marked() rechecks the account and revision when read, so a
 * revision change hides marks before any reload.
 */
#include "hosts/RemoteHostsAccountLabels.h"

namespace slate {

RemoteHostsAccountLabels::RemoteHostsAccountLabels(std::shared_ptr<ProductAccountDeviceSource> source,
                                                   std::function<void()> refresh)
    : source_(std::move(source)), refresh_(std::move(refresh)) {}

void RemoteHostsAccountLabels::reload() {
    // A pending answer from an earlier reload now fails the ticket check.
    const std::uint64_t ticket = ++accountTicket_;
    accountDevices_.clear();
    accountOwner_.reset();
    if (!source_ || !source_->restore() || !source_->sessionAccountID()) {
        refresh_();
        return;
    }
    const std::int64_t account = *source_->sessionAccountID();
    std::weak_ptr<RemoteHostsAccountLabels> weak = weak_from_this();
    source_->requestDevices(
        [weak, ticket, account](std::optional<std::vector<ProductAccountDevice>> devices) {
            auto self = weak.lock();
            if (!self || self->accountTicket_ != ticket) return;  // gone, or a newer reload runs
            self->accountDevices_.clear();
            self->accountOwner_.reset();
            if (self->source_->sessionAccountID() == account && devices) {
                self->accountOwner_ = account;
                self->accountRevision_ = self->source_->accountRevision();
                self->accountDevices_ = std::move(*devices);
            }
            self->refresh_();
        });
    // Lets the list drop the old marks while the request is outstanding.
    refresh_();
}

void RemoteHostsAccountLabels::accountChanged() {
    accountDevices_.clear();
    accountOwner_.reset();
    refresh_();
}

bool RemoteHostsAccountLabels::marked(const std::string& computerID) const {
    if (!accountOwner_ || !source_) return false;
    if (source_->sessionAccountID() != accountOwner_ || source_->accountRevision() != accountRevision_)
        return false;
    const auto ref = source_->pairedHostRef(computerID);
    return ref && accountDeviceFor(accountDevices_, *ref).has_value();
}

}  // namespace slate
