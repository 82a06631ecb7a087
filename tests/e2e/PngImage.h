#pragma once
// A PNG file read as 8-bit RGB, for comparing what a program drew with a
// reference picture.

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace slate::test {

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // RGB, rows packed

    // Mean of one channel over a block.
    double mean(int x0, int y0, int w, int h, int channel) const {
        double sum = 0;
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) sum += pixels[(std::size_t(y) * width + x) * 3 + channel];
        return sum / (w * h);
    }
    int luminance(int x, int y) const {
        const std::size_t i = (std::size_t(y) * width + x) * 3;
        return (pixels[i] + pixels[i + 1] + pixels[i + 2]) / 3;
    }
};

// Empty when the file cannot be read.
inline RgbImage readPng(const std::filesystem::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    RgbImage result;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return result;
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return result;
    }
    result.width = int(image.width);
    result.height = int(image.height);
    result.pixels = std::move(pixels);
    return result;
}

}  // namespace slate::test
