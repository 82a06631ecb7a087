/*
 * Produces the tone one packet at a time. The phase is kept between packets so the sine runs on
 * without a jump, and a due time is kept that start sets and each take advances.
 */
#include "ToneFeed.h"

#include <cmath>
#include <numbers>

namespace samplehost {

namespace {

// 1,000,000 × 480 / 24000 = 20000 µs, so one packet is due every 20 ms.
constexpr auto kPacketDuration =
    std::chrono::microseconds(1'000'000 * ToneFeed::kPacketSamples / ToneFeed::kSampleRate);
constexpr auto kLateLimit = std::chrono::milliseconds(250);

}  // namespace

void ToneFeed::start(Clock::time_point now) {
    if (playing_) return;
    playing_ = true;
    nextDue_ = now;
}

slate::Bytes ToneFeed::take(Clock::time_point now) {
    // Each packet is the "LAV1" tag and a byte of 1, followed by 480 samples of two bytes each.
    slate::Bytes packet = {'L', 'A', 'V', '1', 1};
    packet.reserve(5 + 2 * kPacketSamples);
    const double step = 2 * std::numbers::pi * hz_ / kSampleRate;
    for (int i = 0; i < kPacketSamples; ++i) {
        // At a level of 0.25 the peak is about ±8192.
        const auto sample = static_cast<std::int16_t>(std::lround(kLevel * 32767 * std::sin(phase_)));
        phase_ = std::fmod(phase_ + step, 2 * std::numbers::pi);
        // Each sample is written little-endian, low byte first.
        packet.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) & 0xFF));
        packet.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8));
    }
    nextDue_ += kPacketDuration;
    // Up to 250 ms late, the caller catches up packet by packet. Further behind, the schedule
    // restarts at now; for example, a call made 1 s late resets it after one packet.
    if (now - nextDue_ > kLateLimit) nextDue_ = now;
    return packet;
}

}  // namespace samplehost
