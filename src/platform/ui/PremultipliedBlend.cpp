/*
 * Blends premultiplied rows over destination pixels by walking each row with the widest path the
 * processor allows. AVX2 takes eight pixels at a time and is chosen at run time. SSE2 then takes
 * four. blendPixel finishes whatever is left. Every path skips a group whose source alphas are all
 * zero, copies a group that is all opaque, and otherwise computes the same rounded result, so the
 * output does not depend on which path ran. blendPremultipliedOver only steps between rows, so a
 * stride may be larger than the width.
 */
#include "platform/ui/PremultipliedBlend.h"

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// Defined for any x86-64 GCC or Clang build, whatever the build flags. The target attribute lets
// the marked functions use AVX2 while the rest of the code stays without it.
#define SLATE_BLEND_AVX2 1
#endif

namespace slate::ui {

namespace {

// x / 255 rounded, for x up to 255 * 255.
std::uint32_t divide255(std::uint32_t x) {
    // Adding half of 255 rounds to nearest, and adding x >> 8 approximates the division. For
    // example, 255 * 255 = 65025 becomes 65153, then 65153 + 254 = 65407, and 65407 >> 8 = 255.
    x += 128;
    return (x + (x >> 8)) >> 8;
}

// The scalar path for one pixel. Alpha 0 keeps the destination and alpha 255 takes the source, so
// only partly transparent pixels do any arithmetic.
std::uint32_t blendPixel(std::uint32_t source, std::uint32_t destination) {
    const std::uint32_t alpha = source >> 24;
    if (alpha == 0) return destination;
    if (alpha == 255) return source;
    const std::uint32_t keep = 255 - alpha;
    std::uint32_t out = 0;
    // All four bytes go through the formula, alpha included, so the result's alpha is a + d_alpha
    // * (255 - a) / 255.
    for (int shift = 0; shift < 32; shift += 8) {
        const std::uint32_t channel =
            ((source >> shift) & 0xFF) + divide255(((destination >> shift) & 0xFF) * keep);
        // The clamp keeps a sum above 255, from a source channel larger than its alpha, inside its
        // own byte so it cannot carry into the next channel.
        out |= (channel > 255 ? 255 : channel) << shift;
    }
    return out;
}

#if defined(SLATE_BLEND_AVX2)
// Four pixels' channels widened to 16 bits: source + destination * (255 -
// alpha) / 255, rounded.
__attribute__((target("avx2"))) inline __m256i blendHalfAvx2(__m256i source16, __m256i destination16) {
    // Each pixel's alpha into all four of its channels.
    __m256i a = _mm256_shufflelo_epi16(source16, _MM_SHUFFLE(3, 3, 3, 3));
    // After widening, each pixel fills four 16-bit lanes and lane 3 is its alpha. The lo and hi
    // shuffles copy that lane across both pixels in each 128-bit half.
    a = _mm256_shufflehi_epi16(a, _MM_SHUFFLE(3, 3, 3, 3));
    const __m256i keep = _mm256_sub_epi16(_mm256_set1_epi16(255), a);
    // destination * keep is at most 255 * 255, and with 128 added it is 65153, so it fits an
    // unsigned 16-bit lane. The logical shifts below keep it unsigned.
    __m256i product = _mm256_add_epi16(_mm256_mullo_epi16(destination16, keep), _mm256_set1_epi16(128));
    product = _mm256_srli_epi16(_mm256_add_epi16(product, _mm256_srli_epi16(product, 8)), 8);
    // A sum above 255 is saturated later by the unsigned pack, which does the job of blendPixel's
    // clamp.
    return _mm256_add_epi16(source16, product);
}

// Eight pixels at a time, as blendRow's four, where the processor has AVX2
// (chosen at run time: the program is built for processors without it).
// Returns how many pixels it blended, a multiple of eight.
__attribute__((target("avx2"))) int blendRowAvx2(const std::uint32_t* source, std::uint32_t* destination,
                                                  int width) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i alphaMask = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + x));
        const __m256i alpha = _mm256_and_si256(s, alphaMask);
        // A movemask of -1 means all 32 byte comparisons matched, that is, all eight alphas are
        // zero. The destination is then left untouched.
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(alpha, zero)) == -1) continue;
        __m256i* out = reinterpret_cast<__m256i*>(destination + x);
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(alpha, alphaMask)) == -1) {
            _mm256_storeu_si256(out, s);
            continue;
        }
        // The destination is loaded only for groups that really mix.
        const __m256i d = _mm256_loadu_si256(out);
        // Unpacking and packing work within each 128-bit half, so the
        // pixels come back in their order.
        const __m256i low = blendHalfAvx2(_mm256_unpacklo_epi8(s, zero), _mm256_unpacklo_epi8(d, zero));
        const __m256i high = blendHalfAvx2(_mm256_unpackhi_epi8(s, zero), _mm256_unpackhi_epi8(d, zero));
        _mm256_storeu_si256(out, _mm256_packus_epi16(low, high));
    }
    // Fewer than eight pixels remain past x. blendRow carries on from here with SSE2 or scalar
    // code.
    return x;
}

bool hasAvx2() {
    // The processor is queried once. The static local's initialisation is thread-safe.
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

void blendRow(const std::uint32_t* source, std::uint32_t* destination, int width) {
    int x = 0;
#if defined(SLATE_BLEND_AVX2)
    // x carries over between paths, so each later loop starts where the wider one stopped.
    if (hasAvx2()) x = blendRowAvx2(source, destination, width);
#endif
#if defined(__SSE2__)
    // Four pixels at a time, each channel widened to 16 bits.
    const __m128i zero = _mm_setzero_si128();
    const __m128i alphaMask = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    const __m128i full = _mm_set1_epi16(255);
    const __m128i half = _mm_set1_epi16(128);
    for (; x + 4 <= width; x += 4) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + x));
        const __m128i alpha = _mm_and_si128(s, alphaMask);
        // 0xFFFF means all 16 bytes matched, that is, all four alphas are zero.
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
        // Unsigned saturation packs the 16-bit sums back to bytes in pixel order.
        _mm_storeu_si128(out, _mm_packus_epi16(low, high));
    }
#endif
    // Takes the last one to three pixels, or the whole row when built without SSE2.
    for (; x < width; ++x) destination[x] = blendPixel(source[x], destination[x]);
}

}  // namespace

void blendPremultipliedOver(const std::uint32_t* source, int sourceStride, std::uint32_t* destination,
                            int destinationStride, int width, int height) {
    for (int y = 0; y < height; ++y) {
        // Row offsets are computed in ptrdiff_t, so y * stride does not overflow int on large
        // surfaces. A height of zero or less blends nothing.
        blendRow(source + std::ptrdiff_t(y) * sourceStride, destination + std::ptrdiff_t(y) * destinationStride,
                 width);
    }
}

}  // namespace slate::ui
