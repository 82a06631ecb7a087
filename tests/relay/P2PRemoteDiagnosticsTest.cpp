// ICE counter reports and candidate summaries of the remote client's
// diagnostics: what validates, how values are rewritten and printed, and
// that a candidate's summary names its kind and scope but never its address.

#include <gtest/gtest.h>

#include "relay/P2PRemoteDiagnostics.h"

namespace slate {
namespace {

using namespace P2PRemoteDiagnostics;

// Builds a map with every name in probeRequiredFields set to "1". This is the base that each case
// below edits in one way.
P2PSignalMessage requiredCounters() {
    P2PSignalMessage out;
    for (auto name : probeRequiredFields) out[std::string(name)] = "1";
    return out;
}

// Each case edits the base map and gives what "overlap" must read after normalizing, or none if
// the map must be refused. Traced: "0007" comes back as "7" and thirteen zeros as "0".
// "1000000000000" passes but "1000000000001" is refused, so 10^12 is the ceiling. Fourteen zeros
// are refused although their value is zero, so the number of digits is limited as well as the
// value.
TEST(P2PProbeStats, CountersValidateOnlyWithEveryRequiredNameKnownNamesAndPlainDigits) {
    struct Case {
        const char* name;
        std::function<void(P2PSignalMessage&)> change;
        std::optional<std::string> overlapAfter;  // none: refused
    };
    const std::vector<Case> cases = {
        {"all required", [](P2PSignalMessage&) {}, "1"},
        {"missing overlap", [](P2PSignalMessage& m) { m.erase("overlap"); }, std::nullopt},
        {"an unknown name", [](P2PSignalMessage& m) { m["bogus"] = "1"; }, std::nullopt},
        {"extended and further names",
         [](P2PSignalMessage& m) {
             // Both names are accepted next to the required ones, so the known names reach beyond
             // probeRequiredFields.
             m["sendErrOther"] = "2";
             m["mappingVaries"] = "3";
         },
         "1"},
        {"leading zeros dropped", [](P2PSignalMessage& m) { m["overlap"] = "0007"; }, "7"},
        {"all zeros", [](P2PSignalMessage& m) { m["overlap"] = "0000000000000"; }, "0"},
        {"the largest value", [](P2PSignalMessage& m) { m["overlap"] = "1000000000000"; }, "1000000000000"},
        {"one more", [](P2PSignalMessage& m) { m["overlap"] = "1000000000001"; }, std::nullopt},
        {"fourteen digits of zero", [](P2PSignalMessage& m) { m["overlap"] = "00000000000000"; },
         std::nullopt},
        {"a sign", [](P2PSignalMessage& m) { m["overlap"] = "+1"; }, std::nullopt},
        {"a space", [](P2PSignalMessage& m) { m["overlap"] = " 1"; }, std::nullopt},
        {"empty", [](P2PSignalMessage& m) { m["overlap"] = ""; }, std::nullopt},
        {"a fraction", [](P2PSignalMessage& m) { m["overlap"] = "1.5"; }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto counters = requiredCounters();
        c.change(counters);
        auto normalized = normalizedProbeStats(counters);
        // ASSERT ends this case before the dereference below when acceptance differs from what was
        // expected.
        ASSERT_EQ(normalized.has_value(), c.overlapAfter.has_value());
        if (normalized) {
            EXPECT_EQ(normalized->at("overlap"), *c.overlapAfter);
            // Normalizing rewrites values only. An accepted map keeps as many entries as went in,
            // extra known names included.
            EXPECT_EQ(normalized->size(), counters.size());
        }
    }
}

// Pairs are written as name=value and joined by single spaces, sorted by name whatever order they
// came in. An empty map gives an empty string, with no stray space.
TEST(P2PProbeStats, SummaryListsNamesInAscendingOrder) {
    EXPECT_EQ(probeSummary({{"verifyFail", "2"}, {"bindTxAttempt", "10"}, {"overlap", "0"}}),
              "bindTxAttempt=10 overlap=0 verifyFail=2");
    EXPECT_EQ(probeSummary({}), "");
}

TEST(P2PCandidateSummary, TellsTypeFamilyAndScopeWithoutTheAddress) {
    struct Case {
        const char* line;
        const char* summary;
    };
    const Case cases[] = {
        {"candidate:1 1 UDP 2122260223 192.168.1.20 51000 typ host", "host IPv4 private"},
        {"candidate:2 1 UDP 1686052607 100.64.3.4 40000 typ srflx raddr 0.0.0.0 rport 0", "srflx IPv4 CGNAT"},
        {"candidate:2 1 UDP 1686052607 100.128.3.4 40000 typ srflx", "srflx IPv4 global"},
        {"candidate:2 1 UDP 1686052607 203.0.113.9 40000 typ srflx", "srflx IPv4 global"},
        {"candidate:3 1 UDP 1 10.0.0.1 1 typ relay", "relay IPv4 private"},
        {"candidate:3 1 UDP 1 172.16.0.1 1 typ prflx", "prflx IPv4 private"},
        {"candidate:3 1 UDP 1 172.32.0.1 1 typ host", "host IPv4 global"},
        {"candidate:3 1 UDP 1 127.0.0.1 1 typ host", "host IPv4 loopback"},
        {"candidate:3 1 UDP 1 169.254.7.7 1 typ host", "host IPv4 linklocal"},
        {"candidate:4 1 UDP 1 fe80::1 5000 typ host", "host IPv6 linklocal"},
        {"candidate:4 1 UDP 1 FD00::1 5000 typ host", "host IPv6 private"},
        {"candidate:4 1 UDP 1 2001:db8::1 5000 typ srflx", "srflx IPv6 global"},
        {"candidate:4 1 UDP 1 ::1 5000 typ host", "host IPv6 loopback"},
        {"candidate:4 1 UDP 1 ::ffff:1 5000 typ host", "host IPv6 unknown"},
        {"candidate:5 1 UDP 1 192.168.1.20 51000", "unknown IPv4 private"},
        {"candidate:5 1 UDP 1 192.168.1.20 51000 typ weird", "unknown IPv4 private"},
        {"candidate:6 1 UDP 1", "unknown IPv4 unknown"},
        {"candidate:7  1   UDP 1  example.local 9 typ host", "host IPv4 unknown"},
        {"candidate:8 1 UDP 1 1.2.3 9 typ host", "host IPv4 unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The whole summary must equal the expected words, so any address text in it would fail
        // the case.
        EXPECT_EQ(candidateSummary(c.line), c.summary);
    }
}

}  // namespace
}  // namespace slate
