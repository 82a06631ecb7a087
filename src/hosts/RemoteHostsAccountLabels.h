#pragma once
// The account marks of the computers list ("本账号已登记"): the signed-in
// account's devices, fetched on each reload. Requests are generations: a
// newer reload makes every earlier answer stale, and an answer for an
// account that is no longer the signed-in one is dropped. Main queue only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hosts/RemoteHostsContent.h"

namespace slate {

// What the marks need of the account client.
class ProductAccountDeviceSource {
public:
    virtual ~ProductAccountDeviceSource() = default;
    // Restores the stored account state; false when that fails.
    virtual bool restore() = 0;
    // The signed-in account, if any.
    virtual std::optional<std::int64_t> sessionAccountID() const = 0;
    virtual int accountRevision() const = 0;
    // Answers on the main queue; none when the request failed.
    virtual void requestDevices(
        std::function<void(std::optional<std::vector<ProductAccountDevice>>)> done) = 0;
    // The paired-host reference of a computer identifier; none for
    // identifiers that have none.
    virtual std::optional<std::string> pairedHostRef(const std::string& computerID) const = 0;
    // Calls `observer` on the main queue after every change of the stored
    // account state ("ProductAccountStateChanged"); the returned function
    // ends the observation. The default source never changes.
    virtual std::function<void()> observeChanges(std::function<void()> /*observer*/) { return {}; }
};

class RemoteHostsAccountLabels : public std::enable_shared_from_this<RemoteHostsAccountLabels> {
public:
    // `refresh` runs whenever the marks may have changed.
    RemoteHostsAccountLabels(std::shared_ptr<ProductAccountDeviceSource> source,
                             std::function<void()> refresh);

    void reload();
    // The account changed: marks go until the next reload.
    void accountChanged();
    bool marked(const std::string& computerID) const;

private:
    std::shared_ptr<ProductAccountDeviceSource> source_;
    std::function<void()> refresh_;
    std::vector<ProductAccountDevice> accountDevices_;
    std::optional<std::int64_t> accountOwner_;
    int accountRevision_ = -1;
    std::uint64_t accountTicket_ = 0;
};

}  // namespace slate
