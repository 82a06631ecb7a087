#pragma once
// One compressed picture ready for the display layer: the sample's bytes
// (each NAL unit behind a big-endian size prefix of the description's
// length) and the format description they refer to. Samples carry no
// timing; a sample marked for immediate display is shown as soon as it is
// decoded. Move-only: the bytes are owned by exactly one holder.

#include <cstddef>
#include <memory>

#include "platform/Bytes.h"
#include "platform/Result.h"
#include "platform/video/FormatDescription.h"

namespace slate {

enum class SampleBufferError {
    emptySample,    // no bytes
    sizeMismatch,   // the stated sample size differs from the block's size
    missingFormat,  // no format description
};

class SampleBuffer {
public:
    // Takes the block of sample data and its description. `sampleSize` is
    // the size the caller computed; it must equal the block's size.
    static Result<SampleBuffer, SampleBufferError> createReady(
        Bytes block, std::shared_ptr<const FormatDescription> format, std::size_t sampleSize);

    SampleBuffer(SampleBuffer&&) noexcept = default;
    SampleBuffer& operator=(SampleBuffer&&) noexcept = default;
    SampleBuffer(const SampleBuffer&) = delete;
    SampleBuffer& operator=(const SampleBuffer&) = delete;

    ByteView data() const { return data_; }
    std::size_t size() const { return data_.size(); }
    const std::shared_ptr<const FormatDescription>& formatDescription() const { return format_; }

    bool displayImmediately() const { return displayImmediately_; }
    void setDisplayImmediately(bool value) { displayImmediately_ = value; }

private:
    SampleBuffer(Bytes data, std::shared_ptr<const FormatDescription> format)
        : data_(std::move(data)), format_(std::move(format)) {}

    Bytes data_;
    std::shared_ptr<const FormatDescription> format_;
    bool displayImmediately_ = false;
};

}  // namespace slate
