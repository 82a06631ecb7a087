#pragma once
// Where the display layer hands decoded pictures: a window, a headless
// recorder, or nothing.

#include "platform/video/VideoFrame.h"

namespace slate {

class FrameSink {
public:
    virtual ~FrameSink() = default;
    // Called on the decoding thread with each decoded picture, in display
    // order. Must not block for long: the next sample waits behind it.
    virtual void deliver(VideoFrame frame) = 0;
};

class NullFrameSink final : public FrameSink {
public:
    void deliver(VideoFrame) override {}
};

}  // namespace slate
