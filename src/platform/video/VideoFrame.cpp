/*
 * Reads a decoded picture's planes through FFmpeg's pixel-format descriptors and hashes their
 * visible bytes. planeCount and plane give each plane's start, stride, meaningful row width and
 * row count. frameChecksum walks those rows, so padding past rowBytes never reaches the digest.
 * ref shares the pixels through av_frame_ref rather than copying them.
 */
#include "platform/video/VideoFrame.h"

#include <array>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/pixdesc.h>
}

namespace slate {

int VideoFrame::planeCount() const {
    // An empty frame has no planes, so plane() and frameChecksum see zero of them; a negative
    // count from an unknown format also reads as zero.
    if (empty()) return 0;
    const int count = av_pix_fmt_count_planes(pixelFormat());
    return count > 0 ? count : 0;
}

VideoFrame::Plane VideoFrame::plane(int index) const {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(pixelFormat());
    if (!descriptor || index < 0 || index >= planeCount()) return {};
    // Planes 1 and 2 carry chroma, whose row count is the height shifted right by log2_chroma_h
    // and rounded up: height 1081 with log2_chroma_h 1 gives 541 rows.
    const bool chroma = index == 1 || index == 2;
    const int rows = chroma ? AV_CEIL_RSHIFT(frame_->height, descriptor->log2_chroma_h) : frame_->height;
    const int rowBytes = av_image_get_linesize(pixelFormat(), frame_->width, index);
    if (rowBytes <= 0) return {};
    return {frame_->data[index], frame_->linesize[index], rowBytes, rows};
}

VideoFrame VideoFrame::ref() const {
    AVFramePtr copy(av_frame_alloc());
    // On failure av_frame_ref leaves the copy blank, which reads as empty.
    if (copy && frame_) (void)av_frame_ref(copy.get(), frame_.get());
    return VideoFrame(std::move(copy));
}

std::string frameChecksum(const VideoFrame& frame) {
    struct Md5Deleter {
        void operator()(AVMD5* md5) const { av_free(md5); }
    };
    std::unique_ptr<AVMD5, Md5Deleter> md5(av_md5_alloc());
    if (!md5) return {};
    av_md5_init(md5.get());
    for (int index = 0; index < frame.planeCount(); ++index) {
        const VideoFrame::Plane plane = frame.plane(index);
        for (int row = 0; row < plane.rows; ++row) {
            av_md5_update(md5.get(), plane.data + static_cast<std::ptrdiff_t>(row) * plane.stride,
                          static_cast<std::size_t>(plane.rowBytes));
        }
    }
    std::array<std::uint8_t, 16> digest{};
    av_md5_final(md5.get(), digest.data());
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (auto byte : digest) {
        text.push_back(hex[byte >> 4]);
        text.push_back(hex[byte & 0xF]);
    }
    return text;
}

}  // namespace slate
