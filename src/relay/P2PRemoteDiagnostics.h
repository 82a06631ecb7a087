#pragma once
// The remote client's diagnostic helpers: ICE counter reports (validated,
// filtered and printed in one compact line) and the one-line summary of an
// ICE candidate, which names its type, address family and scope but never
// the address or port, so candidate lines stay out of logs.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "relay/P2PSignalFrame.h"

namespace slate::P2PRemoteDiagnostics {

// Counter names: all 13 must be present in a report.
inline constexpr std::array<std::string_view, 13> probeRequiredFields = {
    "bindTxAttempt", "bindRxRequest",      "bindTxResponse", "bindRxSuccess", "peerRxPreverify",
    "verifyFail",    "unknownTransaction", "roleConflict",   "prflxAdded",    "serverSuccess",
    "sendFailure",   "networkUnreachable", "overlap"};
// Optional; sent to a peer only when it claimed the extended counters.
inline constexpr std::array<std::string_view, 8> extendedProbeFields = {
    "stunSerializeFailure", "stunDirectSendFailure", "stunRelaySendFailure", "sendErrPermission",
    "sendErrNetwork",       "sendErrAddress",        "sendErrWouldBlock",    "sendErrOther"};
// Further optional names.
inline constexpr std::array<std::string_view, 24> optionalProbeFields = {"regularStageStarts",
                                                                         "regularHardDelays",
                                                                         "regularLowPhases",
                                                                         "regularLowAccepted",
                                                                         "regularUnsupported",
                                                                         "regularPoisoned",
                                                                         "directUdpRx",
                                                                         "directUdpRemoteSource",
                                                                         "directUdpUnmatchedSource",
                                                                         "directUdpServerSource",
                                                                         "directUdpStateIgnored",
                                                                         "directUdpStunRecognized",
                                                                         "directUdpStunParseFailed",
                                                                         "directUdpNonStun",
                                                                         "directUdpBindingRequest",
                                                                         "directUdpBindingSuccess",
                                                                         "directUdpBindingError",
                                                                         "elapsedMs",
                                                                         "publicV4CheckAttempt",
                                                                         "publicV4SocketAccepted",
                                                                         "publicV4SocketRejected",
                                                                         "mappingSamples",
                                                                         "mappingStable",
                                                                         "mappingVaries"};

inline constexpr std::uint64_t maxCounterValue = 1'000'000'000'000;
inline constexpr std::size_t maxCounterDigits = 13;

// The report with each value in plain decimal, or none when a required
// name is missing, a name is unknown, or a value is not 1 to 13 ASCII digits
// of at most maxCounterValue.
std::optional<P2PSignalMessage> normalizedProbeStats(const P2PSignalMessage& counters);
// "name=value" pairs in ascending name order, joined by single spaces.
std::string probeSummary(const P2PSignalMessage& counters);
// "<type> <IPv4|IPv6> <scope>" of a candidate line.
std::string candidateSummary(std::string_view candidate);

bool isExtendedProbeField(std::string_view name);

}  // namespace slate::P2PRemoteDiagnostics
