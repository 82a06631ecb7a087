#pragma once
// A frame sink without a window: counts pictures, keeps the last one for
// its size and checksum, and can write every Nth picture as a PNG file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/video/FrameSink.h"
#include "platform/video/FrameTimingLog.h"

namespace slate {

struct HeadlessFrameSinkOptions {
    // With a folder and pngEvery > 0, pictures N, 2N, … are written there
    // as "frame-00000030.png" and so on (pictures numbered from 1).
    std::filesystem::path pngDirectory;
    std::uint64_t pngEvery = 0;
    // Also write picture 1, so even a short run leaves one picture.
    bool pngFirst = false;
    // When set, each hand-off is noted as the picture's presentation.
    std::shared_ptr<FrameTimingLog> timing{};
};

class HeadlessFrameSink final : public FrameSink {
public:
    using Options = HeadlessFrameSinkOptions;

    explicit HeadlessFrameSink(Options options = {});

    void deliver(VideoFrame frame) override;
    std::shared_ptr<FrameTimingLog> timingLog() const override { return options_.timing; }

    std::uint64_t frameCount() const;
    VideoDimensions lastSize() const;
    // MD5 of the last picture's visible planes (see frameChecksum); empty
    // before the first picture. Computed when asked, not per picture.
    std::string lastChecksum() const;
    // The same checksum of the first picture; empty before it.
    std::string firstChecksum() const;
    std::uint64_t picturesWritten() const;
    std::uint64_t pictureFailures() const;

private:
    const Options options_;
    mutable std::mutex mutex_;
    std::uint64_t frames_ = 0;
    std::optional<VideoFrame> last_;
    std::string firstChecksum_;
    std::uint64_t written_ = 0;
    std::uint64_t failures_ = 0;
};

}  // namespace slate
