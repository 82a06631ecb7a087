// Raw H.264 as the host sends it, through the receiver's whole video path:
// Annex B split, parameter sets kept and described, pictures admitted and
// re-framed as samples, and each sample decoded by the display layer (the
// real decoder) into a sink that checks every picture. The input is a
// sequence of access units, each behind a two-byte length, with the clock
// stepped between them.

#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/video/DisplayLayer.h"
#include "platform/video/FrameSink.h"
#include "streams/H264VideoPath.h"
#include "support/FuzzInput.h"

using namespace slate;
using namespace slate::streams;

namespace {

class CheckingSink final : public FrameSink {
public:
    void deliver(VideoFrame frame) override {
        SLATE_FUZZ_CHECK(frame.dimensions().width > 0 && frame.dimensions().height > 0);
        ++frames;
    }
    std::size_t frames = 0;
};

class Events final : public H264VideoPathEvents {
public:
    void noteLANApplicationActivity() override {}
    void setStatus(const std::string&) override {}
    void sendKeyframeRequest(std::string_view) override {}
    void receivedVideoSample() override {}
    std::optional<std::uint64_t> foregroundEpoch() override { return 1; }
    bool isForegroundCurrent(std::uint64_t epoch) override { return epoch == 1; }
    bool connectionHUDEnabled() override { return true; }
    void recordHudEvent(double, std::int64_t, std::int64_t) override {}
    void restartHud(double) override {}
    void videoSizeDidChange(VideoDimensions size) override {
        SLATE_FUZZ_CHECK(size.width > 0 && size.height > 0);
    }
    void firstVideoSample(std::int64_t, std::function<bool()> stillCurrent) override { (void)stillCurrent(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    auto clock = std::make_shared<VirtualClock>();
    auto receiverQueue = std::make_shared<ManualQueue>("receiver", clock);
    auto videoQueue = std::make_shared<ManualQueue>("video", clock);
    auto mainQueue = std::make_shared<ManualQueue>("main", clock);
    auto sink = std::make_shared<CheckingSink>();
    auto layer = std::make_shared<DisplayLayer>(sink, DisplayLayer::Options{.decodeThreads = 1});
    auto events = std::make_shared<Events>();
    auto path = H264VideoPath::create(layer, videoQueue, mainQueue, clock, events, receiverQueue);

    while (!input.empty()) {
        const std::uint8_t step = input.byte();
        const std::size_t length = (std::size_t(input.byte()) << 8) | input.byte();
        const ByteView unit = input.take(length);
        if (step == 0xFE) path->resetVideoDelivery();
        path->handleAnnexB(unit);
        clock->advance((step & 0x0F) / 30.0);
        receiverQueue->drain();
        videoQueue->drain();
        mainQueue->drain();
    }
    const auto stats = layer->stats();
    SLATE_FUZZ_CHECK(sink->frames == stats.framesDecoded);
    return 0;
}
