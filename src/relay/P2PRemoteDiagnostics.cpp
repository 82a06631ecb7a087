/*
 * Validates ICE probe counters reported by the peer and turns candidate lines into short summaries
 * for diagnostics. A counter map passes only if it has every required field, no unknown field and
 * only valid counters, and it comes back in canonical decimal. A candidate line is reduced to its
 * type, address family and address scope. The helpers split text and classify addresses, and no
 * call keeps state for another.
 */
#include "relay/P2PRemoteDiagnostics.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace slate::P2PRemoteDiagnostics {

namespace {

// True when name is one of the listed field names.
template <std::size_t N>
bool probeFieldListed(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A field is known if the required, extended or optional list has it.
bool isKnownField(std::string_view name) {
    return probeFieldListed(probeRequiredFields, name) || probeFieldListed(extendedProbeFields, name) ||
           probeFieldListed(optionalProbeFields, name);
}

// Takes only plain ASCII digits, at most maxCounterDigits of them, with a value no larger than
// maxCounterValue; a sign, a space or empty text gives none. For example, "007" gives 7.
std::optional<std::uint64_t> counterValue(std::string_view text) {
    if (text.empty() || text.size() > maxCounterDigits) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > maxCounterValue) return std::nullopt;
    return value;
}

// Splits on single spaces and skips empty pieces, so "a  b" gives "a" and "b".
std::vector<std::string_view> candidatePieces(std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    while (at < line.size()) {
        std::size_t end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        if (end > at) pieces.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return pieces;
}

// A decimal number of at most a few digits, else none.
std::optional<unsigned> candidateNumber(std::string_view text) {
    // from_chars must consume the whole text, so "12a" and "+1" give none.
    if (text.empty() || text.size() > 9) return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view ipv4Scope(std::string_view address) {
    std::vector<unsigned> numbers;
    std::size_t at = 0;
    // The bound includes the end so the piece after the last dot is read; at then passes the end
    // and the loop stops.
    while (at <= address.size()) {
        std::size_t end = address.find('.', at);
        if (end == std::string_view::npos) end = address.size();
        if (auto n = candidateNumber(address.substr(at, end - at))) numbers.push_back(*n);
        at = end + 1;
    }
    if (numbers.size() != 4) return "unknown";
    const unsigned a = numbers[0], b = numbers[1];
    if (a == 10) return "private";
    if (a == 127) return "loopback";
    if (a == 100 && b >= 64 && b <= 127) return "CGNAT";
    if (a == 169 && b == 254) return "linklocal";
    if (a == 172 && b >= 16 && b <= 31) return "private";
    if (a == 192 && b == 168) return "private";
    return "global";
}

std::string_view ipv6Scope(std::string_view address) {
    std::string lower(address);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "::1") return "loopback";
    const std::string_view group = std::string_view(lower).substr(0, lower.find(':'));
    unsigned value = 0;
    if (!group.empty() && group.size() <= 4) {
        auto [end, error] = std::from_chars(group.data(), group.data() + group.size(), value, 16);
        if (error != std::errc() || end != group.data() + group.size()) value = 0;
    }
    if (value >= 0xfe80 && value <= 0xfebf) return "linklocal";
    if (value >= 0xfc00 && value <= 0xfdff) return "private";
    if (value >= 0x2000 && value <= 0x3fff) return "global";
    return "unknown";
}

}  // namespace

bool isExtendedProbeField(std::string_view name) {
    return probeFieldListed(extendedProbeFields, name);
}

// Rejects the map if a required field is missing, any field is unknown or any value is not a valid
// counter. Values come back in canonical decimal, so "0012" becomes "12".
std::optional<P2PSignalMessage> normalizedProbeStats(const P2PSignalMessage& counters) {
    for (auto name : probeRequiredFields) {
        if (!counters.contains(std::string(name))) return std::nullopt;
    }
    P2PSignalMessage out;
    for (const auto& [name, text] : counters) {
        if (!isKnownField(name)) return std::nullopt;
        auto value = counterValue(text);
        if (!value) return std::nullopt;
        out[name] = std::to_string(*value);
    }
    return out;
}

// Joins name=value pairs with single spaces, for example "a=1 b=2".
std::string probeSummary(const P2PSignalMessage& counters) {
    // The map keeps its keys in plain byte order already.
    std::string out;
    for (const auto& [name, value] : counters) {
        if (!out.empty()) out += ' ';
        out += name + "=" + value;
    }
    return out;
}

// Reduces an ICE candidate line to "type family scope", for example "host IPv4 private". The type
// is the piece after "typ" if it is one of the four known types. The address is the fifth piece,
// and a colon in it means IPv6.
std::string candidateSummary(std::string_view candidate) {
    const auto pieces = candidatePieces(candidate);
    std::string_view type = "unknown";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i] == "typ") {
            if (i + 1 < pieces.size()) {
                const auto t = pieces[i + 1];
                if (t == "host" || t == "srflx" || t == "prflx" || t == "relay") type = t;
            }
            break;
        }
    }
    std::string_view family = "IPv4";
    std::string_view scope = "unknown";
    // With fewer than five pieces there is no address, and the result keeps IPv4 and unknown.
    if (pieces.size() >= 5) {
        const auto address = pieces[4];
        if (address.find(':') != std::string_view::npos) {
            family = "IPv6";
            scope = ipv6Scope(address);
        } else {
            scope = ipv4Scope(address);
        }
    }
    return std::string(type) + " " + std::string(family) + " " + std::string(scope);
}

}  // namespace slate::P2PRemoteDiagnostics
