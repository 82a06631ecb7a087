#pragma once
// What a host tells the receiver about waking it from sleep: its adapters'
// hardware, IPv4 and directed-broadcast addresses and whether network wake
// is on (and, if not, why). The record is parsed strictly from the host's
// "hostWake" control message; a single bad field drops the whole message,
// because a wrong address would later aim magic packets somewhere else.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"

namespace slate {

struct HostWakeRecord {
    struct Target {
        std::string mac;
        std::string address;
        std::string broadcast;
        bool operator==(const Target&) const = default;
    };

    // One IPv4 network of this device, both values in host byte order
    // (first dotted octet most significant).
    struct LAN {
        std::uint32_t address = 0;
        std::uint32_t mask = 0;
        bool operator==(const LAN&) const = default;
    };

    enum class Reason {
        appDisabled,
        battery,
        osDisabled,
        osUnknown,
        consentRequired,
        hardwareUnknown,
        unsupported,
        noTarget,
        ready,
        sleeping,
    };
    static std::optional<Reason> reasonFromRaw(std::string_view raw);
    static std::string_view rawValue(Reason reason);

    static constexpr std::size_t kMaxPayloadBytes = 4096;
    static constexpr std::size_t kMaxTargets = 4;

    std::string type;
    std::int64_t version = 0;
    std::string hostId;  // UUID text as received (either letter case)
    std::string name;
    std::string os;
    std::string mode;
    bool enabled = false;
    std::vector<Target> targets;
    std::optional<std::string> reason;
    std::optional<bool> actualHardwareTested;

    bool operator==(const HostWakeRecord&) const = default;

    // The only way a record enters the system; nothing on any fault.
    static std::optional<HostWakeRecord> parse(ByteView bytes);
    static std::optional<HostWakeRecord> parse(std::string_view text);

    nlohmann::json toJson() const;
    std::string encoded() const;

    std::optional<Reason> knownReason() const;

    // Targets, in record order, that can be woken from one of `networks`.
    std::vector<Target> usableTargets(const std::vector<LAN>& networks) const;
    // The user text explaining why wake cannot be used, or nothing.
    std::optional<std::string> whyUnavailable(const std::vector<LAN>& networks) const;

    // Dotted IPv4 text, private ranges only (10/8, 172.16/12, 192.168/16).
    static std::optional<std::uint32_t> ipv4(std::string_view text);
    // "aa:bb:cc:dd:ee:ff", a unicast address that is not all zero.
    static std::optional<std::array<std::uint8_t, 6>> macBytes(std::string_view text);
    // IPv4 networks of the named interface that are up and have a netmask,
    // in the order the system lists them; empty when the list cannot be read.
    static std::vector<LAN> wifiNetworks(const std::string& interfaceName);
};

}  // namespace slate
