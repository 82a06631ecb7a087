#pragma once
// Resolves the punch probe's STUN endpoints ("host:port") to IPv4 socket
// addresses. Numeric endpoints resolve at once. A host name may wait on a
// name server for seconds, which must not stall the caller's serial queue
// (the receiver's): when any endpoint needs a lookup, all of them are
// resolved in order on a worker thread, and the caller polls take().
// The worker touches only the shared result slot; when the lookup is
// dropped before the worker finished, the worker is left to end alone.

#include <netinet/in.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace slate::punch {

// Looks one host name and service up as an IPv4 datagram address; none when
// it does not resolve. Runs on the worker, which may outlive the lookup, so
// it must own what it uses.
using HostLookup =
    std::function<std::optional<sockaddr_in>(const std::string& host, const std::string& service)>;

class StunEndpointLookup {
public:
    // Uses the first two endpoints. A text that does not split at ":" into
    // exactly two non-empty parts, or that does not resolve, is skipped.
    // `lookup` resolves host names; empty: the system resolver.
    explicit StunEndpointLookup(std::vector<std::string> endpoints, HostLookup lookup = {});
    ~StunEndpointLookup();
    StunEndpointLookup(const StunEndpointLookup&) = delete;
    StunEndpointLookup& operator=(const StunEndpointLookup&) = delete;

    // The resolved servers in endpoint order once known (at once when every
    // endpoint was numeric), none while the worker still runs.
    std::optional<std::vector<sockaddr_in>> take();
    // Whether the lookup went to the worker thread.
    bool usedWorker() const { return worker_.joinable(); }

private:
    struct Slot;
    std::shared_ptr<Slot> slot_;
    std::thread worker_;
};

}  // namespace slate::punch
