#pragma once
// What the machine's network looks like right now: the usable interfaces,
// their kinds and addresses, and whether any of them can carry traffic
// beyond this machine.

#include <optional>
#include <string>
#include <vector>

#include "platform/net/Endpoint.h"

namespace slate::net {

enum class InterfaceKind { other, wifi, cellular, wiredEthernet, loopback };

// The kind's name as paths print it: "other", "wifi", "cellular",
// "wiredEthernet", "loopback".
const char* interfaceKindName(InterfaceKind kind);

struct Interface {
    std::string name;
    unsigned index = 0;
    InterfaceKind kind = InterfaceKind::other;
    std::vector<std::string> addresses;  // address texts, sorted

    friend bool operator==(const Interface&, const Interface&) = default;
};

enum class PathStatus { satisfied, unsatisfied };

struct Path {
    PathStatus status = PathStatus::unsatisfied;
    std::vector<Interface> availableInterfaces;  // ordered by index

    bool usesInterfaceKind(InterfaceKind kind) const;
    friend bool operator==(const Path&, const Path&) = default;
};

// Interfaces that are up and running and hold at least one IPv4 or IPv6
// address, read from the calling thread's network namespace. Ethernet-type
// links (veth included) are wiredEthernet unless the kernel lists them as
// wireless.
std::vector<Interface> readInterfaces();

// Satisfied when an interface other than loopback is available.
Path pathOf(std::vector<Interface> interfaces);

// The path a connection bound to `local` takes: the interface that owns the
// local address (for a loopback address, the loopback interface); unsatisfied
// with no interfaces once that address is gone.
Path connectionPath(const std::vector<Interface>& interfaces, const Endpoint& local);

}  // namespace slate::net
