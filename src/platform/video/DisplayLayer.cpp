/*
 * Decodes each enqueued sample synchronously under mutex_. The decoder is reopened whenever a
 * sample's parameter sets change, and each completed picture goes to the sink from inside the
 * decode callback. status_ and readyForDisplay_ are atomics, so status() and isReadyForDisplay()
 * take no lock, while the counters, error_ and the decoder stay behind mutex_. A decode failure
 * stays in effect until flush(), and the error handler is copied under the lock but called after
 * the lock is released.
 */
#include "platform/video/DisplayLayer.h"

namespace slate {

// A null sink is replaced by a NullFrameSink, so sink_ is never null. timing_ comes from the
// resolved sink and is null when that sink keeps no log.
DisplayLayer::DisplayLayer(std::shared_ptr<FrameSink> sink, Options options)
    : sink_(sink ? std::move(sink) : std::make_shared<NullFrameSink>()),
      options_(options),
      timing_(sink_->timingLog()) {}

DisplayLayer::~DisplayLayer() = default;

void DisplayLayer::setDecodeErrorHandler(std::function<void(H264DecodeError)> handler) {
    std::lock_guard lock(mutex_);
    onDecodeError_ = std::move(handler);
}

void DisplayLayer::enqueue(const SampleBuffer& sample) {
    std::optional<H264DecodeError> failure;
    std::function<void(H264DecodeError)> report;
    {
        std::lock_guard lock(mutex_);
        if (status_.load() == DisplayLayerStatus::failed) {
            // A refused sample counts only here, not in samplesEnqueued.
            ++stats_.samplesRefused;
            return;
        }
        ++stats_.samplesEnqueued;
        failure = decodeLocked(sample);
        if (failure) {
            ++stats_.decodeErrors;
            error_ = failure;
            status_.store(DisplayLayerStatus::failed);
            // The handler is copied inside the lock and called after the lock is released, so it
            // may call error(), stats() or flush() without deadlocking on the non-recursive mutex.
            report = onDecodeError_;
        } else {
            status_.store(DisplayLayerStatus::rendering);
        }
    }
    if (failure && report) report(*failure);
}

std::optional<H264DecodeError> DisplayLayer::decodeLocked(const SampleBuffer& sample) {
    // A sample described by other parameter sets needs a decoder opened
    // with them; the old decoder's pictures are of no use to it.
    const auto& format = sample.formatDescription();
    if (!decoder_ || !decoder_->format()->hasSameParameterSets(*format)) {
        // The old decoder is freed before opening, so a failed open leaves decoder_ null and the
        // next accepted sample tries again.
        decoder_.reset();
        auto opened = H264Decoder::open(format, {options_.decodeThreads});
        if (!opened) return opened.error();
        decoder_ = std::move(*opened);
    }
    FrameTimingLog* const timing = timing_.get();
    const SampleBuffer::Origin& origin = sample.origin();
    const double decodeStart = timing ? timing->now() : 0;
    auto decoded = decoder_->decode(
        sample.data(),
        [&](VideoFrame frame) {
            ++stats_.framesDecoded;
            readyForDisplay_.store(true);
            // Samples numbered 0 are decoded but left out of the timing log.
            if (timing && origin.number > 0) {
                timing->decoded(
                    {origin.number, origin.payloadBytes, origin.arrival, decodeStart, timing->now(), 0});
            }
            // Delivery runs while mutex_ is held, so the sink must not call this layer's locking
            // methods from deliver().
            sink_->deliver(std::move(frame));
        },
        origin.number);
    if (!decoded) return decoded.error();
    return std::nullopt;
}

void DisplayLayer::flush() {
    std::lock_guard lock(mutex_);
    ++stats_.flushes;
    if (decoder_) decoder_->flush();
    error_.reset();
    // A rendering layer keeps its status; only failed goes back to unknown.
    if (status_.load() == DisplayLayerStatus::failed) status_.store(DisplayLayerStatus::unknown);
}

std::optional<H264DecodeError> DisplayLayer::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

DisplayLayer::Stats DisplayLayer::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

}  // namespace slate
