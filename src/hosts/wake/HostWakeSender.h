#pragma once
// One round of Wake-on-LAN: magic packets over UDP to port 9 for every
// target of a wake record that is reachable from this device's network, each
// destination three times in a row (single datagrams get lost on Wi-Fi).

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "hosts/wake/HostWakeRecord.h"
#include "platform/Bytes.h"
#include "platform/Result.h"

namespace slate {

// Where wake packets leave from. The interface is the device's Wi-Fi
// interface; `broadcast` also sends to each target's directed broadcast
// address before its own address (older systems only let broadcast through).
struct HostWakeNetwork {
    std::string interfaceName = "en0";
    bool broadcast = false;
};

// A failed round; `message` is the user text, shown as it is.
struct HostWakeError {
    std::string message;
    bool operator==(const HostWakeError&) const = default;
};

class HostWakeSender {
public:
    static constexpr std::uint16_t kPort = 9;
    static constexpr int kSendsPerDestination = 3;
    static constexpr std::size_t kPacketBytes = 102;

    struct DeliveryReport {
        int packets = 0;          // datagrams the system took in full
        bool unicastOnly = true;  // none of them went to a broadcast address
    };

    // Six 0xFF bytes, then the hardware address sixteen times.
    static Bytes magicPacket(const std::array<std::uint8_t, 6>& mac);

    static Result<DeliveryReport, HostWakeError> send(const HostWakeRecord& record,
                                                      const HostWakeNetwork& network);

    // How one datagram leaves: sendto(2)'s arguments and result, errno set
    // on failure. The round above uses the system's; tests give one that
    // fails in ways the system seldom does (a datagram taken only in part).
    using Datagram = std::function<long(int fd, const Bytes& packet, const sockaddr_in& to)>;
    static Result<DeliveryReport, HostWakeError> send(const HostWakeRecord& record, const HostWakeNetwork& network,
                                                      const Datagram& datagram);
};

}  // namespace slate
