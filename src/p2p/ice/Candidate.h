#pragma once
// ICE candidate lines ("candidate:<foundation> <component> <transport>
// <priority> <address> <port> typ <type> [raddr <a> rport <p>] ...") and
// priorities.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/ice/Address.h"

namespace slate::ice {

enum class CandidateType { host, srflx, prflx, relay };

struct Candidate {
    CandidateType type = CandidateType::host;
    std::string foundation = "1";
    unsigned component = 1;
    std::string transport = "UDP";  // as written ("UDP", "udp", "TCP", ...)
    uint32_t priority = 0;
    std::string host;       // as written; numeric for the candidates we use
    Address address;        // resolved address; invalid when `host` is a name
    std::optional<Address> related;

    std::string line() const;  // with the "candidate:" prefix
    bool udp() const;          // the transport is UDP, in any letter case
};

const char* candidateTypeName(CandidateType type);
uint32_t candidatePriority(CandidateType type, uint16_t localPreference);

// Accepts the line with or without "a=" and "candidate:". Every well-formed
// line is read, whatever its transport, component or address; whether the
// agent can use it is the agent's decision (IceAgent::addRemoteCandidate).
// None for a line that is not well formed: fewer than eight fields, a
// component, priority or port that is not a number in its range, no "typ",
// or a candidate type other than host, srflx, prflx and relay.
std::optional<Candidate> parseCandidate(std::string_view line);

// Whether the line is a trickled end-of-candidates indication
// ("a=end-of-candidates", with or without "a=").
bool isEndOfCandidates(std::string_view line);

}  // namespace slate::ice
