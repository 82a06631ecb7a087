/*
 * Converts IPv4 addresses between dotted-quad text and network-order integers, and writes and
 * reads the signal bodies described in the header. A sample list is turned into compact JSON with
 * every value as a string, then into base64. Reading runs the same steps backwards, checking sizes
 * before decoding and every field of every element. The file-local decimal reader does all number
 * parsing, and a limit on its digit count keeps its 32-bit value from overflowing. The samples
 * reader builds its result in locals and returns it only after the last element passes, so a
 * refused body yields none.
 */
#include "p2p/punch/PunchSignals.h"

#include <arpa/inet.h>

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "p2p/punch/PublicAddress.h"
#include "p2p/punch/PunchDatagram.h"
#include "platform/BoundedJson.h"
#include "platform/Encoding.h"

namespace slate::punch {

namespace {

// Digits only (no sign, no blanks), at most `maxDigits` of them.
std::optional<std::uint32_t> decimal(std::string_view text, std::size_t maxDigits) {
    // An empty text or one with too many digits is refused before any arithmetic; five digits
    // reach at most 99999, far below the uint32 limit.
    if (text.empty() || text.size() > maxDigits) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Leading zeros are accepted: "007" gives 7.
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

}  // namespace

std::optional<std::uint32_t> parseIPv4(std::string_view text) {
    std::uint32_t host = 0;
    int parts = 0;
    std::size_t at = 0;
    while (true) {
        const std::size_t dot = text.find('.', at);
        const std::string_view part =
            text.substr(at, dot == std::string_view::npos ? text.size() - at : dot - at);
        auto value = decimal(part, 3);
        // Counting parts here refuses a fifth part before it can shift the first octet out of the
        // value.
        if (!value || *value > 255 || ++parts > 4) return std::nullopt;
        host = (host << 8) | *value;
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    if (parts != 4) return std::nullopt;
    return htonl(host);
}

bool isPublicIPv4Text(std::string_view text) {
    auto address = parseIPv4(text);
    return address && isPublicIPv4(*address);
}

std::string ipv4Text(std::uint32_t address) {
    // ntohl turns the address back into host order, so the first octet sits in the top byte for
    // the shifts below.
    const std::uint32_t host = ntohl(address);
    return std::to_string(host >> 24) + "." + std::to_string((host >> 16) & 0xff) + "." +
           std::to_string((host >> 8) & 0xff) + "." + std::to_string(host & 0xff);
}

std::optional<std::string> encodeSamplesJson(const std::vector<Sample>& samples) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& sample : samples) {
        // The slot and port are written as decimal strings because parseSamplesBody accepts string
        // values only.
        array.push_back({{"slot", std::to_string(sample.slot)},
                         {"ip", sample.ip},
                         {"port", std::to_string(sample.port)}});
    }
    std::string json;
    try {
        json = array.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // text that is not UTF-8
    }
    // The limit applies to the JSON text. Its base64 form is then at most ceil(8192 / 3) * 4 =
    // 10924 bytes, which is kMaxSamplesBody.
    if (json.size() > kMaxSamplesJson) return std::nullopt;
    return json;
}

std::optional<std::string> encodeSamplesBody(const std::vector<Sample>& samples) {
    auto json = encodeSamplesJson(samples);
    if (!json) return std::nullopt;
    return encoding::base64(ByteView(reinterpret_cast<const std::uint8_t*>(json->data()), json->size()));
}

std::optional<std::vector<Sample>> parseSamplesBody(std::string_view body) {
    // Oversized text is refused before any decoding work is done.
    if (body.size() > kMaxSamplesBody) return std::nullopt;
    auto bytes = encoding::fromBase64(body);
    // The text limit alone would still let 10924 / 4 * 3 = 8193 bytes through, so the decoded size
    // is checked again.
    if (!bytes || bytes->size() > kMaxSamplesJson) return std::nullopt;
    auto parsed = parseBoundedJson(*bytes);
    if (!parsed || !parsed->is_array() || parsed->empty() || parsed->size() > kMaxSamples)
        return std::nullopt;
    std::vector<Sample> samples;
    // perSlot caps the samples per slot, and seen refuses a repeated slot and port pair instead of
    // merging it.
    std::map<std::uint32_t, std::size_t> perSlot;
    std::set<std::pair<std::uint32_t, std::uint16_t>> seen;
    for (const auto& element : *parsed) {
        if (!element.is_object() || element.size() != 3) return std::nullopt;
        auto slotEntry = element.find("slot");
        auto ipEntry = element.find("ip");
        auto portEntry = element.find("port");
        if (slotEntry == element.end() || ipEntry == element.end() || portEntry == element.end() ||
            !slotEntry->is_string() || !ipEntry->is_string() || !portEntry->is_string()) {
            return std::nullopt;
        }
        auto slot = decimal(slotEntry->get_ref<const std::string&>(), 5);
        auto port = decimal(portEntry->get_ref<const std::string&>(), 5);
        const auto& ip = ipEntry->get_ref<const std::string&>();
        // Five digits allow up to 99999, so the port needs its own 1 to 65535 check. Port 0 is
        // refused.
        if (!slot || *slot > kMaxSocketIndex || !port || *port == 0 || *port > 65535) return std::nullopt;
        // Every sample must carry the same public address as the first one accepted.
        if (!isPublicIPv4Text(ip) || (!samples.empty() && samples.front().ip != ip)) return std::nullopt;
        // A third sample for the same slot fails here.
        if (++perSlot[*slot] > kMaxSamplesPerSlot) return std::nullopt;
        if (!seen.insert({*slot, static_cast<std::uint16_t>(*port)}).second) return std::nullopt;
        samples.push_back({*slot, ip, static_cast<std::uint16_t>(*port)});
    }
    return samples;
}

std::optional<std::uint32_t> parseSocketIndex(std::string_view text) {
    auto value = decimal(text, 5);
    // The five-digit read allows leading zeros; only the value is bounded, by kMaxSocketIndex.
    if (!value || *value > kMaxSocketIndex) return std::nullopt;
    return value;
}

// Both keys must be present and valid; any other keys in the signal are ignored.
std::optional<SocketPair> parseSocketPair(const std::map<std::string, std::string>& signal) {
    auto local = signal.find("local");
    auto remote = signal.find("remote");
    if (local == signal.end() || remote == signal.end()) return std::nullopt;
    auto l = parseSocketIndex(local->second);
    auto r = parseSocketIndex(remote->second);
    if (!l || !r) return std::nullopt;
    return SocketPair{*l, *r};
}

}  // namespace slate::punch
