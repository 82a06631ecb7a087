#pragma once
// Hands each picture to two sinks: the first gets a second reference to the
// same pixels, the second the picture itself (for example a window and the
// recorder that counts, checksums and dumps what was shown).

#include <memory>

#include "platform/video/FrameSink.h"

namespace slate {

class TeeFrameSink final : public FrameSink {
public:
    TeeFrameSink(std::shared_ptr<FrameSink> first, std::shared_ptr<FrameSink> second)
        : first_(std::move(first)), second_(std::move(second)) {}

    void deliver(VideoFrame frame) override {
        VideoFrame copy = frame.ref();
        // A failed reference leaves an empty frame; the first sink skips it.
        if (!copy.empty()) first_->deliver(std::move(copy));
        second_->deliver(std::move(frame));
    }

    std::shared_ptr<FrameTimingLog> timingLog() const override {
        auto log = first_->timingLog();
        return log ? log : second_->timingLog();
    }

private:
    const std::shared_ptr<FrameSink> first_;
    const std::shared_ptr<FrameSink> second_;
};

}  // namespace slate
