// Reading this side's host candidates for their UDP port.

#include "p2p/LocalUDPPortObservation.h"

#include <charconv>
#include <string>

#include "p2p/P2PAdaptiveCandidateExpansion.h"

namespace slate {

namespace {

// Lower-cases each byte as unsigned char before comparing, so "udp" matches "UDP"; texts of
// different lengths never match.
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

template <typename T>
std::optional<T> readNumber(std::string_view text) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Rejects any text with a colon, so IPv6 is out; otherwise every non-empty dot-separated part must
// be a plain number up to 255, and exactly four such parts must be counted, with empty parts
// skipped rather than counted.
bool dottedQuad(std::string_view address) {
    if (address.find(':') != std::string_view::npos) return false;
    int parts = 0;
    std::size_t start = 0;
    while (start <= address.size()) {
        std::size_t dot = address.find('.', start);
        if (dot == std::string_view::npos) dot = address.size();
        std::string_view part = address.substr(start, dot - start);
        if (!part.empty()) {
            auto value = readNumber<unsigned>(part);
            if (!value || *value > 255) return false;
            ++parts;
        }
        start = dot + 1;
    }
    return parts == 4;
}

}  // namespace

void LocalUDPPortObservation::observe(std::string_view candidate) {
    auto pieces = candidatePieces(candidate);
    if (pieces.size() < 8 || !equalsNoCase(pieces[2], "UDP") || !dottedQuad(pieces[4]) ||
        pieces[6] != "typ" || pieces[7] != "host") {
        return;
    }
    auto seen = readNumber<std::uint16_t>(pieces[5]);
    // Ports 0 through 1023 are ignored, as is a port that does not fit 16 bits.
    if (!seen || *seen <= 1023) return;
    // The first port is kept; a later different one marks the record ambiguous for good, e.g. 5000
    // then 6000 leaves port at 5000 but reusablePort() empty.
    if (!port || *port == *seen) {
        port = *seen;
    } else {
        ambiguous = true;
    }
}

}  // namespace slate
