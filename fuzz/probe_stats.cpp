// ICE counter reports and candidate lines as a peer sends them: the report
// is a signalling message read as JSON, validated and printed; the candidate
// line is summarised. A valid report normalises to itself, and a summary is
// always three known words, so no address from the line reaches a log.

#include <set>
#include <string>

#include "relay/P2PRemoteDiagnostics.h"
#include "relay/P2PSignalFrame.h"
#include "support/FuzzInput.h"

using namespace slate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const bool asCandidate = input.byte() & 1;
    const ByteView rest = input.rest();

    if (asCandidate) {
        const std::string summary = P2PRemoteDiagnostics::candidateSummary(toString(rest));
        static const std::set<std::string> types = {"host", "srflx", "prflx", "relay", "unknown"};
        static const std::set<std::string> scopes = {"private",   "loopback", "CGNAT",
                                                     "linklocal", "global",   "unknown"};
        const auto first = summary.find(' ');
        const auto second = summary.find(' ', first + 1);
        SLATE_FUZZ_CHECK(first != std::string::npos && second != std::string::npos);
        SLATE_FUZZ_CHECK(types.contains(summary.substr(0, first)));
        const std::string family = summary.substr(first + 1, second - first - 1);
        SLATE_FUZZ_CHECK(family == "IPv4" || family == "IPv6");
        SLATE_FUZZ_CHECK(scopes.contains(summary.substr(second + 1)));
        return 0;
    }

    auto message = P2PSignalFrame::parseMessage(rest, RelayRole::mac);
    if (!message) return 0;
    for (const char* key : {"kind", "v", "role", "sender", "receiver"}) message->erase(key);
    auto normalized = P2PRemoteDiagnostics::normalizedProbeStats(*message);
    if (!normalized) return 0;
    SLATE_FUZZ_CHECK(normalized->size() == message->size());
    auto again = P2PRemoteDiagnostics::normalizedProbeStats(*normalized);
    SLATE_FUZZ_CHECK(again && *again == *normalized);
    const std::string summary = P2PRemoteDiagnostics::probeSummary(*normalized);
    SLATE_FUZZ_CHECK(summary.find('\n') == std::string::npos);
    return 0;
}
