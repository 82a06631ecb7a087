#pragma once
// Where the display layer hands decoded pictures: a window, a headless
// recorder, or nothing.

#include <memory>

#include "platform/video/FrameTimingLog.h"
#include "platform/video/VideoFrame.h"

namespace slate {

class FrameSink {
public:
    virtual ~FrameSink() = default;
    // Called on the decoding thread with each decoded picture, in display
    // order. Must not block for long: the next sample waits behind it.
    virtual void deliver(VideoFrame frame) = 0;
    // The log this sink notes presentations in, if any; the display layer
    // feeding the sink adds arrival and decode times to it. Fixed for the
    // sink's life.
    virtual std::shared_ptr<FrameTimingLog> timingLog() const { return nullptr; }
};

class NullFrameSink final : public FrameSink {
public:
    void deliver(VideoFrame) override {}
};

}  // namespace slate
