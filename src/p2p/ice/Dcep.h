#pragma once
// Data channel establishment messages (DATA_CHANNEL_OPEN and _ACK), carried
// on the channel's own stream with PPID 50.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "p2p/ice/SctpTransport.h"

namespace slate::ice {

enum Ppid : uint32_t {
    ppidControl = 50,
    ppidString = 51,
    ppidBinary = 53,
    ppidStringEmpty = 56,
    ppidBinaryEmpty = 57,
};

struct DcepOpen {
    SctpReliability reliability;
    uint16_t priority = 0;
    std::string label;
    std::string protocol;
};

constexpr uint8_t kDcepAck = 0x02;
constexpr uint8_t kDcepOpen = 0x03;

std::vector<uint8_t> encodeDcepOpen(const DcepOpen& open);
std::optional<DcepOpen> parseDcepOpen(std::span<const uint8_t> data);

}  // namespace slate::ice
