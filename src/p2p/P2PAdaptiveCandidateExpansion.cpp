// Candidate prediction from the host's server-reflexive candidates.

#include "p2p/P2PAdaptiveCandidateExpansion.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <set>

namespace slate {

namespace {

// Only ASCII digits get through to from_chars, so signs, spaces and empty text give nothing;
// from_chars still fails when the value overflows T.
template <typename T>
std::optional<T> readDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool isUdp(std::string_view text) {
    return text.size() == 3 && std::tolower(static_cast<unsigned char>(text[0])) == 'u' &&
           std::tolower(static_cast<unsigned char>(text[1])) == 'd' &&
           std::tolower(static_cast<unsigned char>(text[2])) == 'p';
}

}  // namespace

// Splits only at the space character: runs of spaces yield no empty pieces and tabs stay inside a
// piece, e.g. "a  b " gives "a" and "b".
std::vector<std::string_view> candidatePieces(std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    while (at < line.size()) {
        std::size_t space = line.find(' ', at);
        if (space == std::string_view::npos) space = line.size();
        if (space > at) pieces.push_back(line.substr(at, space - at));
        at = space + 1;
    }
    return pieces;
}

// Rejects the well-known non-public blocks: 0/8, 10/8, loopback 127/8, 224 and above, shared
// 100.64/10, link-local 169.254/16, 172.16/12, 192.168/16, and several special-use /24 blocks plus
// 198.18/15; the fourth byte is never consulted.
bool P2PAdaptiveCandidateExpansion::isGlobalIPv4(const std::array<std::uint8_t, 4>& bytes) {
    const unsigned a = bytes[0], b = bytes[1], c = bytes[2];
    if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
    if (a == 100 && b >= 64 && b <= 127) return false;
    if (a == 169 && b == 254) return false;
    if (a == 172 && b >= 16 && b <= 31) return false;
    if (a == 192 && b == 0 && (c == 0 || c == 2)) return false;
    if (a == 192 && b == 88 && c == 99) return false;
    if (a == 192 && b == 168) return false;
    if (a == 198 && (b == 18 || b == 19)) return false;
    if (a == 198 && b == 51 && c == 100) return false;
    if (a == 203 && b == 0 && c == 113) return false;
    return true;
}

std::optional<P2PAdaptiveCandidateExpansion::Sample> P2PAdaptiveCandidateExpansion::parse(
    std::string_view candidate, std::string_view mid) {
    // Size and NUL limits come before any splitting, bounding the work done on each line.
    if (candidate.size() > 2048 || mid.size() > 128) return std::nullopt;
    if (candidate.find('\0') != std::string_view::npos || mid.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    auto pieces = candidatePieces(candidate);
    // Fields by position are foundation, component, transport, priority, address, port, "typ" and
    // kind; only component 1 over UDP of kind srflx goes on.
    if (pieces.size() < 8 || !pieces[0].starts_with("candidate:") || pieces[1] != "1" || !isUdp(pieces[2]) ||
        pieces[6] != "typ" || pieces[7] != "srflx") {
        return std::nullopt;
    }
    auto priority = readDecimal<std::uint32_t>(pieces[3]);
    if (!priority || *priority == 0) return std::nullopt;
    auto port = readDecimal<std::int64_t>(pieces[5]);
    if (!port || *port < 1024 || *port > 65535) return std::nullopt;

    std::array<std::uint8_t, 4> bytes{};
    std::string_view address = pieces[4];
    // The address must be exactly four digit-only parts, each at most 255; the part >= 4 test
    // stops a fifth part before it is read.
    std::size_t part = 0, start = 0;
    while (true) {
        std::size_t dot = address.find('.', start);
        std::string_view piece =
            address.substr(start, dot == std::string_view::npos ? address.npos : dot - start);
        if (part >= 4) return std::nullopt;
        auto value = readDecimal<unsigned>(piece);
        if (!value || *value > 255) return std::nullopt;
        bytes[part++] = static_cast<std::uint8_t>(*value);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (part != 4 || !isGlobalIPv4(bytes)) return std::nullopt;
    Sample sample;
    sample.address = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
                     std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
    sample.port = *port;
    sample.priority = *priority;
    sample.mid = std::string(mid);
    return sample;
}

std::vector<P2PAdaptiveCandidateExpansion::Candidate> P2PAdaptiveCandidateExpansion::observe(
    std::string_view candidate, std::string_view mid) {
    // Once a decision has been taken, or maxSamples are stored, every further line is ignored.
    if (used_ || samples_.size() >= maxSamples) return {};
    auto sample = parse(candidate, mid);
    if (!sample) return {};
    // A repeat of an address and port already seen adds nothing and decides nothing.
    for (const auto& stored : samples_) {
        if (stored.address == sample->address && stored.port == sample->port) return {};
    }
    samples_.push_back(*sample);
    if (samples_.size() == 1) return {};
    // Every stored sample must share the newest one's address and mid; any mismatch uses up the
    // record with no prediction.
    for (const auto& stored : samples_) {
        if (stored.address != sample->address || stored.mid != sample->mid) {
            used_ = true;
            lastDecision_ = "unrelated-address-or-mid";
            return {};
        }
    }
    std::set<std::int64_t> ports;
    for (const auto& stored : samples_) ports.insert(stored.port);
    const std::int64_t lo = *ports.begin();
    const std::int64_t hi = *ports.rbegin();
    if (lo == hi) return {};
    const std::int64_t span = hi - lo;
    // Ports more than 5 apart count as irregular: the record is used up and predicts nothing.
    if (span > 5) {
        used_ = true;
        lastDecision_ =
            "irregular-range span=" + std::to_string(span) + " samples=" + std::to_string(samples_.size());
        return {};
    }
    used_ = true;
    // Example: samples 40000 then 40002 give span 2 and interior [40001]; the window around 40002
    // runs 39995 to 40009 minus 40000 to 40002, sorted nearer first and higher first on ties
    // (40003, 40004, 40005, 39999, 40006, 39998 and so on), so the list is 40001 followed by those
    // 12 ports, 13 in all.
    std::vector<std::int64_t> interior;
    for (std::int64_t port = lo + 1; port < hi; ++port) {
        if (!ports.count(port)) interior.push_back(port);
    }
    // The center is the newest sample's port, not the middle of the range.
    const std::int64_t center = sample->port;
    std::vector<std::int64_t> window;
    for (std::int64_t port = std::max<std::int64_t>(center - (span + 5), 1024);
         port <= std::min<std::int64_t>(center + (span + 5), 65535); ++port) {
        if (ports.count(port) || std::find(interior.begin(), interior.end(), port) != interior.end())
            continue;
        window.push_back(port);
    }
    std::sort(window.begin(), window.end(), [center](std::int64_t a, std::int64_t b) {
        const auto da = std::llabs(a - center), db = std::llabs(b - center);
        return da != db ? da < db : a > b;
    });
    std::vector<std::int64_t> list = interior;
    list.insert(list.end(), window.begin(), window.end());
    if (list.size() > maxPredicted) list.resize(maxPredicted);
    lastDecision_ = "regular-range span=" + std::to_string(span) +
                    " interior=" + std::to_string(interior.size()) +
                    " candidates=" + std::to_string(list.size());
    // Predicted lines copy the newest sample's priority, limited to priorityCap, and get the
    // foundations qlpred1, qlpred2 and so on, in list order.
    const std::uint32_t priority = std::min(sample->priority, priorityCap);
    std::vector<Candidate> predicted;
    for (std::size_t i = 0; i < list.size(); ++i) {
        predicted.push_back({"candidate:qlpred" + std::to_string(i + 1) + " 1 UDP " +
                                 std::to_string(priority) + " " + sample->address + " " +
                                 std::to_string(list[i]) + " typ srflx",
                             sample->mid});
    }
    return predicted;
}

}  // namespace slate
