#pragma once
// A user-space UDP NAT that gives every new destination a new, nearby port:
// the kind of home router whose mappings depend on the destination's address
// and port and whose ports are handed out one after the other.
//
// The router namespace routes its LAN's UDP into a TUN device (policy
// routing); this object reads those IPv4/UDP packets, keeps one mapping per
// (inside address:port, destination address:port), and sends each payload
// from a UDP socket bound to the outside address and the mapping's port and
// connected to the destination. Being connected, the socket takes datagrams
// only from that exact destination (address-and-port-dependent filtering);
// they are written back into the TUN as IPv4/UDP packets for the inside
// host. Ports are allocated from `firstPort` upwards by `step`, skipping any
// port that cannot be bound.
//
// Prints one line per mapping made or expired on stdout, for tests.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "natrouter/UdpPacket.h"

namespace slate::natrouter {

struct NatRouterOptions {
    std::uint32_t insideNetwork = 0;  // host byte order
    int insidePrefix = 24;
    std::string tunName = "natu";
    std::uint32_t outsideAddress = 0;
    std::uint16_t firstPort = 30000;
    std::uint16_t step = 1;
    // A mapping with no datagram either way for this long is removed; its
    // port is not handed out again until the allocation wraps.
    int idleSeconds = 120;
    std::size_t maxMappings = 4000;
};

class NatRouter {
public:
    explicit NatRouter(NatRouterOptions options);
    ~NatRouter();
    NatRouter(const NatRouter&) = delete;
    NatRouter& operator=(const NatRouter&) = delete;

    // Attaches to the TUN device. An error text on failure.
    std::string open();
    // Translates until `stopFd` becomes readable (a signalfd). An error text
    // when the TUN device failed.
    std::string run(int stopFd);

    std::size_t mappingCount() const { return mappings_.size(); }
    std::uint64_t dropped() const { return dropped_; }

private:
    struct Key {
        UdpEndpoint inside;
        UdpEndpoint destination;
        auto operator<=>(const Key&) const = default;
    };
    struct Mapping {
        Key key;
        std::uint16_t port = 0;
        int fd = -1;
        int ttl = -1;  // the socket's IP_TTL; -1 while it is the default
        double lastUsed = 0;
        bool announced = false;  // its "mapping" line was printed
    };

    void fromInside();
    void fromOutside(Mapping& mapping);
    Mapping* mappingFor(const Key& key);
    void expire(double now);
    void close(Mapping& mapping);
    bool inside(std::uint32_t address) const;

    const NatRouterOptions options_;
    int tun_ = -1;
    std::uint32_t nextPort_;
    std::uint16_t nextId_ = 1;
    std::uint64_t dropped_ = 0;
    std::map<Key, std::unique_ptr<Mapping>> mappings_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace slate::natrouter
