/*
 * Reads and writes ICE candidate lines and computes candidate priorities. parseCandidate splits a
 * line on whitespace, checks the eight fixed fields with strict number parsing, and resolves the
 * address only when the host text is numeric. Candidate::line writes the same fields back in the
 * same order. The anonymous namespace holds the tokenizer, a number reader that requires the whole
 * string, and a case-insensitive comparison.
 */
#include "p2p/ice/Candidate.h"

#include <charconv>
#include <strings.h>
#include <vector>

namespace slate::ice {
namespace {

std::vector<std::string_view> split(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\r' && s[j] != '\n') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

template <class T>
std::optional<T> number(std::string_view s) {
    T v{};
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // Refuses trailing characters and values out of range: "12a" stops before the end, "70000" for
    // uint16_t gives result_out_of_range, and "-1" is invalid for an unsigned type.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first, so strncasecmp never reads past either view, and neither view
    // needs a terminator.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

const char* candidateTypeName(CandidateType type) {
    switch (type) {
        case CandidateType::host: return "host";
        case CandidateType::srflx: return "srflx";
        case CandidateType::prflx: return "prflx";
        case CandidateType::relay: return "relay";
    }
    // Reached only for a value outside the enumerators.
    return "host";
}

uint32_t candidatePriority(CandidateType type, uint16_t localPreference) {
    uint32_t typePreference = 0;
    switch (type) {
        case CandidateType::host: typePreference = 126; break;
        case CandidateType::prflx: typePreference = 110; break;
        case CandidateType::srflx: typePreference = 100; break;
        case CandidateType::relay: typePreference = 0; break;
    }
    // The type preference fills the top byte, the local preference the next 16 bits, and the low
    // byte is 256 minus component 1. Example: host with 65535 gives 2113929216 + 16776960 + 255 =
    // 2130706431.
    return (typePreference << 24) | (static_cast<uint32_t>(localPreference) << 8) | (256 - 1);
}

std::string Candidate::line() const {
    // Writes the resolved address when there is one, otherwise the host text as it was received.
    std::string s = "candidate:" + foundation + " " + std::to_string(component) + " " + transport + " " +
                    std::to_string(priority) + " " + (address.valid() ? address.host() : host) + " " +
                    std::to_string(address.port()) + " typ " + candidateTypeName(type);
    if (related) s += " raddr " + related->host() + " rport " + std::to_string(related->port());
    return s;
}

bool Candidate::udp() const {
    return iequals(transport, "udp");
}

std::optional<Candidate> parseCandidate(std::string_view line) {
    if (line.starts_with("a=")) line.remove_prefix(2);
    // "candidate:" is ten characters long.
    if (line.starts_with("candidate:")) line.remove_prefix(10);
    auto parts = split(line);
    // The eight fields up to and including the candidate type are required; extension fields after
    // them are optional.
    if (parts.size() < 8) return std::nullopt;
    Candidate c;
    c.foundation = std::string(parts[0]);
    auto component = number<unsigned>(parts[1]);
    auto priority = number<uint32_t>(parts[3]);
    auto port = number<uint16_t>(parts[5]);
    // Component 0 and components above 256 are refused. The transport is kept as any text.
    if (!component || *component < 1 || *component > 256 || !priority || !port || parts[6] != "typ")
        return std::nullopt;
    c.component = *component;
    c.transport = std::string(parts[2]);
    c.priority = *priority;
    c.host = std::string(parts[4]);
    if (parts[7] == "host")
        c.type = CandidateType::host;
    else if (parts[7] == "srflx")
        c.type = CandidateType::srflx;
    else if (parts[7] == "prflx")
        c.type = CandidateType::prflx;
    else if (parts[7] == "relay")
        c.type = CandidateType::relay;
    else
        return std::nullopt;
    // A host name fails numeric parsing and leaves address invalid, but the candidate is still
    // returned.
    if (auto a = Address::parse(c.host, *port)) c.address = *a;
    // Looks for "raddr X rport Y" anywhere after the type. i + 3 < size keeps all four lookups in
    // range. A bad rport is skipped, and a later valid group overwrites an earlier one.
    for (size_t i = 8; i + 3 < parts.size(); ++i) {
        if (parts[i] == "raddr" && parts[i + 2] == "rport") {
            auto rport = number<uint16_t>(parts[i + 3]);
            if (rport) c.related = Address::parse(parts[i + 1], *rport);
        }
    }
    return c;
}

bool isEndOfCandidates(std::string_view line) {
    if (line.starts_with("a=")) line.remove_prefix(2);
    auto parts = split(line);
    // Requires exactly one field, so any text after the token prevents a match.
    return parts.size() == 1 && parts[0] == "end-of-candidates";
}

}  // namespace slate::ice
