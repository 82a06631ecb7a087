/*
 * Gives video-path tests a fully controlled H264VideoPath. Work posted to the two manual queues
 * runs only when a test calls drain(), and time moves only on the virtual clock. The path draws
 * into a real DisplayLayer whose sink records frames, and it reports to RecordingEvents, which
 * stores each callback for later checks. outstanding() and generation() read delivery state under
 * the path's delivery lock.
 */
#pragma once
// The rig for the video path: virtual time, hand-drained video and main
// queues, a real display layer with a recording sink, and a receiver
// stand-in that records what the path reports.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/video/DisplayLayer.h"
#include "platform_video/VideoSinkTestSupport.h"
#include "streams/H264VideoPath.h"

namespace slate::streams::test {

class RecordingEvents final : public H264VideoPathEvents {
public:
    void noteLANApplicationActivity() override { ++lanActivity; }
    void setStatus(const std::string& text) override { statuses.push_back(text); }
    void sendKeyframeRequest(std::string_view message) override { keyframeRequests.emplace_back(message); }
    void receivedVideoSample() override { ++samplesBuilt; }
    // Returns no epoch while in the background, so a caller can tell "hidden" apart from "shown
    // under some epoch".
    std::optional<std::uint64_t> foregroundEpoch() override {
        if (!foreground) return std::nullopt;
        return epoch;
    }
    // True only when foreground and e equals the present epoch; an epoch captured before a
    // setForeground call stops matching after it, even if visibility comes back.
    bool isForegroundCurrent(std::uint64_t e) override { return foreground && e == epoch; }
    bool connectionHUDEnabled() override { return hud; }
    void recordHudEvent(double time, std::int64_t bytes, std::int64_t frames) override {
        hudEvents.emplace_back(time, bytes, frames);
    }
    void restartHud(double now) override { hudRestarts.push_back(now); }
    void videoSizeDidChange(VideoDimensions size) override { sizes.push_back(size); }
    // Keeps only the latest closure, so each first sample replaces the previous one; tests call
    // stillCurrent to ask whether that generation is still live.
    void firstVideoSample(std::int64_t generation, std::function<bool()> current) override {
        firstSamples.push_back(generation);
        stillCurrent = std::move(current);
    }

    // Goes to the background (or comes back), raising the epoch as the
    // visibility gate does.
    void setForeground(bool value) {
        foreground = value;
        // Raised on every call, even when value is unchanged, so any earlier epoch stops matching
        // either way.
        ++epoch;
    }

    bool foreground = true;
    std::uint64_t epoch = 1;
    bool hud = false;

    int lanActivity = 0;
    int samplesBuilt = 0;
    std::vector<std::string> statuses;
    std::vector<std::string> keyframeRequests;
    std::vector<std::tuple<double, std::int64_t, std::int64_t>> hudEvents;
    std::vector<double> hudRestarts;
    std::vector<VideoDimensions> sizes;
    std::vector<std::int64_t> firstSamples;
    std::function<bool()> stillCurrent;
};

class VideoPathRig {
public:
    // Members are initialised in declaration order, not the order written here; each initialiser
    // uses members declared above it, so reordering the fields would pass null pointers into
    // DisplayLayer or create().
    VideoPathRig()
        : clock(std::make_shared<VirtualClock>()),
          videoQueue(std::make_shared<ManualQueue>("videoreceiver.video", clock)),
          mainQueue(std::make_shared<ManualQueue>("main", clock)),
          sink(std::make_shared<slate::test::RecordingFrameSink>()),
          layer(std::make_shared<DisplayLayer>(sink)),
          events(std::make_shared<RecordingEvents>()),
          path(H264VideoPath::create(layer, videoQueue, mainQueue, clock, events)) {}

    void drain() {
        // Uses + rather than || so both queues drain on each pass; loops until a pass runs nothing
        // on either, since work on one queue may post to the other.
        while (videoQueue->drain() + mainQueue->drain() > 0) {
        }
    }
    std::size_t outstanding() {
        return path->delivery()->withLock([](VideoDeliveryFields& f) { return f.budget.outstanding(); });
    }
    std::int64_t generation() {
        return path->delivery()->withLock([](VideoDeliveryFields& f) { return f.videoGeneration; });
    }

    std::shared_ptr<VirtualClock> clock;
    std::shared_ptr<ManualQueue> videoQueue;
    std::shared_ptr<ManualQueue> mainQueue;
    std::shared_ptr<slate::test::RecordingFrameSink> sink;
    std::shared_ptr<DisplayLayer> layer;
    std::shared_ptr<RecordingEvents> events;
    std::shared_ptr<H264VideoPath> path;
};

}  // namespace slate::streams::test
