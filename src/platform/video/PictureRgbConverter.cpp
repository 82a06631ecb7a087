#include "platform/video/PictureRgbConverter.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/SwscaleRoom.h"

namespace slate {

namespace {

// The bytes a plane of `rows` rows, `stride` bytes apart, takes with the
// room libswscale's runs may read or write past it.
std::size_t withRoom(int stride, int rows) { return bytesWithSwscaleRoom(std::size_t(stride), std::size_t(rows)); }

// Rows of `bytes` bytes from a buffer in the cache to the pixels drawn, in
// whole aligned lines written past the cache where the processor can: the
// window's pixels were last read by the display server, so ordinary stores
// would first fetch every line back from its core.
void storeRows(const std::uint8_t* from, int fromPitch, std::uint8_t* to, int toPitch, int bytes, int rows) {
    for (int row = 0; row < rows; ++row) {
        const std::uint8_t* in = from + std::ptrdiff_t(row) * fromPitch;
        std::uint8_t* out = to + std::ptrdiff_t(row) * toPitch;
        int done = 0;
#if defined(__SSE2__)
        done = std::min(bytes, int((16 - (reinterpret_cast<std::uintptr_t>(out) & 15)) & 15));
        std::memcpy(out, in, std::size_t(done));
        for (; done + 16 <= bytes; done += 16) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + done),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done)));
        }
#endif
        std::memcpy(out + done, in + done, std::size_t(bytes - done));
    }
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

}  // namespace

bool PictureRgbConverter::inBands(const AVFrame& source, int width, int height) {
    const auto format = static_cast<AVPixelFormat>(source.format);
    // Other sizes take other paths through libswscale's conversion when
    // whole, with other roundings at the edges; those are kept whole, so a
    // picture looks the same whichever way it goes.
    return (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) && height % 2 == 0 && width % 8 == 0;
}

Status<PictureConversionError> PictureRgbConverter::convertWhole(const AVFrame& source, int width, int height,
                                                                 std::uint8_t* pixels, int pitch) {
    // The planes at the size drawn, each with room after it, then turned
    // into RGB whole: libswscale takes the path it takes for such sizes,
    // which a band at a time would not.
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    const int strides[4] = {width, chromaWidth, chromaWidth, 0};
    const std::size_t lumaSpan = withRoom(width, height);
    const std::size_t chromaSpan = withRoom(chromaWidth, chromaHeight);
    smallPlanes_.resize(lumaSpan + 2 * chromaSpan);
    std::uint8_t* const planes[4] = {smallPlanes_.data(), smallPlanes_.data() + lumaSpan,
                                     smallPlanes_.data() + lumaSpan + chromaSpan, nullptr};
    const auto format = static_cast<AVPixelFormat>(source.format);
    if (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) {
        for (int plane = 0; plane < 3; ++plane) {
            const bool chroma = plane > 0;
            const SourcePlane in{source.data[plane], source.linesize[plane],
                                 chroma ? (source.width + 1) / 2 : source.width,
                                 chroma ? (source.height + 1) / 2 : source.height};
            (chroma ? chromaScaler_ : lumaScaler_)
                .scale(in,
                       {planes[plane], strides[plane], chroma ? chromaWidth : width, chroma ? chromaHeight : height});
        }
    } else {
        scaler_.reset(sws_getCachedContext(scaler_.release(), source.width, source.height, format, width, height,
                                           AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr));
        if (!scaler_ ||
            sws_scale(scaler_.get(), source.data, source.linesize, 0, source.height, planes, strides) != height)
            return fail(PictureConversionError::conversionFailed);
    }
    // Samples only scaled keep their range: a full-range picture (the JPEG
    // layout) is converted as one. What libswscale made is limited.
    const AVPixelFormat scaled = format == AV_PIX_FMT_YUVJ420P ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    toRgb_.reset(sws_getCachedContext(toRgb_.release(), width, height, scaled, width, height, AV_PIX_FMT_BGRA,
                                      SWS_POINT, nullptr, nullptr, nullptr));
    // Into a buffer of ours, its rows padded to whole groups so that every
    // column is written, with room after the last row; then the pixels
    // alone are copied out.
    const int rgbPitch = swscaleRowPitch(width, 4);
    rgbWhole_.resize(withRoom(rgbPitch, height));
    std::uint8_t* const rgb[4] = {rgbWhole_.data(), nullptr, nullptr, nullptr};
    const int rgbStrides[4] = {rgbPitch, 0, 0, 0};
    if (!toRgb_ || sws_scale(toRgb_.get(), planes, strides, 0, height, rgb, rgbStrides) != height)
        return fail(PictureConversionError::conversionFailed);
    for (int row = 0; row < height; ++row) {
        std::memcpy(pixels + std::ptrdiff_t(row) * pitch, rgbWhole_.data() + std::ptrdiff_t(row) * rgbPitch,
                    std::size_t(width) * 4);
    }
    return {};
}

