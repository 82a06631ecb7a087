#pragma once
// ICE candidate lines ("candidate:<foundation> <component> UDP <priority>
// <address> <port> typ <type> [raddr <a> rport <p>]") and priorities.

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
    uint32_t priority = 0;
    std::string host;       // as written; numeric for the candidates we use
    Address address;        // resolved address; invalid when `host` is a name
    std::optional<Address> related;

    std::string line() const;  // with the "candidate:" prefix
};

const char* candidateTypeName(CandidateType type);
uint32_t candidatePriority(CandidateType type, uint16_t localPreference);

// Accepts the line with or without "a=" and "candidate:". Only UDP component 1
// candidates are accepted; others (TCP, RTCP) are refused.
std::optional<Candidate> parseCandidate(std::string_view line);

}  // namespace slate::ice
