/*
 * Sends one Wake-on-LAN round from the Wi-Fi interface. It picks the record's targets reachable
 * from that interface's current networks and opens a UDP socket bound to the interface, with
 * broadcast enabled when asked. Then, for each target with a valid hardware address, it sends the
 * same magic packet three times to each destination through the Datagram function. A setup failure
 * ends the round with user text; a failed datagram is skipped, and the round fails only when no
 * datagram went out in full.
 */
#include "hosts/wake/HostWakeSender.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace slate {
namespace {

HostWakeError error(std::string text) {
    return HostWakeError{std::move(text)};
}

// The prefix opens a full-width parenthesis that this closes; for example, prefix "…（错误 " with 13
// gives "…（错误 13）。".
std::string withErrno(const char* prefix, int number) {
    return prefix + std::to_string(number) + "）。";
}

// Closes the socket on every path out of a round.
class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

// The packet is 6 + 16 × 6 = 102 bytes, matching the kPacketBytes reserved up front.
Bytes HostWakeSender::magicPacket(const std::array<std::uint8_t, 6>& mac) {
    Bytes packet(6, 0xFF);
    packet.reserve(kPacketBytes);
    for (int i = 0; i < 16; ++i) packet.insert(packet.end(), mac.begin(), mac.end());
    return packet;
}

Result<HostWakeSender::DeliveryReport, HostWakeError> HostWakeSender::send(const HostWakeRecord& record,
                                                                           const HostWakeNetwork& network) {
    return send(record, network, [](int fd, const Bytes& packet, const sockaddr_in& to) -> long {
        return ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    });
}

Result<HostWakeSender::DeliveryReport, HostWakeError> HostWakeSender::send(const HostWakeRecord& record,
                                                                           const HostWakeNetwork& network,
                                                                           const Datagram& datagram) {
    const auto targets = record.usableTargets(HostWakeRecord::wifiNetworks(network.interfaceName));
    // Checked before the socket is opened, so nothing is set up when no target shares a network
    // with this device.
    if (targets.empty()) return std::unexpected(error("当前 Wi-Fi 与电脑不在同一局域网，无法发送唤醒请求。"));

    Socket socket;
    if (socket.fd() < 0) return std::unexpected(error("无法创建局域网连接，请检查网络权限。"));
    if (::if_nametoindex(network.interfaceName.c_str()) == 0)
        return std::unexpected(error("未找到 Wi-Fi 网络接口。"));
    // Packets must leave through the Wi-Fi interface even when another route
    // (a VPN, a wired link) would win for a private address.
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_BINDTODEVICE, network.interfaceName.c_str(),
                     static_cast<socklen_t>(network.interfaceName.size())) != 0)
        return std::unexpected(error(withErrno("无法绑定 Wi-Fi 网络接口（错误 ", errno)));
    if (network.broadcast) {
        const int on = 1;
        if (::setsockopt(socket.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
            return std::unexpected(error(withErrno("无法启用局域网广播（错误 ", errno)));
    }

    DeliveryReport report;
    int lastError = 0;
    for (const auto& target : targets) {
        const auto mac = HostWakeRecord::macBytes(target.mac);
        // A target whose hardware address fails macBytes() is skipped without recording an error.
        if (!mac) continue;
        const Bytes packet = magicPacket(*mac);
        std::vector<const std::string*> destinations;
        if (network.broadcast) destinations.push_back(&target.broadcast);
        destinations.push_back(&target.address);
        for (const std::string* destination : destinations) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(kPort);
            // An address text that does not parse as IPv4 is skipped, with no error recorded.
            if (::inet_pton(AF_INET, destination->c_str(), &to.sin_addr) != 1) continue;
            for (int i = 0; i < kSendsPerDestination; ++i) {
                const long sent = datagram(socket.fd(), packet, to);
                if (sent != static_cast<long>(packet.size())) {
                    // A datagram taken only in part was not delivered, and
                    // the system sets no error number for it: it counts as
                    // an I/O error, so the user never reads "error 0".
                    lastError = sent < 0 && errno != 0 ? errno : EIO;
                    continue;
                }
                ++report.packets;
                // Compared by text. For example, one target with broadcast on and every send taken
                // in full gives 2 destinations × 3 = 6 packets, with unicastOnly false.
                if (*destination == target.broadcast) report.unicastOnly = false;
            }
        }
    }
    // Only the error number of the last failed send is reported.
    if (report.packets == 0)
        return std::unexpected(
            error(withErrno("唤醒请求未发送，请检查 Wi-Fi 及本地网络权限（错误 ", lastError)));
    return report;
}

}  // namespace slate