Status<PictureConversionError> PictureRgbConverter::convert(const AVFrame& source, int width, int height,
                                                            std::uint8_t* pixels, int pitch, const BandOverlay& overlay,
                                                            SDL_Point origin) {
    // BGRA bytes are an ARGB8888 (or, alpha unread, RGB888) word on this
    // little-endian machine. The planes at the size drawn: for 8-bit 4:2:0
    // the nearest samples, as the renderer's own stretching takes them,
    // reading only the rows and columns kept; other layouts and depths
    // through libswscale.
    if (width <= 0 || height <= 0) return {};
    if (!inBands(source, width, height)) return convertWhole(source, width, height, pixels, pitch);

    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    const int strides[4] = {width, chromaWidth, chromaWidth, 0};
    const int bandPitch = width * 4;
    rgbBand_.resize(withRoom(bandPitch, kBandRows));
    const auto format = static_cast<AVPixelFormat>(source.format);
    const YuvPlanes yuv{{source.data[0], source.linesize[0], source.width, source.height},
                        {source.data[1], source.linesize[1], (source.width + 1) / 2, (source.height + 1) / 2},
                        {source.data[2], source.linesize[2], (source.width + 1) / 2, (source.height + 1) / 2},
                        format == AV_PIX_FMT_YUVJ420P};
    // A band of rows at a time, in a buffer that stays in the processor's
    // cache, then stored: gathered and converted in one pass a row at a
    // time where the processor can, otherwise scaled and turned into RGB
    // by libswscale's vector code. For libswscale the band's rows are as
    // far apart as a texture's rows of the picture, so it works as it
    // would on the whole (its runs of eight pixels never cross a row), and
    // each of its planes has room after it. A band converted in one pass
    // goes straight to `pixels`, past the cache, without the stop in the
    // buffer, except for the columns an overlay covers.
    const bool inOnePass = rgbConverter_.prepare(yuv, width, height);
    std::uint8_t* band[4] = {};
    if (!inOnePass) {
        toRgb_.reset(sws_getCachedContext(toRgb_.release(), width, kBandRows, format, width, kBandRows, AV_PIX_FMT_BGRA,
                                          SWS_POINT, nullptr, nullptr, nullptr));
        if (!toRgb_) return fail(PictureConversionError::conversionFailed);
        const std::size_t lumaSpan = withRoom(width, kBandRows);
        const std::size_t chromaSpan = withRoom(chromaWidth, kBandRows / 2);
        smallPlanes_.resize(lumaSpan + 2 * chromaSpan);
        band[0] = smallPlanes_.data();
        band[1] = band[0] + lumaSpan;
        band[2] = band[1] + chromaSpan;
    }
    std::uint8_t* const rgb[4] = {rgbBand_.data(), nullptr, nullptr, nullptr};
    const int rgbStrides[4] = {bandPitch, 0, 0, 0};
    for (int top = 0; top < height; top += kBandRows) {
        const int rows = std::min(kBandRows, height - top);  // even, as the height is
        std::uint8_t* const out = pixels + std::ptrdiff_t(top) * pitch;
        const SDL_Rect area{origin.x, origin.y + top, width, rows};
        const SDL_Rect covered = overlay.coveredIn(area);
        // The columns that go through the buffer: in one pass, those under
        // the overlay, out to whole runs of the conversion; the rest goes
        // straight out.
        int left = 0;
        int right = width;
        if (inOnePass) {
            using Store = NearestRgbConverter::Store;
            const bool clear = SDL_RectEmpty(&covered);
            left = clear ? width : std::max(0, covered.x - origin.x) / 32 * 32;
            right = clear ? width : std::min(width, (covered.x + covered.w - origin.x + 31) / 32 * 32);
            if (left > 0) rgbConverter_.convertRows(yuv, top, rows, out, pitch, Store::pastCache, 0, left);
            if (right < width) rgbConverter_.convertRows(yuv, top, rows, out, pitch, Store::pastCache, right, width);
            if (left >= right) continue;
            rgbConverter_.convertRows(yuv, top, rows, rgbBand_.data(), bandPitch, Store::cached, left, right);
        } else {
            const SourcePlane* const in[3] = {&yuv.luma, &yuv.blue, &yuv.red};
            for (int plane = 0; plane < 3; ++plane) {
                const bool chroma = plane > 0;
                const DestinationPlane out{band[plane], strides[plane], chroma ? chromaWidth : width,
                                           chroma ? rows / 2 : rows};
                (chroma ? chromaScaler_ : lumaScaler_)
                    .scaleBand(*in[plane], chroma ? chromaWidth : width, chroma ? chromaHeight : height,
                               chroma ? top / 2 : top, out);
            }
            if (sws_scale(toRgb_.get(), band, strides, 0, rows, rgb, rgbStrides) != rows)
                return fail(PictureConversionError::conversionFailed);
        }
        if (!SDL_RectEmpty(&covered)) {
            overlay.blend(rgbBand_.data() + std::ptrdiff_t(left) * 4, bandPitch,
                          {area.x + left, area.y, right - left, rows});
        }
        storeRows(rgbBand_.data() + std::ptrdiff_t(left) * 4, bandPitch, out + std::ptrdiff_t(left) * 4, pitch,
                  (right - left) * 4, rows);
    }
    return {};
}

}  // namespace slate
