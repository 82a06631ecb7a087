#pragma once
// Watches the machine's network interfaces. The first path is delivered soon
// after start(), then a new one whenever the kernel reports a link or address
// change that alters the path. Changes come from rtnetlink; the path itself is
// re-read from the interface list each time, so a burst of notifications
// yields one update.

#include <functional>
#include <memory>
#include <optional>

#include "platform/DispatchQueue.h"
#include "platform/Result.h"
#include "platform/net/NetError.h"
#include "platform/net/NetworkPath.h"

namespace slate::net {

class PathMonitor : public std::enable_shared_from_this<PathMonitor> {
public:
    using UpdateHandler = std::function<void(const Path&)>;

    static std::shared_ptr<PathMonitor> create();
    ~PathMonitor();
    PathMonitor(const PathMonitor&) = delete;
    PathMonitor& operator=(const PathMonitor&) = delete;

    // Set before start(); runs on the start queue.
    void setUpdateHandler(UpdateHandler handler);

    // Watches in the network namespace of the calling thread and delivers
    // updates on `queue`, which must run an event loop (the monitor keeps
    // that loop alive). Fails when the queue has none or the kernel refuses
    // the notification socket. A second start does nothing.
    Status<NetError> start(DispatchQueue& queue);

    // Stops watching; no update is delivered after cancel() returns on the
    // queue, and none that was already on its way runs later.
    void cancel();

    // The last path delivered, if any.
    std::optional<Path> currentPath() const;

private:
    PathMonitor();
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace slate::net
