/*
 * Reads, checks and writes a computer's wake record as JSON, and decides which of its wake targets
 * this device can reach on its own Wi-Fi. parse checks the payload size, parses bounded JSON, then
 * decode checks keys and types and validates checks values; any failure yields no record at all.
 * usableTargets requires an enabled record in "network" mode with a reason that allows waking,
 * then keeps targets that lie inside one of the device's subnets with the same broadcast address.
 * whyUnavailable turns the same checks into a user message, and wifiNetworks supplies the subnets
 * from the system's interface list.
 */
#include "hosts/wake/HostWakeRecord.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cctype>

#include "platform/BoundedJson.h"
#include "platform/Unicode.h"
#include "platform/Uuid.h"

namespace slate {
namespace {

using Json = nlohmann::json;

// The array order defines the Reason mapping: reasonFromRaw casts an index to Reason, and rawValue
// indexes by Reason. A new reason must sit at the same position as its enum value.
constexpr std::string_view kReasonRaw[] = {
    "app-disabled",     "battery",     "os-disabled", "os-unknown", "consent-required",
    "hardware-unknown", "unsupported", "no-target",   "ready",      "sleeping",
};

// These limits count grapheme clusters, not bytes or code points.
constexpr std::size_t kMaxNameCharacters = 80;
constexpr std::size_t kMaxReasonCharacters = 64;

// U+2028 and U+2029 are neither Cc nor Cf, yet they break a line.
bool containsLineSeparator(std::string_view text) {
    return text.find("\xE2\x80\xA8") != std::string_view::npos ||
           text.find("\xE2\x80\xA9") != std::string_view::npos;
}

// When graphemeCount gives no count, the text is treated as not fitting.
bool fitsCharacters(std::string_view text, std::size_t max) {
    const auto count = unicode::graphemeCount(text);
    return count && *count <= max;
}

// The pointer refers into the parsed JSON and is valid only while that JSON lives.
const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A missing key and a value of the wrong type both give nullopt.
std::optional<std::string> requiredString(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// All three strings are required here. Their formats are checked later, in validates.
std::optional<HostWakeRecord::Target> decodeTarget(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto mac = requiredString(value, "mac");
    auto address = requiredString(value, "address");
    auto broadcast = requiredString(value, "broadcast");
    if (!mac || !address || !broadcast) return std::nullopt;
    return HostWakeRecord::Target{std::move(*mac), std::move(*address), std::move(*broadcast)};
}

// Decoding alone: keys present with the right JSON types, hostId a UUID.
std::optional<HostWakeRecord> decode(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    HostWakeRecord record;
    auto type = requiredString(json, "type");
    auto hostId = requiredString(json, "hostId");
    auto name = requiredString(json, "name");
    auto os = requiredString(json, "os");
    auto mode = requiredString(json, "mode");
    const Json* version = member(json, "version");
    const Json* enabled = member(json, "enabled");
    const Json* targets = member(json, "targets");
    // Every key is looked up first, and a single missing or mistyped one rejects the record.
    if (!type || !hostId || !name || !os || !mode) return std::nullopt;
    if (!version || !version->is_number_integer()) return std::nullopt;
    if (!enabled || !enabled->is_boolean()) return std::nullopt;
    if (!targets || !targets->is_array()) return std::nullopt;
    if (!uuid::isWellFormed(*hostId)) return std::nullopt;
    record.type = std::move(*type);
    record.version = version->get<std::int64_t>();
    record.hostId = std::move(*hostId);
    record.name = std::move(*name);
    record.os = std::move(*os);
    record.mode = std::move(*mode);
    record.enabled = enabled->get<bool>();
    // One malformed target rejects the whole record rather than being skipped.
    for (const Json& entry : *targets) {
        auto target = decodeTarget(entry);
        if (!target) return std::nullopt;
        record.targets.push_back(std::move(*target));
    }
    // reason and actualHardwareTested are optional. When absent they stay unset; when present with
    // the wrong type they reject the record.
    if (const Json* reason = member(json, "reason")) {
        if (!reason->is_string()) return std::nullopt;
        record.reason = reason->get<std::string>();
    }
    if (const Json* tested = member(json, "actualHardwareTested")) {
        if (!tested->is_boolean()) return std::nullopt;
        record.actualHardwareTested = tested->get<bool>();
    }
    return record;
}

// Any reason string up to 64 graphemes passes here, including ones no Reason names. Because ipv4
// accepts only private addresses, a single target with a public address or broadcast fails the
// whole record.
bool validates(const HostWakeRecord& r) {
    if (r.type != "hostWake" || r.version != 1) return false;
    if (uuid::lower(r.hostId) == "00000000-0000-0000-0000-000000000000") return false;
    if (r.name.empty() || !fitsCharacters(r.name, kMaxNameCharacters) ||
        unicode::containsControlOrFormat(r.name) || containsLineSeparator(r.name))
        return false;
    if (r.os != "windows" && r.os != "macos") return false;
    if (r.mode != "network" && r.mode != "awake" && r.mode != "off" && r.mode != "unknown") return false;
    if (r.targets.size() > HostWakeRecord::kMaxTargets) return false;
    if (r.reason &&
        (!fitsCharacters(*r.reason, kMaxReasonCharacters) || unicode::containsControlOrFormat(*r.reason)))
        return false;
    for (const auto& target : r.targets) {
        if (!HostWakeRecord::macBytes(target.mac) || !HostWakeRecord::ipv4(target.address) ||
            !HostWakeRecord::ipv4(target.broadcast))
            return false;
    }
    return true;
}

// An absent reason allows waking. An unrecognised one blocks it, since knownReason then gives
// nullopt.
bool reasonAllowsWake(const HostWakeRecord& r) {
    if (!r.reason) return true;
    const auto known = r.knownReason();
    return known == HostWakeRecord::Reason::noTarget || known == HostWakeRecord::Reason::ready ||
           known == HostWakeRecord::Reason::sleeping;
}

bool networkReaches(const HostWakeRecord::LAN& lan, std::uint32_t target, std::uint32_t targetBroadcast) {
    const std::uint32_t mask = lan.mask;
    if (mask == 0 || mask == 0xFFFFFFFFu || mask > 0xFFFFFFFCu) return false;
    if (((mask - 1) | mask) != 0xFFFFFFFFu) return false;
    const std::uint32_t net = lan.address & mask;
    const std::uint32_t bcast = lan.address | ~mask;
    return target != net && (target & mask) == net && target != bcast && targetBroadcast == bcast;
}

}  // namespace

// Matching is an exact, case-sensitive scan of the table.
std::optional<HostWakeRecord::Reason> HostWakeRecord::reasonFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < std::size(kReasonRaw); ++i)
        if (kReasonRaw[i] == raw) return static_cast<Reason>(i);
    return std::nullopt;
}

