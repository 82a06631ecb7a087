/*
 * Writes and reads the minimal SDP for one data-channel-only session. writeSdp emits fixed session
 * lines, then the application section's attributes in a fixed order. parseSdp scans the text line
 * by line and takes attributes that appear before the data-channel section or inside it. It then
 * validates some values as it goes and finally requires ICE credentials and a sha-256 fingerprint.
 */
#include "p2p/ice/Sdp.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace slate::ice {
namespace {

// Also strips a trailing carriage return, so lines ending in CRLF parse like LF lines.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

const char* setupName(DtlsSetup setup) {
    switch (setup) {
        case DtlsSetup::actpass: return "actpass";
        case DtlsSetup::active: return "active";
        case DtlsSetup::passive: return "passive";
    }
    // Reached only for a value outside the three enumerators.
    return "actpass";
}

// Case is not checked here; parseSdp upper-cases the text before calling.
bool validFingerprint(std::string_view f) {
    // 32 bytes: "XX:" * 31 + "XX"
    if (f.size() != 95) return false;
    for (size_t i = 0; i < f.size(); ++i) {
        // Indices 2, 5, 8 and so on must be colons, and every other position a hex digit, as in
        // "AB:CD:...".
        if (i % 3 == 2) {
            if (f[i] != ':') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(f[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string writeSdp(const SessionDescription& d, uint64_t sessionId) {
    std::string s;
    s += "v=0\r\n";
    s += "o=- " + std::to_string(sessionId) + " 0 IN IP4 127.0.0.1\r\n";
    s += "s=-\r\n";
    s += "t=0 0\r\n";
    s += "a=group:BUNDLE " + d.mid + "\r\n";
    s += "a=msid-semantic:WMS *\r\n";
    s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    s += "c=IN IP4 0.0.0.0\r\n";
    s += "a=mid:" + d.mid + "\r\n";
    s += "a=sendrecv\r\n";
    s += "a=ice-ufrag:" + d.iceUfrag + "\r\n";
    s += "a=ice-pwd:" + d.icePassword + "\r\n";
    s += "a=ice-options:trickle\r\n";
    s += "a=fingerprint:sha-256 " + d.fingerprint + "\r\n";
    s += std::string("a=setup:") + setupName(d.setup) + "\r\n";
    s += "a=sctp-port:" + std::to_string(d.sctpPort) + "\r\n";
    s += "a=max-message-size:" + std::to_string(d.maxMessageSize) + "\r\n";
    // Candidates are stored without the "a=" prefix, which is how parseSdp keeps them.
    for (const auto& c : d.candidates) s += "a=" + c + "\r\n";
    if (d.endOfCandidates) s += "a=end-of-candidates\r\n";
    return s;
}

Result<SessionDescription, SdpError> parseSdp(std::string_view text, SdpType type) {
    SessionDescription d;
    d.type = type;
    bool inApplication = false;
    bool sawApplication = false;
    bool setupSeen = false;
    size_t pos = 0;
    // Using <= lets a last line without a newline be read. For "a\nb", the first pass reads "a"
    // and sets pos to 2, the second reads "b" and sets pos to 4, which ends the loop.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty()) continue;
        if (line.starts_with("m=")) {
            // Only the first application section is ours; media sections are ignored.
            inApplication = !sawApplication && line.starts_with("m=application") &&
                            line.find("webrtc-datachannel") != std::string_view::npos;
            if (inApplication) sawApplication = true;
            continue;
        }
        if (!line.starts_with("a=")) continue;
        std::string_view a = line.substr(2);
        // This is only whether the data-channel section has been seen, so every attribute before
        // it, even under an earlier media section, is taken as session-level.
        bool sessionLevel = !sawApplication;
        if (!sessionLevel && !inApplication) continue;
        auto value = [&](std::string_view key) -> std::optional<std::string_view> {
            if (a.starts_with(key)) return trim(a.substr(key.size()));
            return std::nullopt;
        };
        if (auto v = value("ice-ufrag:")) {
            d.iceUfrag = std::string(*v);
        } else if (auto v = value("ice-pwd:")) {
            d.icePassword = std::string(*v);
        } else if (auto v = value("fingerprint:")) {
            // Fingerprints with any other hash are ignored, not rejected; the hex part is
            // upper-cased to the form writeSdp emits.
            if (v->size() > 8 && (v->starts_with("sha-256 ") || v->starts_with("SHA-256 "))) {
                std::string f(trim(v->substr(8)));
                std::transform(f.begin(), f.end(), f.begin(), [](unsigned char c) { return std::toupper(c); });
                if (!validFingerprint(f)) return fail(SdpError::badValue);
                d.fingerprint = f;
            }
        } else if (auto v = value("setup:")) {
            setupSeen = true;
            if (*v == "actpass")
                d.setup = DtlsSetup::actpass;
            else if (*v == "active")
                d.setup = DtlsSetup::active;
            else if (*v == "passive")
                d.setup = DtlsSetup::passive;
            else
                return fail(SdpError::badValue);
        } else if (auto v = value("mid:")) {
            // A session-level mid is ignored.
            if (inApplication) d.mid = std::string(*v);
        } else if (auto v = value("sctp-port:")) {
            unsigned port = 0;
            auto r = std::from_chars(v->data(), v->data() + v->size(), port);
            // The port must be 1 through 65535; text that parses only as a leading number is still
            // accepted.
            if (r.ec != std::errc() || port == 0 || port > 65535) return fail(SdpError::badValue);
            d.sctpPort = static_cast<uint16_t>(port);
        } else if (auto v = value("max-message-size:")) {
            uint64_t size = 0;
            auto r = std::from_chars(v->data(), v->data() + v->size(), size);
            if (r.ec != std::errc()) return fail(SdpError::badValue);
            // 0 means "no limit"; keep a sane cap either way.
            d.maxMessageSize = (size == 0 || size > 0x7FFFFFFF) ? 0x7FFFFFFF : static_cast<uint32_t>(size);
        } else if (a.starts_with("candidate:")) {
            if (inApplication) d.candidates.emplace_back(a);
        } else if (a == "end-of-candidates") {
            d.endOfCandidates = true;
        }
    }
    if (!sawApplication) return fail(SdpError::notDataChannel);
    if (d.iceUfrag.empty() || d.icePassword.empty()) return fail(SdpError::missingCredentials);
    if (d.fingerprint.empty()) return fail(SdpError::missingFingerprint);
    // With no setup line, an offer defaults to actpass and anything else to active.
    if (!setupSeen) d.setup = type == SdpType::offer ? DtlsSetup::actpass : DtlsSetup::active;
    return d;
}

}  // namespace slate::ice
