#pragma once
// Shows H.264 samples: each enqueued sample is decoded at once, on the
// enqueuing thread, and every picture it completes goes to the frame sink.
// Samples carry no timing, so a picture is shown as soon as it is decoded.
//
// Status: unknown until a sample was accepted, then rendering; failed once
// the decoder refused a sample or its parameter sets. A failed layer refuses
// further samples until flush(), which also drops the decoder's reference
// pictures (the next sample should start with an IDR picture). Decoding on
// the caller's thread keeps the backlog where the caller can bound it: the
// caller admits samples, so nothing piles up inside the layer.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/video/FrameSink.h"
#include "platform/video/H264Decoder.h"
#include "platform/video/SampleBuffer.h"

namespace slate {

enum class DisplayLayerStatus { unknown, rendering, failed };

struct DisplayLayerOptions {
    int decodeThreads = 0;  // slice threads; 0 lets libavcodec choose
};

class DisplayLayer {
public:
    using Options = DisplayLayerOptions;
    struct Stats {
        std::uint64_t samplesEnqueued = 0;
        std::uint64_t samplesRefused = 0;  // enqueued while failed
        std::uint64_t framesDecoded = 0;
        std::uint64_t flushes = 0;
        std::uint64_t decodeErrors = 0;
    };

    // The sink receives pictures on whichever thread enqueues.
    explicit DisplayLayer(std::shared_ptr<FrameSink> sink, Options options = {});
    ~DisplayLayer();
    DisplayLayer(const DisplayLayer&) = delete;
    DisplayLayer& operator=(const DisplayLayer&) = delete;

    // enqueue and flush are meant for one thread (the video queue); they
    // are serialised anyway.
    void enqueue(const SampleBuffer& sample);
    void flush();

    // Any thread.
    DisplayLayerStatus status() const { return status_.load(); }
    std::optional<H264DecodeError> error() const;
    // True once a picture has been handed to the sink; a flush keeps the
    // picture on screen, so it stays true.
    bool isReadyForDisplay() const { return readyForDisplay_.load(); }
    Stats stats() const;

    // Called on the enqueuing thread, without the layer's lock, each time a
    // sample fails to decode, so the owner can ask the sender for a key
    // frame. Set before the first enqueue.
    void setDecodeErrorHandler(std::function<void(H264DecodeError)> handler);

private:
    std::optional<H264DecodeError> decodeLocked(const SampleBuffer& sample);  // requires mutex_

    const std::shared_ptr<FrameSink> sink_;
    const Options options_;
    // The sink's timing log, if it keeps one: the layer adds each picture's
    // arrival and decode times, the sink its presentation.
    const std::shared_ptr<FrameTimingLog> timing_;
    std::function<void(H264DecodeError)> onDecodeError_;

    mutable std::mutex mutex_;
    std::unique_ptr<H264Decoder> decoder_;  // guarded by mutex_
    std::optional<H264DecodeError> error_;  // guarded by mutex_
    Stats stats_;                           // guarded by mutex_
    std::atomic<DisplayLayerStatus> status_{DisplayLayerStatus::unknown};
    std::atomic<bool> readyForDisplay_{false};
};

}  // namespace slate