// reason must be one of the enum's values, because it indexes the table unchecked.
std::string_view HostWakeRecord::rawValue(Reason reason) {
    return kReasonRaw[static_cast<std::size_t>(reason)];
}

// The size limit is checked before any parsing, so an oversized payload is never parsed.
std::optional<HostWakeRecord> HostWakeRecord::parse(ByteView bytes) {
    if (bytes.size() > kMaxPayloadBytes) return std::nullopt;
    auto json = parseBoundedJson(bytes);
    if (!json) return std::nullopt;
    auto record = decode(*json);
    if (!record || !validates(*record)) return std::nullopt;
    return record;
}

std::optional<HostWakeRecord> HostWakeRecord::parse(std::string_view text) {
    return parse(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The optional fields are written only when set, the same way decode treats them as optional.
nlohmann::json HostWakeRecord::toJson() const {
    Json targetsJson = Json::array();
    for (const auto& t : targets)
        targetsJson.push_back({{"mac", t.mac}, {"address", t.address}, {"broadcast", t.broadcast}});
    Json json = {{"type", type}, {"version", version}, {"hostId", hostId},   {"name", name},
                 {"os", os},     {"mode", mode},       {"enabled", enabled}, {"targets", targetsJson}};
    if (reason) json["reason"] = *reason;
    if (actualHardwareTested) json["actualHardwareTested"] = *actualHardwareTested;
    return json;
}

std::string HostWakeRecord::encoded() const {
    return toJson().dump();
}

// This gives nullopt both when the reason is absent and when it is unrecognised. whyUnavailable
// tells the two apart by checking reason first.
std::optional<HostWakeRecord::Reason> HostWakeRecord::knownReason() const {
    if (!reason) return std::nullopt;
    return reasonFromRaw(*reason);
}

// A target is added at most once, even when several networks reach it, and targets keep the
// record's order. Targets whose addresses do not parse are skipped.
std::vector<HostWakeRecord::Target> HostWakeRecord::usableTargets(const std::vector<LAN>& networks) const {
    std::vector<Target> usable;
    if (!enabled || mode != "network" || !reasonAllowsWake(*this)) return usable;
    for (const auto& target : targets) {
        const auto address = ipv4(target.address);
        const auto broadcast = ipv4(target.broadcast);
        if (!address || !broadcast) continue;
        for (const auto& lan : networks) {
            if (networkReaches(lan, *address, *broadcast)) {
                usable.push_back(target);
                break;
            }
        }
    }
    return usable;
}

// The checks run in a fixed order: awake mode first, then a known blocking reason. noTarget falls
// through once targets exist, and ready and sleeping fall through too. Then come the general
// state, having no networks, and having no reachable target. The result is nullopt exactly when
// usableTargets is non-empty.
std::optional<std::string> HostWakeRecord::whyUnavailable(const std::vector<LAN>& networks) const {
    if (mode == "awake") return "电脑设置为常醒；请直接连接电脑。";
    if (reason) {
        const auto known = knownReason();
        if (!known) return "电脑报告了尚未识别的唤醒状态，请在电脑端检查并更新客户端。";
        switch (*known) {
            case Reason::appDisabled:
                return "电脑端已关闭网络唤醒，请在助手中开启。";
            case Reason::battery:
                return "电脑当前使用电池，网络唤醒暂不可用；请连接电源。";
            case Reason::osDisabled:
                return "系统网络唤醒设置已关闭，请在电脑端检查系统设置。";
            case Reason::osUnknown:
                return "暂时无法读取电脑的系统网络唤醒设置，请在电脑端重新检测。";
            case Reason::consentRequired:
                return "请先在电脑端确认并允许网络唤醒。";
            case Reason::hardwareUnknown:
                return "尚未确认当前 Wi-Fi 或网卡是否支持睡眠唤醒，请在电脑端检查并实测。";
            case Reason::unsupported:
                return "当前网卡或睡眠方式不支持已检测到的网络唤醒。";
            case Reason::noTarget:
                if (targets.empty()) return "暂未取得可用网卡地址，请在电脑联网后重新连接一次。";
                break;
            case Reason::ready:
            case Reason::sleeping:
                break;
        }
    }
    if (!enabled || mode != "network" || targets.empty())
        return "尚未确认电脑的网络唤醒状态，请在电脑端检查后重新连接。";
    if (networks.empty()) return "请将 iPad 连接到电脑所在的 Wi-Fi；当前未取得可用的局域网地址。";
    if (usableTargets(networks).empty()) return "请将 iPad 连接到电脑所在的同一 Wi-Fi 局域网。";
    return std::nullopt;
}

std::optional<std::uint32_t> HostWakeRecord::ipv4(std::string_view text) {
    std::uint32_t value = 0;
    int pieces = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view piece =
            text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        // Counting pieces before parsing stops a fifth piece from being shifted into the value.
        if (++pieces > 4) return std::nullopt;
        if (piece.empty() || piece.size() > 3) return std::nullopt;
        if (piece.size() > 1 && piece[0] == '0') return std::nullopt;
        unsigned octet = 0;
        for (const char c : piece) {
            if (c < '0' || c > '9') return std::nullopt;
            octet = octet * 10 + static_cast<unsigned>(c - '0');
        }
        if (octet > 255) return std::nullopt;
        value = (value << 8) | octet;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (pieces != 4) return std::nullopt;
    const bool isPrivate =
        (value >> 24) == 10 || (value & 0xFFF00000u) == 0xAC100000u || (value & 0xFFFF0000u) == 0xC0A80000u;
    if (!isPrivate) return std::nullopt;
    return value;
}

// The expected form is six two-digit hex pairs joined by colons, 17 characters in all, with hex
// digits in either case. The low bit of the first byte is the Ethernet group bit, so multicast
// addresses are refused, as is the all-zero address.
std::optional<std::array<std::uint8_t, 6>> HostWakeRecord::macBytes(std::string_view text) {
    if (text.size() != 17) return std::nullopt;
    std::array<std::uint8_t, 6> bytes{};
    for (std::size_t i = 0; i < 6; ++i) {
        const std::size_t at = i * 3;
        if (i > 0 && text[at - 1] != ':') return std::nullopt;
        unsigned byte = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            const char c = text[at + k];
            if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
            const int digit = std::isdigit(static_cast<unsigned char>(c))
                                  ? c - '0'
                                  : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
            byte = byte * 16 + static_cast<unsigned>(digit);
        }
        bytes[i] = static_cast<std::uint8_t>(byte);
    }
    if (bytes[0] & 1) return std::nullopt;
    bool allZero = true;
    for (const auto b : bytes) allZero = allZero && b == 0;
    if (allZero) return std::nullopt;
    return bytes;
}

// Only IPv4 entries of the named interface that are up are kept, and one interface may give
// several. ntohl puts them in host order, the same order ipv4 returns, so networkReaches compares
// like with like. If getifaddrs fails, the list is empty.
std::vector<HostWakeRecord::LAN> HostWakeRecord::wifiNetworks(const std::string& interfaceName) {
    std::vector<LAN> networks;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return networks;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name || interfaceName != entry->ifa_name) continue;
        if (!(entry->ifa_flags & IFF_UP)) continue;
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_netmask) continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
        networks.push_back(LAN{ntohl(address->sin_addr.s_addr), ntohl(mask->sin_addr.s_addr)});
    }
    ::freeifaddrs(list);
    return networks;
}

}  // namespace slate
