// What the other peer of a data-channel connection sends us: its session
// description and trickled candidate lines (through the signaling server,
// so from anyone who reaches it), and the DATA_CHANNEL_OPEN messages on its
// SCTP streams. The first input byte picks the reader; the rest is the
// message. Beyond "no crash":
// - a description that parses writes back to text that parses to the same
//   fields, and reads the same with LF or CRLF line ends;
// - a candidate line that parses writes back to a line that parses to the
//   same candidate;
// - an OPEN message that parses encodes back to one that parses the same.

#include <string>

#include "p2p/ice/Candidate.h"
#include "p2p/ice/Dcep.h"
#include "p2p/ice/IceAgent.h"
#include "p2p/ice/Sdp.h"
#include "support/FuzzInput.h"

using namespace slate;
using namespace slate::ice;

namespace {

bool sameDescription(const SessionDescription& a, const SessionDescription& b) {
    return a.type == b.type && a.iceUfrag == b.iceUfrag && a.icePassword == b.icePassword &&
           a.fingerprint == b.fingerprint && a.setup == b.setup && a.mid == b.mid &&
           a.sctpPort == b.sctpPort && a.maxMessageSize == b.maxMessageSize && a.candidates == b.candidates &&
           a.endOfCandidates == b.endOfCandidates;
}

std::string withLineEnds(std::string_view text, std::string_view end) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        if (c == '\n') {
            if (!out.empty() && out.back() == '\r') out.pop_back();
            out += end;
        } else {
            out += c;
        }
    }
    return out;
}

void readCandidate(std::string_view line) {
    (void)isEndOfCandidates(line);
    auto candidate = parseCandidate(line);
    if (!candidate) return;
    (void)unusableRemoteCandidate(*candidate);
    auto again = parseCandidate(candidate->line());
    SLATE_FUZZ_CHECK(again.has_value());
    SLATE_FUZZ_CHECK(again->type == candidate->type);
    SLATE_FUZZ_CHECK(again->foundation == candidate->foundation);
    SLATE_FUZZ_CHECK(again->priority == candidate->priority);
    SLATE_FUZZ_CHECK(again->component == candidate->component);
    SLATE_FUZZ_CHECK(again->transport == candidate->transport);
    SLATE_FUZZ_CHECK(again->udp() == candidate->udp());
    SLATE_FUZZ_CHECK(again->address.valid() == candidate->address.valid());
    if (candidate->address.valid()) SLATE_FUZZ_CHECK(again->address == candidate->address);
    SLATE_FUZZ_CHECK(again->related.has_value() == candidate->related.has_value());
    if (candidate->related) SLATE_FUZZ_CHECK(*again->related == *candidate->related);
}

void readDescription(std::string_view text, SdpType type) {
    auto description = parseSdp(text, type);
    // Line ends never change the reading: a peer may send LF or CRLF.
    auto crlf = parseSdp(withLineEnds(text, "\r\n"), type);
    auto lf = parseSdp(withLineEnds(text, "\n"), type);
    SLATE_FUZZ_CHECK(crlf.has_value() == description.has_value());
    SLATE_FUZZ_CHECK(lf.has_value() == description.has_value());
    if (!description) {
        SLATE_FUZZ_CHECK(crlf.error() == description.error() && lf.error() == description.error());
        return;
    }
    SLATE_FUZZ_CHECK(sameDescription(*crlf, *description) && sameDescription(*lf, *description));
    SLATE_FUZZ_CHECK(description->fingerprint.size() == 95);
    SLATE_FUZZ_CHECK(description->sctpPort != 0);
    auto again = parseSdp(writeSdp(*description, 1), type);
    SLATE_FUZZ_CHECK(again.has_value());
    SLATE_FUZZ_CHECK(sameDescription(*again, *description));
    for (const auto& line : description->candidates) readCandidate(line);
}

void readOpen(ByteView bytes) {
    auto open = parseDcepOpen(bytes);
    if (!open) return;
    SLATE_FUZZ_CHECK(open->label.size() + open->protocol.size() + 12 <= bytes.size());
    SLATE_FUZZ_CHECK(open->reliability.maxRetransmits < 0 || open->reliability.maxLifetimeMs < 0);
    auto again = parseDcepOpen(encodeDcepOpen(*open));
    SLATE_FUZZ_CHECK(again.has_value());
    SLATE_FUZZ_CHECK(again->label == open->label && again->protocol == open->protocol);
    SLATE_FUZZ_CHECK(again->priority == open->priority);
    SLATE_FUZZ_CHECK(again->reliability.unordered == open->reliability.unordered);
    SLATE_FUZZ_CHECK(again->reliability.maxRetransmits == open->reliability.maxRetransmits);
    SLATE_FUZZ_CHECK(again->reliability.maxLifetimeMs == open->reliability.maxLifetimeMs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::uint8_t mode = input.byte();
    const ByteView rest = input.rest();
    switch (mode % 4) {
        case 0:
            readDescription(fuzz::textOf(rest), SdpType::offer);
            break;
        case 1:
            readDescription(fuzz::textOf(rest), SdpType::answer);
            break;
        case 2:
            readCandidate(fuzz::textOf(rest));
            break;
        default:
            readOpen(rest);
            break;
    }
    return 0;
}
