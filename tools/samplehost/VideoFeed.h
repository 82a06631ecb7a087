#pragma once
// A recorded H.264 screen stream played to the receiver: an Annex B file is
// cut into access units, each sent as one host link payload at a fixed
// rate, looping at the end. A key frame request skips ahead to the next
// access unit that holds an IDR picture.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Bytes.h"

namespace samplehost {

struct AccessUnit {
    slate::Bytes bytes;  // the unit's NAL units, each behind 00 00 00 01
    bool idr = false;    // holds a slice of type 5
};

// Cuts an Annex B stream into access units. NAL units are found behind
// three- or four-byte start codes (encoders such as x264 use the short form
// inside an access unit) and rewritten behind four-byte codes, the form the
// host sends. A new access unit starts with a parameter set, SEI or access
// unit delimiter that follows a picture's slices, or with a slice whose
// first_mb_in_slice is 0 that follows a slice. Bytes before the first start
// code and zero bytes in front of a start code are dropped.
std::vector<AccessUnit> cutAccessUnits(slate::ByteView stream);

class VideoFeed {
public:
    using Clock = std::chrono::steady_clock;

    // Reads and cuts `file`; fails when it cannot be read or holds no
    // access unit.
    static std::expected<VideoFeed, std::string> open(const std::filesystem::path& file, double fps);

    // Starts the clock: the first access unit is due at once.
    void start(Clock::time_point now);
    bool started() const { return started_; }
    Clock::time_point nextDue() const { return nextDue_; }
    bool due(Clock::time_point now) const { return started_ && now >= nextDue_; }
    // The access unit to send now; advances the position and the clock. A
    // late caller does not get a burst: the clock restarts from `now`.
    const AccessUnit& take(Clock::time_point now);
    // Moves to the next access unit with an IDR picture, looping; true when
    // the position moved.
    bool skipToKeyframe();

    std::size_t size() const { return units_.size(); }

    // Notes that the access unit just taken, of `bytes`, is handed to the
    // link at `at` (kept only when asked for, with keepSendTimes()).
    void noteSent(std::size_t bytes, Clock::time_point at);
    void keepSendTimes() { keepSendTimes_ = true; }
    // One CSV line per access unit sent: its number (from 1, in sending
    // order), its size and when it was sent, in seconds of the steady
    // clock (CLOCK_MONOTONIC, which the receiver's timing uses too).
    std::expected<void, std::string> writeSendTimes(const std::filesystem::path& file) const;

private:
    VideoFeed(std::vector<AccessUnit> units, Clock::duration interval)
        : units_(std::move(units)), interval_(interval) {}

    std::vector<AccessUnit> units_;
    Clock::duration interval_;
    std::size_t next_ = 0;
    bool started_ = false;
    Clock::time_point nextDue_{};
    struct Send {
        std::size_t bytes;
        Clock::time_point at;
    };
    bool keepSendTimes_ = false;
    std::vector<Send> sends_;
};

}  // namespace samplehost
