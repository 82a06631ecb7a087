/*
 * Turns an H.264 fixture into ready samples and gives a thread-safe record of delivered pictures.
 * fixtureSamples builds one format description from the fixture's first type-7 and type-8 units
 * and shares it across every sample. RecordingFrameSink can be fed from one thread while another
 * reads frames() or count().
 */
#pragma once
// Test helpers for the display layer: samples made from a fixture stream
// (parameter sets taken out, units length-prefixed) and a sink that records
// every picture's size and checksum.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/video/FormatDescription.h"
#include "platform/video/FrameSink.h"
#include "platform/video/SampleBuffer.h"
#include "platform_video/H264Fixtures.h"

namespace slate::test {

struct FixtureSamples {
    std::shared_ptr<const FormatDescription> format;
    std::vector<SampleBuffer> samples;  // one per access unit with picture data
};

inline FixtureSamples fixtureSamples(const H264Fixture& fixture) {
    FixtureSamples out;
    auto format = FormatDescription::createFromH264ParameterSets(firstUnitOfType(fixture, 7),
                                                                 firstUnitOfType(fixture, 8), 4);
    // If no description can be made, the test fails without stopping and gets no samples.
    EXPECT_TRUE(format) << fixture.name;
    if (!format) return out;
    out.format = *format;
    for (const Bytes& au : fixture.accessUnits) {
        Bytes block;
        for (ByteView unit : naiveNalUnits(au)) {
            // The low five bits of the first byte are the H.264 unit type; 6, 7 and 8 are SEI, SPS
            // and PPS, which are left out.
            const int type = unit[0] & 0x1F;
            if (type == 6 || type == 7 || type == 8) continue;
            const auto size = static_cast<std::uint32_t>(unit.size());
            // Big-endian 32-bit length: a 300-byte unit gets 00 00 01 2C.
            block.insert(block.end(), {std::uint8_t(size >> 24), std::uint8_t(size >> 16),
                                       std::uint8_t(size >> 8), std::uint8_t(size)});
            block.insert(block.end(), unit.begin(), unit.end());
        }
        // An access unit holding only SEI or parameter sets gives no sample, so there can be fewer
        // samples than access units.
        if (block.empty()) continue;
        // The size is read before the move empties block.
        const std::size_t size = block.size();
        auto sample = SampleBuffer::createReady(std::move(block), out.format, size);
        EXPECT_TRUE(sample);
        if (sample) out.samples.push_back(std::move(*sample));
    }
    return out;
}

struct RecordedFrame {
    VideoDimensions size;
    std::string checksum;
};

class RecordingFrameSink final : public FrameSink {
public:
    void deliver(VideoFrame frame) override {
        // The checksum is worked out before locking, so the lock covers only the push.
        RecordedFrame record{frame.dimensions(), frameChecksum(frame)};
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(record));
    }
    // Returns a copy, so callers can read it while frames keep arriving.
    std::vector<RecordedFrame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<RecordedFrame> frames_;
};

}  // namespace slate::test
