#include "natrouter/NatRouter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace slate::natrouter {

namespace {

constexpr std::size_t kBufferSize = 65536;
// How many ports an allocation tries before it gives the datagram up.
constexpr int kBindAttempts = 64;

double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

sockaddr_in socketAddress(const UdpEndpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(endpoint.address);
    address.sin_port = htons(endpoint.port);
    return address;
}

void line(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

}  // namespace

NatRouter::NatRouter(NatRouterOptions options)
    : options_(std::move(options)), nextPort_(options_.firstPort), buffer_(kBufferSize) {}

NatRouter::~NatRouter() {
    for (auto& [key, mapping] : mappings_) close(*mapping);
    if (tun_ >= 0) ::close(tun_);
}

std::string NatRouter::open() {
    if (options_.tunName.empty() || options_.tunName.size() >= IFNAMSIZ) return "bad TUN name";
    tun_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (tun_ < 0) return std::string("open /dev/net/tun: ") + std::strerror(errno);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(request.ifr_name, options_.tunName.c_str(), options_.tunName.size());
    if (::ioctl(tun_, TUNSETIFF, &request) != 0) return std::string("TUNSETIFF: ") + std::strerror(errno);
    return {};
}

bool NatRouter::inside(std::uint32_t address) const {
    const std::uint32_t mask =
        options_.insidePrefix == 0 ? 0 : ~std::uint32_t{0} << (32 - options_.insidePrefix);
    return (address & mask) == (options_.insideNetwork & mask);
}

std::string NatRouter::run(int stopFd) {
    std::vector<pollfd> polled;
    std::vector<Mapping*> polledMappings;
    double lastExpiry = seconds();
    for (;;) {
        polled.assign({{stopFd, POLLIN, 0}, {tun_, POLLIN, 0}});
        polledMappings.clear();
        for (auto& [key, mapping] : mappings_) {
            polled.push_back({mapping->fd, POLLIN, 0});
            polledMappings.push_back(mapping.get());
        }
        const int ready = ::poll(polled.data(), polled.size(), 1000);
        if (ready < 0 && errno != EINTR) return std::string("poll: ") + std::strerror(errno);
        if (ready > 0) {
            if (polled[0].revents) return {};
            if (polled[1].revents & (POLLERR | POLLNVAL)) return "TUN device failed";
            // Replies first, then new datagrams from inside: a new mapping
            // changes the table that polledMappings points into only by
            // adding to it, and expiry runs after both.
            for (std::size_t i = 2; i < polled.size(); ++i) {
                if (polled[i].revents) fromOutside(*polledMappings[i - 2]);
            }
            if (polled[1].revents & POLLIN) fromInside();
        }
        const double now = seconds();
        if (now - lastExpiry >= 1) {
            expire(now);
            lastExpiry = now;
        }
    }
}

void NatRouter::fromInside() {
    // A bounded batch per wake-up, so that replies are not starved.
    for (int i = 0; i < 256; ++i) {
        const ssize_t n = ::read(tun_, buffer_.data(), buffer_.size());
        if (n <= 0) return;
        const UdpParse parsed = parseUdpPacket(ByteView(buffer_.data(), static_cast<std::size_t>(n)));
        if (!parsed.packet || !inside(parsed.packet->source.address) ||
            parsed.packet->destination.port == 0) {
            ++dropped_;
            continue;
        }
        const UdpPacket& packet = *parsed.packet;
        Mapping* mapping = mappingFor({packet.source, packet.destination});
        if (!mapping) {
            ++dropped_;
            continue;
        }
        // The datagram leaves with the time to live it arrived with (the
        // kernel already took one off on its way into the TUN), so
        // deliberately short-lived probes stay short-lived.
        if (mapping->ttl != packet.ttl) {
            const int ttl = packet.ttl;
            if (::setsockopt(mapping->fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0) mapping->ttl = ttl;
        }
        // Refused and unreachable errors from earlier datagrams of this
        // connected socket surface here; a NAT drops those silently.
        (void)::send(mapping->fd, packet.payload.data(), packet.payload.size(), MSG_DONTWAIT);
        mapping->lastUsed = seconds();
        // Announced once its first datagram has left: from then on the
        // outside router has seen the mapping, and the destination's
        // answers get in (a test may send them as soon as it reads this).
        if (!mapping->announced) {
            mapping->announced = true;
            line("mapping " + endpointText(mapping->key.inside) + " -> " + endpointText(mapping->key.destination) +
                 " via " + endpointText({options_.outsideAddress, mapping->port}));
        }
    }
}

void NatRouter::fromOutside(Mapping& mapping) {
    // At most 65507 bytes fit an IPv4/UDP packet; a longer read is dropped
    // by the builder.
    for (int i = 0; i < 64; ++i) {
        const ssize_t n = ::recv(mapping.fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n < 0) continue;  // a queued ICMP error of the connected socket
        const Bytes packet = buildUdpPacket(mapping.key.destination, mapping.key.inside, 64, nextId_++,
                                            ByteView(buffer_.data(), static_cast<std::size_t>(n)));
        if (packet.empty() || ::write(tun_, packet.data(), packet.size()) < 0) ++dropped_;
        mapping.lastUsed = seconds();
    }
}

NatRouter::Mapping* NatRouter::mappingFor(const Key& key) {
    if (auto found = mappings_.find(key); found != mappings_.end()) return found->second.get();
    if (mappings_.size() >= options_.maxMappings) return nullptr;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
        const auto port = static_cast<std::uint16_t>(nextPort_);
        nextPort_ += options_.step;
        if (nextPort_ > 65535) nextPort_ = options_.firstPort;
        const sockaddr_in local = socketAddress({options_.outsideAddress, port});
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) continue;
        const sockaddr_in remote = socketAddress(key.destination);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
            // No route to the destination (an inside address of another
            // network, say): the datagram is dropped and the port stays
            // free for the next mapping.
            nextPort_ = port;
            break;
        }
        auto mapping = std::make_unique<Mapping>();
        mapping->key = key;
        mapping->port = port;
        mapping->fd = fd;
        mapping->lastUsed = seconds();
        return mappings_.emplace(key, std::move(mapping)).first->second.get();
    }
    ::close(fd);
    return nullptr;
}

void NatRouter::expire(double now) {
    for (auto it = mappings_.begin(); it != mappings_.end();) {
        if (now - it->second->lastUsed < options_.idleSeconds) {
            ++it;
            continue;
        }
        line("expired " + endpointText(it->first.inside) + " -> " + endpointText(it->first.destination) +
             " via " + endpointText({options_.outsideAddress, it->second->port}));
        close(*it->second);
        it = mappings_.erase(it);
    }
}

void NatRouter::close(Mapping& mapping) {
    if (mapping.fd >= 0) ::close(mapping.fd);
    mapping.fd = -1;
}

}  // namespace slate::natrouter
