#pragma once
// The H.264 picture path from host payload to display layer. Each payload is
// one Annex B access unit: it is split into NAL units, its parameter sets
// kept (and a format description built from them), and its picture units
// admitted by the burst budget, re-framed as one length-prefixed sample and
// handed to the video queue, which feeds the display layer. The path waits
// for an IDR picture after every reset and after every refused frame, and
// asks the host for one ("kf", at most once a second). The first sample
// shown in each video generation is reported once.
//
// Threads: handleAnnexB, resetVideoDelivery, requestVideoSync and the other
// operations run on the receiver queue (the caller's); display jobs run on
// the video queue; size and first-sample reports on the main queue. Jobs
// hold the path weakly and carry the generation they were made for.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/video/DisplayLayer.h"
#include "platform/video/FormatDescription.h"
#include "streams/H264ParameterSets.h"
#include "streams/VideoDeliveryState.h"
#include "streams/VideoKeyframeRequestLimiter.h"

namespace slate::streams {

// What the path needs from the receiver that owns it.
class H264VideoPathEvents {
public:
    virtual ~H264VideoPathEvents() = default;

    // Receiver queue.
    // The host is streaming video (confirms the LAN session).
    virtual void noteLANApplicationActivity() = 0;
    virtual void setStatus(const std::string& text) = 0;
    // Send {"type":"kf"} on the current route.
    virtual void sendKeyframeRequest(std::string_view message) = 0;
    // A sample was built for the display layer (managed-host recovery).
    virtual void receivedVideoSample() = 0;
    // The visibility gate's epoch while the application is in the
    // foreground; none in the background.
    virtual std::optional<std::uint64_t> foregroundEpoch() = 0;

    // Any queue; never called with the video lock held.
    // True while the gate is in the foreground with the same epoch.
    virtual bool isForegroundCurrent(std::uint64_t epoch) = 0;

    // Receiver and video queues, with the video lock held: touch only the
    // HUD's rate window here.
    virtual bool connectionHUDEnabled() = 0;
    virtual void recordHudEvent(double time, std::int64_t bytes, std::int64_t frames) = 0;
    virtual void restartHud(double now) = 0;

    // Main queue.
    virtual void videoSizeDidChange(VideoDimensions size) = 0;
    // The first sample of `generation` was shown and both the generation
    // and the foreground period are still current. `stillCurrent` stays
    // true while that remains so and delivery is not paused (for polling
    // the layer until its picture is up).
    virtual void firstVideoSample(std::int64_t generation, std::function<bool()> stillCurrent) = 0;
};

class H264VideoPath : public std::enable_shared_from_this<H264VideoPath> {
public:
    // `events` is held weakly: once the receiver is gone, queued work
    // returns its tickets and does nothing else.
    // With `receiverQueue` (the queue the path's operations run on), a
    // sample the display layer fails to decode asks the host for a key
    // frame there, within the same one-per-second limit: the layer drops
    // its reference pictures on the flush before the next sample, so only
    // an IDR picture repairs the picture.
    static std::shared_ptr<H264VideoPath> create(std::shared_ptr<DisplayLayer> displayLayer,
                                                 std::shared_ptr<DispatchQueue> videoQueue,
                                                 std::shared_ptr<DispatchQueue> mainQueue,
                                                 std::shared_ptr<Clock> clock,
                                                 std::weak_ptr<H264VideoPathEvents> events,
                                                 std::shared_ptr<DispatchQueue> receiverQueue = nullptr);

    // One host payload that is an access unit. Payloads are numbered from 1
    // in the order they arrive; a sample built from one carries its number.
    void handleAnnexB(ByteView payload);
    // Starts a new video generation: queued frames are not shown, the path
    // waits for an IDR picture and the layer is flushed. Parameter sets,
    // description, size and budget stay.
    void resetVideoDelivery();
    // Asks the host for a key frame unless one was asked for within the
    // last second.
    void requestVideoSync();
    // Lets the next requestVideoSync() through (the foreground ping was
    // answered and the picture must come back at once).
    void resetKeyframeRequestLimit() { keyframeRequests_.reset(); }
    // Drops the parameter sets and the description (a new host link).
    void clearParameterSets() { parameterSets_.clear(); }

    VideoDimensions videoSize() const { return parameterSets_.videoSize(); }
    const std::shared_ptr<const FormatDescription>& formatDescription() const {
        return parameterSets_.formatDescription();
    }
    bool awaitingIDR() const { return awaitingIDR_; }
    // Frames refused by the budget; wraps. Any thread.
    std::uint64_t videoQueueDrops() const { return videoQueueDrops_.load(std::memory_order_relaxed); }
    const std::shared_ptr<VideoDeliveryState>& delivery() const { return delivery_; }
    const std::shared_ptr<DisplayLayer>& displayLayer() const { return displayLayer_; }

private:
    H264VideoPath(std::shared_ptr<DisplayLayer> displayLayer, std::shared_ptr<DispatchQueue> videoQueue,
                  std::shared_ptr<DispatchQueue> mainQueue, std::shared_ptr<Clock> clock,
                  std::weak_ptr<H264VideoPathEvents> events);

    void buildFormatDescription();
    void enqueueFrame(std::span<const ByteView> units, const SampleBuffer::Origin& origin);
    void queueFlush();

    struct DisplayJob;
    static void display(const DisplayJob& job);
    void reportFirstSample(std::int64_t generation, std::uint64_t epoch);

    const std::shared_ptr<DisplayLayer> displayLayer_;
    const std::shared_ptr<DispatchQueue> videoQueue_;
    const std::shared_ptr<DispatchQueue> mainQueue_;
    const std::shared_ptr<Clock> clock_;
    const std::weak_ptr<H264VideoPathEvents> events_;
    const std::shared_ptr<VideoDeliveryState> delivery_;

    // Receiver queue only.
    H264ParameterSets parameterSets_;
    VideoKeyframeRequestLimiter keyframeRequests_;
    bool awaitingIDR_ = true;
    std::atomic<std::uint64_t> videoQueueDrops_ = 0;  // written on the receiver queue only
    std::uint64_t payloadsHandled_ = 0;  // numbers the samples for the frame timing log
    std::vector<ByteView> units_;        // scratch, views into the payload being handled
    std::vector<ByteView> frameUnits_;   // scratch, likewise
};

}  // namespace slate::streams
