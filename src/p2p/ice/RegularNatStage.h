#pragma once
// The regular-NAT punch stage of one agent. The agent's STUN servers each
// report one mapped address of its socket; while every sample is one public
// IPv4 address with ports within a spread of 5, the NAT maps the socket
// regularly. Then the first check towards a public IPv4 peer starts a stage
// of 2000 ms: with all sampled ports equal ("easy") checks go out with a low
// time-to-live, so they open our NAT's mapping without reaching the peer's
// NAT (which could answer with a blocking error); with ports that differ
// ("hard") checks are held until the stage ends, so that the peer's checks
// find our mapping first. Pure state: the agent feeds it samples, the
// peer's verification and the clock, and asks it per check.

#include <chrono>
#include <cstdint>

#include "p2p/ice/Address.h"
#include "p2p/ice/IoLoop.h"

namespace slate::ice {

enum class PunchStage : int { none = 0, easy = 1, hard = 2 };

class RegularNatStage {
public:
    static constexpr auto kLength = std::chrono::milliseconds(2000);
    static constexpr uint32_t kMaxSamples = 8;
    static constexpr int kMaxSpread = 5;

    explicit RegularNatStage(bool enabled) : enabled_(enabled) {}

    bool enabled() const { return enabled_; }
    // One mapped address of the agent's socket, as one STUN server entry saw
    // it. Does nothing while the switch is off.
    void sample(const Address& mapped);
    // A verified request or success response came from the peer: the stage
    // has done its work.
    void peerVerified() { peerVerified_ = true; }

    // Whether the NAT counts as regular so far (at least two samples, one
    // address, spread at most 5).
    bool regular() const { return enabled_ && !irregular_ && count_ >= 2; }
    bool irregular() const { return irregular_; }
    uint32_t sampleCount() const { return count_; }

    // The stage for one outgoing message. `qualifyingCheck` says that the
    // message is a connectivity check request towards a public IPv4 peer,
    // sent directly, while the agent is neither connected nor completed.
    // The first qualifying call starts the stage (`started` reports it).
    PunchStage stageFor(bool qualifyingCheck, SteadyTime now, bool* started = nullptr);
    // When a held (hard) check may go out.
    SteadyTime stageEnd() const { return stageStart_ + kLength; }
    bool stageStarted() const { return stageStarted_; }

private:
    bool enabled_;
    uint32_t count_ = 0;
    uint32_t firstAddress_ = 0;  // network byte order
    uint16_t lowestPort_ = 0;
    uint16_t highestPort_ = 0;
    bool irregular_ = false;
    bool peerVerified_ = false;
    bool stageStarted_ = false;
    SteadyTime stageStart_{};
};

// The shared public IPv4 test for an address of either family: false for
// IPv6 and for every private, shared, loopback, link-local, documentation,
// benchmarking, relay-anycast and multicast/reserved IPv4 range.
bool isPublicIPv4(const Address& address);

}  // namespace slate::ice
