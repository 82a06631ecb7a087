/*
 * Lists the machine's usable network interfaces with getifaddrs and decides whether they form a
 * path off the machine. getifaddrs returns one entry per address plus a packet entry per link.
 * readInterfaces merges these by name into LinkInfo, then classifies the links, filters them and
 * orders them by index. pathOf and connectionPath turn that list into a Path, for the whole
 * machine or for a single connection.
 */
#include "platform/net/NetworkPath.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>

namespace slate::net {

namespace {

// The entries for one interface name merged together: their OR'd flags, the hardware type from the
// AF_PACKET entry, and the address texts.
struct LinkInfo {
    unsigned flags = 0;
    int hardwareType = -1;  // ARPHRD_*, from the interface's packet address
    std::vector<std::string> addresses;
};

// An Ethernet-type link counts as Wi-Fi when sysfs has a wireless or phy80211 entry for it.
bool isWireless(const std::string& name) {
    const std::string base = "/sys/class/net/" + name;
    return access((base + "/wireless").c_str(), F_OK) == 0 || access((base + "/phy80211").c_str(), F_OK) == 0;
}

// The loopback flag is checked before the hardware type. This code never produces the cellular
// kind.
InterfaceKind classify(const std::string& name, const LinkInfo& link) {
    if (link.flags & IFF_LOOPBACK) return InterfaceKind::loopback;
    if (link.hardwareType == ARPHRD_ETHER) {
        return isWireless(name) ? InterfaceKind::wifi : InterfaceKind::wiredEthernet;
    }
    return InterfaceKind::other;
}

}  // namespace

const char* interfaceKindName(InterfaceKind kind) {
    switch (kind) {
        case InterfaceKind::wifi:
            return "wifi";
        case InterfaceKind::cellular:
            return "cellular";
        case InterfaceKind::wiredEthernet:
            return "wiredEthernet";
        case InterfaceKind::loopback:
            return "loopback";
        case InterfaceKind::other:
            break;
    }
    return "other";
}

bool Path::usesInterfaceKind(InterfaceKind kind) const {
    return std::any_of(availableInterfaces.begin(), availableInterfaces.end(),
                       [kind](const Interface& i) { return i.kind == kind; });
}

std::vector<Interface> readInterfaces() {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return {};
    // The list is freed by the unique_ptr on every return from here on.
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);

    std::map<std::string, LinkInfo> links;
    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
        if (!entry->ifa_name) continue;
        // The map groups entries by name. Its iteration is alphabetical, which is why the result
        // is sorted by index again at the end.
        LinkInfo& link = links[entry->ifa_name];
        link.flags |= entry->ifa_flags;
        if (!entry->ifa_addr) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family == AF_PACKET) {
            link.hardwareType = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr)->sll_hatype;
        } else if (family == AF_INET || family == AF_INET6) {
            const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            if (auto endpoint = Endpoint::fromSockaddr(entry->ifa_addr, length)) {
                link.addresses.push_back(endpoint->host());
            }
        }
    }

    std::vector<Interface> interfaces;
    for (auto& [name, link] : links) {
        // A link that is down, not running or without an IP address is left out.
        if (!(link.flags & IFF_UP) || !(link.flags & IFF_RUNNING) || link.addresses.empty()) continue;
        const unsigned index = if_nametoindex(name.c_str());
        if (index == 0) continue;  // vanished while we were reading
        // Sorting the address texts makes two reads of an unchanged interface compare equal,
        // whatever order getifaddrs listed them in.
        std::sort(link.addresses.begin(), link.addresses.end());
        interfaces.push_back(Interface{name, index, classify(name, link), std::move(link.addresses)});
    }
    std::sort(interfaces.begin(), interfaces.end(),
              [](const Interface& a, const Interface& b) { return a.index < b.index; });
    return interfaces;
}

Path pathOf(std::vector<Interface> interfaces) {
    Path path;
    path.availableInterfaces = std::move(interfaces);
    // A list holding only lo, or an empty list, gives unsatisfied.
    path.status = std::any_of(path.availableInterfaces.begin(), path.availableInterfaces.end(),
                              [](const Interface& i) { return i.kind != InterfaceKind::loopback; })
                      ? PathStatus::satisfied
                      : PathStatus::unsatisfied;
    return path;
}

Path connectionPath(const std::vector<Interface>& interfaces, const Endpoint& local) {
    Path path;
    const std::string address = local.host();
    for (const Interface& candidate : interfaces) {
        // Addresses are matched by their text from host(), so a mapped local address, already
        // shown as IPv4, matches the interface's IPv4 entry. Any 127.x address also matches the
        // loopback interface even when that exact address is not listed.
        const bool owns = std::find(candidate.addresses.begin(), candidate.addresses.end(), address) !=
                              candidate.addresses.end() ||
                          (local.isLoopback() && candidate.kind == InterfaceKind::loopback);
        if (owns) {
            path.status = PathStatus::satisfied;
            path.availableInterfaces.push_back(candidate);
            // Only the first interface that owns the address is used.
            break;
        }
    }
    return path;
}

}  // namespace slate::net
