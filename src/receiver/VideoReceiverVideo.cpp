// The video path's view of the receiver: what it reports (status, size,
// first sample, session confirmation) and what it asks (key frames, the
// visibility gate). Held by the path weakly, so queued video work outlives
// neither the receiver nor its screen.

#include <string>

#include "receiver/DisplayLayerFirstFrame.h"
#include "receiver/VideoReceiver.h"
#include "streams/H264VideoPath.h"

namespace slate {
namespace {

// Polls of the display layer (0.1 s apart) before the first-frame report
// gives up on this video generation.
constexpr int kFirstFrameReportAttempts = 20;

}  // namespace

class VideoReceiver::VideoPathEvents final : public streams::H264VideoPathEvents {
public:
    explicit VideoPathEvents(std::weak_ptr<VideoReceiver> receiver) : receiver_(std::move(receiver)) {}

    void noteLANApplicationActivity() override {
        if (auto self = receiver_.lock()) self->noteLANApplicationActivity(true);
    }
    void setStatus(const std::string& text) override {
        if (auto self = receiver_.lock()) self->setStatus(text);
    }
    void sendKeyframeRequest(std::string_view message) override {
        auto self = receiver_.lock();
        if (!self) return;
        auto object = nlohmann::json::parse(message, nullptr, false);
        if (object.is_object()) self->sendControl(object);
    }
    void receivedVideoSample() override {
        auto self = receiver_.lock();
        if (!self) return;
        if (auto host = self->activeManagedHostID()) self->hostRecovery_.receivedVideo(*host);
    }
    std::optional<std::uint64_t> foregroundEpoch() override {
        auto self = receiver_.lock();
        if (!self || self->backgrounded_) return std::nullopt;
        const auto token = self->visibility_.token();
        if (!token.foreground) return std::nullopt;
        return token.epoch;
    }
    bool isForegroundCurrent(std::uint64_t epoch) override {
        auto self = receiver_.lock();
        return self && self->visibility_.isCurrent(ForegroundVisibilityGate::Token{epoch, true}, true);
    }
    // With the video lock held (the path takes it around these calls).
    bool connectionHUDEnabled() override {
        auto self = receiver_.lock();
        return self && self->connectionHUDEnabled_.load();
    }
    void recordHudEvent(double time, std::int64_t bytes, std::int64_t frames) override {
        auto self = receiver_.lock();
        // The switch may have gone off since the path's unlocked check.
        if (self && self->connectionHUDEnabled_.load())
            self->connectionHUDWindow_.record(time, bytes, frames);
    }
    void restartHud(double now) override {
        if (auto self = receiver_.lock()) self->connectionHUDWindow_.restart(now);
    }

    void videoSizeDidChange(VideoDimensions size) override {
        auto self = receiver_.lock();
        if (!self) return;
        if (auto target = self->delegate()) target->videoSizeDidChange(*self, size);
    }
    void firstVideoSample(std::int64_t generation, std::function<bool()> stillCurrent) override {
        auto self = receiver_.lock();
        if (!self) return;
        self->markCoworkFrameReady(generation);
        auto screen = self->callbacks();
        if (screen->onFirstVideoSample) screen->onFirstVideoSample();
        // The report watches the layer until it really shows the picture,
        // while this video generation stays current.
        if (auto& report = self->services_.firstFrameAnalytics) {
            report->observe(self->firstFrameLayer_, kFirstFrameReportAttempts, std::move(stillCurrent));
        }
    }

private:
    const std::weak_ptr<VideoReceiver> receiver_;
};

void VideoReceiver::createVideoPath() {
    firstFrameLayer_ = std::make_shared<DisplayLayerFirstFrame>(services_.displayLayer, services_.videoViewShown);
    videoEvents_ = std::make_shared<VideoPathEvents>(weak_from_this());
    videoPath_ = streams::H264VideoPath::create(services_.displayLayer, videoQueue_, mainQueue_, clock_,
                                                videoEvents_, queue_);
}

}  // namespace slate
