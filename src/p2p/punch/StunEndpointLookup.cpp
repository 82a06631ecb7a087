/*
 * Turns "host:port" texts into IPv4 datagram addresses. The constructor splits the first two
 * texts. When every part is numeric, they are resolved at once without name servers. Otherwise a
 * worker thread resolves them all through the given or system lookup and stores the result in a
 * mutex-guarded slot shared through a shared_ptr. take copies whatever the slot holds. The
 * destructor joins a worker that has stored its result and detaches one that has not, which the
 * shared slot makes possible.
 */
#include "p2p/punch/StunEndpointLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

namespace slate::punch {

namespace {

struct Endpoint {
    std::string host;
    std::string service;
};

std::vector<Endpoint> split(const std::vector<std::string>& endpoints) {
    std::vector<Endpoint> out;
    for (std::size_t i = 0; i < endpoints.size() && i < 2; ++i) {
        std::vector<std::string> parts;
        std::size_t at = 0;
        const std::string& text = endpoints[i];
        // Because the loop runs while at <= size, a text ending in ":" is still handled. It ends
        // once at reaches size + 1.
        while (at <= text.size()) {
            std::size_t colon = text.find(':', at);
            if (colon == std::string::npos) colon = text.size();
            // Empty pieces are skipped. "host::3478" therefore yields two parts and is kept,
            // ":3478" yields one and "a:b:c" yields three, and both of those are dropped.
            if (colon > at) parts.push_back(text.substr(at, colon - at));
            at = colon + 1;
        }
        if (parts.size() == 2) out.push_back({parts[0], parts[1]});
    }
    return out;
}

bool numeric(const Endpoint& endpoint) {
    in_addr address{};
    return inet_pton(AF_INET, endpoint.host.c_str(), &address) == 1 && !endpoint.service.empty() &&
           std::all_of(endpoint.service.begin(), endpoint.service.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<sockaddr_in> systemLookup(const std::string& host, const std::string& service,
                                        bool numericOnly) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    // The numeric flags stop getaddrinfo from asking a name server.
    if (numericOnly) hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0) return std::nullopt;
    std::optional<sockaddr_in> found;
    // Only the first result is used, and only when it is large enough for sockaddr_in.
    if (result && result->ai_addr && result->ai_addrlen >= sizeof(sockaddr_in)) {
        sockaddr_in address{};
        std::copy_n(reinterpret_cast<const std::uint8_t*>(result->ai_addr), sizeof address,
                    reinterpret_cast<std::uint8_t*>(&address));
        found = address;
    }
    freeaddrinfo(result);
    return found;
}

std::vector<sockaddr_in> resolve(const std::vector<Endpoint>& endpoints, const HostLookup& lookup) {
    std::vector<sockaddr_in> servers;
    for (const auto& endpoint : endpoints)
        if (auto address = lookup(endpoint.host, endpoint.service)) servers.push_back(*address);
    return servers;
}

}  // namespace

struct StunEndpointLookup::Slot {
    std::mutex mutex;
    std::optional<std::vector<sockaddr_in>> servers;
};

StunEndpointLookup::StunEndpointLookup(std::vector<std::string> endpoints, HostLookup lookup)
    : slot_(std::make_shared<Slot>()) {
    auto parts = split(endpoints);
    // all_of is true for an empty range, so no usable endpoints give an empty result at once and
    // start no thread.
    if (std::all_of(parts.begin(), parts.end(), numeric)) {
        slot_->servers = resolve(parts, [](const std::string& host, const std::string& service) {
            return systemLookup(host, service, true);
        });
        return;
    }
    if (!lookup) {
        lookup = [](const std::string& host, const std::string& service) {
            return systemLookup(host, service, false);
        };
    }
    // The lambda owns a copy of the slot pointer, the parts and the lookup, so nothing it touches
    // belongs to this object.
    worker_ = std::thread([slot = slot_, parts = std::move(parts), lookup = std::move(lookup)] {
        auto servers = resolve(parts, lookup);
        // The result is stored under the lock. From then on take returns it, and the destructor
        // treats the worker as finished.
        std::lock_guard lock(slot->mutex);
        slot->servers = std::move(servers);
    });
}

StunEndpointLookup::~StunEndpointLookup() {
    if (!worker_.joinable()) return;
    bool finished = false;
    {
        std::lock_guard lock(slot_->mutex);
        // A stored result means the worker is only returning, so join waits no more than that.
        finished = slot_->servers.has_value();
    }
    // A lookup still waiting on a name server is not waited for: the worker
    // holds its own reference to the slot and nothing else.
    if (finished) {
        worker_.join();
    } else {
        worker_.detach();
    }
}

std::optional<std::vector<sockaddr_in>> StunEndpointLookup::take() {
    std::lock_guard lock(slot_->mutex);
    // Each call returns a copy, so repeated calls give the same servers.
    return slot_->servers;
}

}  // namespace slate::punch
