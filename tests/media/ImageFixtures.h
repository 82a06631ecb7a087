#pragma once
// Still images made at test time: JPEGs and PNGs of a given size with a
// gradient pattern, and PNGs that declare a size their data does not back.

#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "platform/Bytes.h"

namespace slate::test {

inline Bytes gradientRGBA(int width, int height) {
    Bytes pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
            p[1] = static_cast<std::uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
            p[2] = 128;
            p[3] = 255;
        }
    }
    return pixels;
}

inline Bytes makeJPEG(int width, int height, int quality = 85) {
    tjhandle handle = tjInitCompress();
    const Bytes pixels = gradientRGBA(width, height);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(handle, pixels.data(), width, width * 4, height, TJPF_RGBA, &out, &size,
                               TJSAMP_420, quality, 0);
    Bytes jpeg;
    if (rc == 0) jpeg.assign(out, out + size);
    tjFree(out);
    tjDestroy(handle);
    if (rc != 0) throw std::runtime_error("jpeg fixture");
    return jpeg;
}

inline Bytes makePNG(int width, int height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGBA;
    const Bytes pixels = gradientRGBA(width, height);
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
        throw std::runtime_error("png fixture size");
    }
    Bytes png(size);
    if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr)) {
        throw std::runtime_error("png fixture");
    }
    png.resize(size);
    return png;
}

// CRC-32 as PNG chunks use it (the zlib polynomial), computed here so that
// suites without zlib can build PNG headers.
inline std::uint32_t pngCRC(const Bytes& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

inline void appendChunk(Bytes& png, std::string_view type, const Bytes& data) {
    const auto be32 = [&png](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(v >> shift));
    };
    be32(static_cast<std::uint32_t>(data.size()));
    Bytes typed(type.begin(), type.end());
    typed.insert(typed.end(), data.begin(), data.end());
    png.insert(png.end(), typed.begin(), typed.end());
    be32(pngCRC(typed));
}

// A PNG signature and an IHDR for an 8-bit RGBA image of the given size,
// followed by an image data chunk holding only a zlib header: a few dozen
// bytes that declare any size.
inline Bytes pngDeclaring(std::uint32_t width, std::uint32_t height) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    for (std::uint32_t v : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // depth 8, RGBA, deflate, filter 0, no interlace
    appendChunk(png, "IHDR", ihdr);
    appendChunk(png, "IDAT", {0x78, 0x9C});
    appendChunk(png, "IEND", {});
    return png;
}

// A complete, valid 1-bit grey PNG of the given size, all black: small on
// disk (rows of zeros compress to almost nothing), huge once decoded to RGBA.
inline Bytes blackBitmapPNG(std::uint32_t width, std::uint32_t height) {
    const std::size_t rowBytes = 1 + (width + 7) / 8;  // filter byte + bits
    Bytes raw(rowBytes * height, 0);
    uLongf bound = compressBound(static_cast<uLong>(raw.size()));
    Bytes deflated(bound);
    if (compress2(deflated.data(), &bound, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) {
        throw std::runtime_error("zlib");
    }
    deflated.resize(bound);

    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    for (std::uint32_t v : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    ihdr.insert(ihdr.end(), {1, 0, 0, 0, 0});  // depth 1, grey
    appendChunk(png, "IHDR", ihdr);
    appendChunk(png, "IDAT", deflated);
    appendChunk(png, "IEND", {});
    return png;
}

}  // namespace slate::test
