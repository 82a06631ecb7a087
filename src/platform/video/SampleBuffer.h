#pragma once
// One compressed picture ready for the display layer: the sample's bytes
// (each NAL unit behind a big-endian size prefix of the description's
// length) and the format description they refer to. Samples carry no
// presentation time; a sample marked for immediate display is shown as soon
// as it is decoded. The sender may number the sample and note when its
// access unit arrived, for the frame timing log. Move-only: the bytes are owned by exactly one holder.

#include <cstddef>
#include <cstdint>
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

    // The access unit this sample came from: its number (from 1; 0 when
    // unnumbered), its size and the uptime its last byte arrived.
    struct Origin {
        std::uint64_t number = 0;
        std::size_t payloadBytes = 0;
        double arrival = 0;
    };
    const Origin& origin() const { return origin_; }
    void setOrigin(const Origin& origin) { origin_ = origin; }

private:
    SampleBuffer(Bytes data, std::shared_ptr<const FormatDescription> format)
        : data_(std::move(data)), format_(std::move(format)) {}

    Bytes data_;
    std::shared_ptr<const FormatDescription> format_;
    bool displayImmediately_ = false;
    Origin origin_;
};

}  // namespace slate
