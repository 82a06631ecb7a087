/*
 * Identifies the format from the leading signature bytes and reads the dimensions with the
 * library's header-only call. After checking them against the bounds, it allocates the RGBA buffer
 * and decodes into it. Within one decode, the header read and the pixel decode share one library
 * handle or png_image. Any library failure surfaces as corrupt, and a size outside the bounds as
 * tooLarge.
 */
#include "media/StillImage.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

namespace slate::media {
namespace {

constexpr std::array<std::uint8_t, 8> kPNGSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Shorter data than the signature is never PNG.
bool looksLikePNG(ByteView data) {
    return data.size() >= kPNGSignature.size() &&
           std::equal(kPNGSignature.begin(), kPNGSignature.end(), data.begin());
}

bool looksLikeJPEG(ByteView data) {
    // The start-of-image marker followed by the next marker's 0xFF prefix.
    return data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

// Zero or negative dimensions also fail this check and are reported as tooLarge.
bool withinBounds(const StillImageHeader& header, StillImageBounds bounds) {
    return header.width >= 1 && header.height >= 1 && header.width <= bounds.maxWidth &&
           header.height <= bounds.maxHeight;
}

// Destroys the decompressor on every return path once the handle leaves scope.
struct TurboJPEGDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using TurboJPEGHandle = std::unique_ptr<void, TurboJPEGDeleter>;

// libjpeg-turbo takes a mutable pointer but only reads.
unsigned char* jpegBytes(ByteView data) {
    return const_cast<unsigned char*>(data.data());
}

// Progressive images are limited in their number of scans and warnings
// (truncated or damaged data) fail the decode: a peer's image either decodes
// cleanly or is not shown.
constexpr int kJPEGFlags = TJFLAG_LIMITSCANS | TJFLAG_STOPONWARNING;

Result<StillImageHeader, StillImageError> jpegHeader(tjhandle handle, ByteView data) {
    // The library takes the length as unsigned long, so a larger input is refused instead of being
    // truncated.
    if (data.size() > ULONG_MAX) return fail(StillImageError::corrupt);
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle, jpegBytes(data), static_cast<unsigned long>(data.size()), &width, &height,
                            &subsampling, &colorspace) != 0) {
        return fail(StillImageError::corrupt);
    }
    return StillImageHeader{StillImageFormat::jpeg, width, height};
}

Result<StillImage, StillImageError> decodeJPEG(ByteView data, StillImageBounds bounds) {
    // A fresh decompressor for each decode; if it cannot be created, the result is corrupt.
    TurboJPEGHandle handle(tjInitDecompress());
    if (!handle) return fail(StillImageError::corrupt);
    auto header = jpegHeader(handle.get(), data);
    if (!header) return fail(header.error());
    if (!withinBounds(*header, bounds)) return fail(StillImageError::tooLarge);

    StillImage image{header->width, header->height, {}};
    // The product is formed in size_t so width × height × 4 cannot overflow int. For example, 4000
    // × 3000 gives 48,000,000 bytes.
    image.rgba.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4);
    // The pitch is width × 4 bytes, matching the tightly packed RGBA buffer just sized.
    if (tjDecompress2(handle.get(), jpegBytes(data), static_cast<unsigned long>(data.size()),
                      image.rgba.data(), image.width, image.width * 4, image.height, TJPF_RGBA,
                      kJPEGFlags) != 0) {
        return fail(StillImageError::corrupt);
    }
    return image;
}

// The simplified libpng interface reads the chunks up to the image data on
// begin, so the size is known before anything is decoded.
struct PNGImage {
    png_image image{};
    PNGImage() { image.version = PNG_IMAGE_VERSION; }
    // Releases libpng's state on every path, whether begin failed, finish ran, or neither was
    // reached.
    ~PNGImage() { png_image_free(&image); }
    PNGImage(const PNGImage&) = delete;
    PNGImage& operator=(const PNGImage&) = delete;
};

Result<StillImageHeader, StillImageError> pngHeader(PNGImage& png, ByteView data) {
    if (!png_image_begin_read_from_memory(&png.image, data.data(), data.size())) {
        return fail(StillImageError::corrupt);
    }
    // libpng stores the dimensions as unsigned 32-bit values, so anything above INT_MAX cannot fit
    // the header's ints.
    if (png.image.width > INT_MAX || png.image.height > INT_MAX) return fail(StillImageError::tooLarge);
    return StillImageHeader{StillImageFormat::png, static_cast<int>(png.image.width),
                            static_cast<int>(png.image.height)};
}

Result<StillImage, StillImageError> decodePNG(ByteView data, StillImageBounds bounds) {
    PNGImage png;
    auto header = pngHeader(png, data);
    if (!header) return fail(header.error());
    if (!withinBounds(*header, bounds)) return fail(StillImageError::tooLarge);

    // The output format must be chosen after begin and before sizing and finishing. Requesting
    // RGBA has libpng convert other pixel layouts to 8-bit RGBA.
    png.image.format = PNG_FORMAT_RGBA;
    StillImage image{header->width, header->height, {}};
    // PNG_IMAGE_SIZE depends on the format just set, so this line must follow it.
    image.rgba.resize(PNG_IMAGE_SIZE(png.image));
    // Row stride 0 asks for packed rows, and no background or colormap is used.
    if (!png_image_finish_read(&png.image, nullptr, image.rgba.data(), 0, nullptr)) {
        return fail(StillImageError::corrupt);
    }
    return image;
}

}  // namespace

Result<StillImageHeader, StillImageError> readStillImageHeader(ByteView data) {
    // PNG is tried first. Each header read uses its own short-lived library state.
    if (looksLikePNG(data)) {
        PNGImage png;
        return pngHeader(png, data);
    }
    if (looksLikeJPEG(data)) {
        TurboJPEGHandle handle(tjInitDecompress());
        if (!handle) return fail(StillImageError::corrupt);
        return jpegHeader(handle.get(), data);
    }
    // Anything else is refused without calling either library.
    return fail(StillImageError::unsupportedFormat);
}

Result<StillImage, StillImageError> decodeStillImage(ByteView data, StillImageBounds bounds) {
    if (looksLikePNG(data)) return decodePNG(data, bounds);
    if (looksLikeJPEG(data)) return decodeJPEG(data, bounds);
    return fail(StillImageError::unsupportedFormat);
}

}  // namespace slate::media
