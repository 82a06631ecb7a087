/*
 * Counts the pictures delivered without a window, keeps the first picture's checksum and the last
 * picture, and writes PNGs at the configured interval. deliver() runs on the decoding thread while
 * the getters may run on others. One mutex guards the counters and the stored picture, while PNG
 * encoding and the first checksum run outside it. The presentation is noted in the timing log at
 * the moment of hand-off.
 */
#include "platform/video/HeadlessFrameSink.h"

#include <cstdio>

#include "platform/video/PngWriter.h"

namespace slate {

HeadlessFrameSink::HeadlessFrameSink(Options options) : options_(std::move(options)) {}

void HeadlessFrameSink::deliver(VideoFrame frame) {
    // Noted before anything else, so the logged presentation time leaves out the checksum and PNG
    // work.
    if (options_.timing) options_.timing->presented(frame.sampleNumber());
    std::uint64_t number;
    {
        std::lock_guard lock(mutex_);
        // The number is taken under the lock and then used unlocked, so each delivery keeps its
        // own 1-based index.
        number = ++frames_;
    }
    // The first picture's checksum is taken once, outside the lock.
    if (number == 1) {
        std::string checksum = frameChecksum(frame);
        std::lock_guard lock(mutex_);
        firstChecksum_ = std::move(checksum);
    }
    // A pngEvery of 0 or an empty directory turns dumping off. With pngEvery 30 and pngFirst set,
    // pictures 1, 30, 60 and so on are written.
    const bool dump = options_.pngEvery > 0 && !options_.pngDirectory.empty() &&
                      (number % options_.pngEvery == 0 || (options_.pngFirst && number == 1));
    if (dump) {
        char name[40];
        // Padded to eight digits, so file names sort in delivery order.
        std::snprintf(name, sizeof name, "frame-%08llu.png", static_cast<unsigned long long>(number));
        const bool ok = writePng(frame, options_.pngDirectory / name).has_value();
        std::lock_guard lock(mutex_);
        // A failed write is only counted, so delivery carries on.
        ++(ok ? written_ : failures_);
    }
    std::lock_guard lock(mutex_);
    // Moved in last, replacing the previously stored picture.
    last_ = std::move(frame);
}

std::uint64_t HeadlessFrameSink::frameCount() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

VideoDimensions HeadlessFrameSink::lastSize() const {
    std::lock_guard lock(mutex_);
    return last_ ? last_->dimensions() : VideoDimensions{};
}

std::string HeadlessFrameSink::lastChecksum() const {
    std::lock_guard lock(mutex_);
    // Computed under the lock on each call, because deliver may replace last_ at any time.
    return last_ ? frameChecksum(*last_) : std::string();
}

std::string HeadlessFrameSink::firstChecksum() const {
    std::lock_guard lock(mutex_);
    return firstChecksum_;
}

std::uint64_t HeadlessFrameSink::picturesWritten() const {
    std::lock_guard lock(mutex_);
    return written_;
}

std::uint64_t HeadlessFrameSink::pictureFailures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

}  // namespace slate
