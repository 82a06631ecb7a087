#pragma once
// Predicted public ports of a host behind a regular NAT. The record watches
// the server-reflexive candidates the host signals to one direct attempt;
// when they share one public IPv4 address and their ports lie within 5 of
// each other, it predicts up to 20 further server-reflexive candidates for
// the ports in and around that range. The direct peer adds them to its own
// ICE agent only; they are never signalled.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace slate {

class P2PAdaptiveCandidateExpansion {
public:
    struct Sample {
        std::string address;  // dotted decimal
        std::int64_t port = 0;
        std::uint32_t priority = 0;
        std::string mid;
    };
    struct Candidate {
        std::string candidate;
        std::string mid;
    };

    static constexpr std::size_t maxSamples = 4;
    static constexpr std::size_t maxPredicted = 20;
    static constexpr std::uint32_t priorityCap = 1600000001;

    // A remote candidate line the peer's agent accepted; returns the
    // predicted candidates of a decision taken now, else nothing.
    std::vector<Candidate> observe(std::string_view candidate, std::string_view mid);

    // The sample of a public IPv4 UDP server-reflexive candidate of
    // component 1, or none.
    static std::optional<Sample> parse(std::string_view candidate, std::string_view mid);
    static bool isGlobalIPv4(const std::array<std::uint8_t, 4>& bytes);

    const std::vector<Sample>& samples() const { return samples_; }
    bool used() const { return used_; }
    const std::optional<std::string>& lastDecision() const { return lastDecision_; }

private:
    std::vector<Sample> samples_;
    bool used_ = false;
    std::optional<std::string> lastDecision_;
};

// Splits at spaces, dropping empty pieces.
std::vector<std::string_view> candidatePieces(std::string_view line);

}  // namespace slate
