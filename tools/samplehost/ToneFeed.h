#pragma once
// A sine tone played to the receiver as "LAV1" speaker packets: 24000
// samples per second, 16-bit, a quarter of full scale, 480 samples (20 ms)
// per packet, paced by the wall clock. A late caller gets the packets it
// missed, up to a quarter of a second; anything older is skipped.

#include <chrono>

#include "platform/Bytes.h"

namespace samplehost {

class ToneFeed {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kSampleRate = 24000;
    static constexpr int kPacketSamples = 480;
    static constexpr double kLevel = 0.25;

    explicit ToneFeed(double hz) : hz_(hz) {}

    // Starts (or keeps) playing; the first packet is due at once.
    void start(Clock::time_point now);
    void stop() { playing_ = false; }
    bool playing() const { return playing_; }
    bool due(Clock::time_point now) const { return playing_ && now >= nextDue_; }
    Clock::time_point nextDue() const { return nextDue_; }
    // The next packet; advances the phase and the clock.
    slate::Bytes take(Clock::time_point now);

private:
    double hz_;
    bool playing_ = false;
    double phase_ = 0;  // radians
    Clock::time_point nextDue_{};
};

}  // namespace samplehost
