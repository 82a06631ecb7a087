#include "platform/ui/PremultipliedBlend.h"

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace slate::ui {

namespace {

// x / 255 rounded, for x up to 255 * 255.
std::uint32_t divide255(std::uint32_t x) {
    x += 128;
    return (x + (x >> 8)) >> 8;
}

std::uint32_t blendPixel(std::uint32_t source, std::uint32_t destination) {
    const std::uint32_t alpha = source >> 24;
    if (alpha == 0) return destination;
    if (alpha == 255) return source;
    const std::uint32_t keep = 255 - alpha;
    std::uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const std::uint32_t channel =
            ((source >> shift) & 0xFF) + divide255(((destination >> shift) & 0xFF) * keep);
        out |= (channel > 255 ? 255 : channel) << shift;
    }
    return out;
}

void blendRow(const std::uint32_t* source, std::uint32_t* destination, int width) {
    int x = 0;
#if defined(__SSE2__)
    // Four pixels at a time, each channel widened to 16 bits.
    const __m128i zero = _mm_setzero_si128();
    const __m128i alphaMask = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    const __m128i full = _mm_set1_epi16(255);
    const __m128i half = _mm_set1_epi16(128);
    for (; x + 4 <= width; x += 4) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + x));
        const __m128i alpha = _mm_and_si128(s, alphaMask);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(alpha, zero)) == 0xFFFF) continue;
        __m128i* out = reinterpret_cast<__m128i*>(destination + x);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(alpha, alphaMask)) == 0xFFFF) {
            _mm_storeu_si128(out, s);
            continue;
        }
        const __m128i d = _mm_loadu_si128(out);
        const auto blendHalf = [&](__m128i source16, __m128i destination16) {
            // Each pixel's alpha into all four of its channels.
            __m128i a = _mm_shufflelo_epi16(source16, _MM_SHUFFLE(3, 3, 3, 3));
            a = _mm_shufflehi_epi16(a, _MM_SHUFFLE(3, 3, 3, 3));
            __m128i product = _mm_add_epi16(_mm_mullo_epi16(destination16, _mm_sub_epi16(full, a)), half);
            product = _mm_srli_epi16(_mm_add_epi16(product, _mm_srli_epi16(product, 8)), 8);
            return _mm_add_epi16(source16, product);
        };
        const __m128i low = blendHalf(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(d, zero));
        const __m128i high = blendHalf(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(d, zero));
        _mm_storeu_si128(out, _mm_packus_epi16(low, high));
    }
#endif
    for (; x < width; ++x) destination[x] = blendPixel(source[x], destination[x]);
}

}  // namespace

void blendPremultipliedOver(const std::uint32_t* source, int sourceStride, std::uint32_t* destination,
                            int destinationStride, int width, int height) {
    for (int y = 0; y < height; ++y) {
        blendRow(source + std::ptrdiff_t(y) * sourceStride, destination + std::ptrdiff_t(y) * destinationStride,
                 width);
    }
}

}  // namespace slate::ui
