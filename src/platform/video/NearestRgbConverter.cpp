#include "platform/video/NearestRgbConverter.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SLATE_RGB_VECTORS 1
#endif

namespace slate {

namespace {

// The conversion in 16-bit fixed point, the same steps for the vector unit
// and for the few pixels after the last run of 32: samples minus their
// offsets, with six bits of fraction; each coefficient as a whole part
// (an addition, or for blue a shift) and a fraction taken by a rounding
// multiply with fifteen bits; sums that saturate; then rounded to whole
// steps and clamped to a byte.
struct Coefficients {
    std::int16_t lumaOffset;
    std::int16_t lumaFraction;  // luma scale minus one
    std::int16_t redFromCr;     // minus one
    std::int16_t greenFromCb;
    std::int16_t greenFromCr;
    int blueShift;            // 6 + log2 of the whole part of blue's scale
    std::int16_t blueFromCb;  // minus that whole part
};

constexpr std::int16_t q15(double fraction) {
    return std::int16_t(fraction * 32768 + 0.5);
}

// BT.601: limited range takes luma 16..235 and chroma 16..240 to the full
// byte; full range (the JPEG layout) takes them as they are.
constexpr Coefficients kLimitedRange{
    16, q15(255.0 / 219 - 1), q15(1.596027 - 1), q15(0.391762), q15(0.812968), 7, q15(2.017232 - 2)};
constexpr Coefficients kFullRange{0, 0, q15(1.402 - 1), q15(0.344136), q15(0.714136), 6, q15(1.772 - 1)};

int saturate(int value) {
    return std::clamp(value, -32768, 32767);
}
int roundingMultiply(int value, int fraction) {
    return (value * fraction + 0x4000) >> 15;
}
std::uint8_t toByte(int value) {
    return std::uint8_t(std::clamp(saturate(value + 32) >> 6, 0, 255));
}

void pixel(int luma, int cb, int cr, const Coefficients& k, std::uint8_t* out) {
    const int y = (luma - k.lumaOffset) * 64;
    const int scaled = saturate(y + roundingMultiply(y, k.lumaFraction));
    const int u = (cb - 128) * 64;
    const int v = (cr - 128) * 64;
    const int red = saturate(saturate(scaled + v) + roundingMultiply(v, k.redFromCr));
    const int green =
        saturate(saturate(scaled - roundingMultiply(u, k.greenFromCb)) - roundingMultiply(v, k.greenFromCr));
    const int blue =
        saturate(saturate(scaled + (cb - 128) * (1 << k.blueShift)) + roundingMultiply(u, k.blueFromCb));
    out[0] = toByte(blue);
    out[1] = toByte(green);
    out[2] = toByte(red);
    out[3] = 0xFF;
}

// The next source rows' lines, asked for a few at a time while this row is
// converted.
struct Ahead {
    const char* at = nullptr;
    const char* end = nullptr;
    int step = 0;  // lines a run of 32 pixels
};

Ahead ahead(const std::uint8_t* row, int bytes, int groups) {
    if (!row || groups <= 0) return {};
    const int lines = (bytes + 63) / 64;
    return {reinterpret_cast<const char*>(row), reinterpret_cast<const char*>(row) + bytes,
            (lines + groups - 1) / groups};
}

#ifdef SLATE_RGB_VECTORS

bool hasVectors() {
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("ssse3");
    return supported;
}

__attribute__((target("avx2"))) inline __m128i gather(const std::uint8_t* row,
                                                      const NearestPlaneScaler::Plan& plan, int run) {
    const std::uint8_t* from = row + plan.runStarts[run];
    const std::uint8_t* order = plan.runShuffles + std::size_t(run) * std::size_t(plan.loads) * 16;
    __m128i gathered = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(order)));
    for (int load = 1; load < plan.loads; ++load) {
        gathered = _mm_or_si128(
            gathered, _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + load * 16)),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(order + load * 16))));
    }
    return gathered;
}

struct Vectors {
    __m256i lumaOffset, lumaFraction, half, redFromCr, greenFromCb, greenFromCr, blueFromCb, rounding;
    __m128i blueShift;
};

__attribute__((target("avx2"))) Vectors vectors(const Coefficients& k) {
    return {_mm256_set1_epi16(k.lumaOffset),  _mm256_set1_epi16(k.lumaFraction),
            _mm256_set1_epi16(128),           _mm256_set1_epi16(k.redFromCr),
            _mm256_set1_epi16(k.greenFromCb), _mm256_set1_epi16(k.greenFromCr),
            _mm256_set1_epi16(k.blueFromCb),  _mm256_set1_epi16(32),
            _mm_cvtsi32_si128(k.blueShift)};
}

// Each colour of sixteen pixels from sixteen luma samples and the chroma
// sample of each, in 16-bit lanes, rounded to whole steps (not yet clamped).
struct Colours {
    __m256i red, green, blue;
};

__attribute__((target("avx2"))) inline __m256i rounded(__m256i value, const Vectors& k) {
    return _mm256_srai_epi16(_mm256_adds_epi16(value, k.rounding), 6);
}

__attribute__((target("avx2"))) inline Colours sixteen(__m128i luma, __m128i cb, __m128i cr,
                                                       const Vectors& k) {
    const __m256i y = _mm256_slli_epi16(_mm256_sub_epi16(_mm256_cvtepu8_epi16(luma), k.lumaOffset), 6);
    const __m256i scaled = _mm256_adds_epi16(y, _mm256_mulhrs_epi16(y, k.lumaFraction));
    const __m256i centredCb = _mm256_sub_epi16(_mm256_cvtepu8_epi16(cb), k.half);
    const __m256i u = _mm256_slli_epi16(centredCb, 6);
    const __m256i v = _mm256_slli_epi16(_mm256_sub_epi16(_mm256_cvtepu8_epi16(cr), k.half), 6);
    const __m256i red = _mm256_adds_epi16(_mm256_adds_epi16(scaled, v), _mm256_mulhrs_epi16(v, k.redFromCr));
    const __m256i green = _mm256_subs_epi16(_mm256_subs_epi16(scaled, _mm256_mulhrs_epi16(u, k.greenFromCb)),
                                            _mm256_mulhrs_epi16(v, k.greenFromCr));
    const __m256i blue =
        _mm256_adds_epi16(_mm256_adds_epi16(scaled, _mm256_sll_epi16(centredCb, k.blueShift)),
                          _mm256_mulhrs_epi16(u, k.blueFromCb));
    return {rounded(red, k), rounded(green, k), rounded(blue, k)};
}

// Thirty-two pixels, the first sixteen in `first`, as B, G, R, A bytes.
// Packing and interleaving work within each half of the registers, so the
// halves hold pixels 0-7 and 16-23, then 8-15 and 24-31, until the last
// step puts them in order.
template <bool PastCache>
__attribute__((target("avx2"))) inline void store32(const Colours& first, const Colours& second,
                                                    std::uint8_t* out) {
    const __m256i r = _mm256_packus_epi16(first.red, second.red);
    const __m256i g = _mm256_packus_epi16(first.green, second.green);
    const __m256i b = _mm256_packus_epi16(first.blue, second.blue);
    const __m256i a = _mm256_set1_epi8(char(0xFF));
    // Low half: pixels 0-7, 16-23 of the row below; high half: 8-15, 24-31.
    const __m256i bgFirst = _mm256_unpacklo_epi8(b, g);   // 0-7 | 8-15
    const __m256i bgSecond = _mm256_unpackhi_epi8(b, g);  // 16-23 | 24-31
    const __m256i raFirst = _mm256_unpacklo_epi8(r, a);
    const __m256i raSecond = _mm256_unpackhi_epi8(r, a);
    const __m256i p0 = _mm256_unpacklo_epi16(bgFirst, raFirst);    // 0-3 | 8-11
    const __m256i p1 = _mm256_unpackhi_epi16(bgFirst, raFirst);    // 4-7 | 12-15
    const __m256i p2 = _mm256_unpacklo_epi16(bgSecond, raSecond);  // 16-19 | 24-27
    const __m256i p3 = _mm256_unpackhi_epi16(bgSecond, raSecond);  // 20-23 | 28-31
    const __m256i in[4] = {_mm256_permute2x128_si256(p0, p1, 0x20), _mm256_permute2x128_si256(p0, p1, 0x31),
                           _mm256_permute2x128_si256(p2, p3, 0x20), _mm256_permute2x128_si256(p2, p3, 0x31)};
    for (int quarter = 0; quarter < 4; ++quarter) {
        auto* to = reinterpret_cast<__m256i*>(out + 32 * quarter);
        if constexpr (PastCache) {
            _mm256_stream_si256(to, in[quarter]);
        } else {
            _mm256_storeu_si256(to, in[quarter]);
        }
    }
}

__attribute__((target("avx2"))) inline void prefetch(Ahead& ahead) {
    for (int line = 0; line < ahead.step && ahead.at < ahead.end; ++line, ahead.at += 64)
        _mm_prefetch(ahead.at, _MM_HINT_T0);
}

// Runs of 32 pixels [firstGroup, endGroup) of a row: two runs of luma and
// one of each chroma plane.
template <bool PastCache>
__attribute__((target("avx2"))) void groupsOfRow(const std::uint8_t* luma, const std::uint8_t* cb,
                                                 const std::uint8_t* cr,
                                                 const NearestPlaneScaler::Plan& lumaPlan,
                                                 const NearestPlaneScaler::Plan& chromaPlan, int firstGroup,
                                                 int endGroup, const Coefficients& coefficients,
                                                 std::uint8_t* out, Ahead (&next)[3]) {
    const Vectors k = vectors(coefficients);
    for (int group = firstGroup; group < endGroup; ++group) {
        const __m128i blue = gather(cb, chromaPlan, group);
        const __m128i red = gather(cr, chromaPlan, group);
        const Colours first = sixteen(gather(luma, lumaPlan, 2 * group), _mm_unpacklo_epi8(blue, blue),
                                      _mm_unpacklo_epi8(red, red), k);
        const Colours second = sixteen(gather(luma, lumaPlan, 2 * group + 1), _mm_unpackhi_epi8(blue, blue),
                                       _mm_unpackhi_epi8(red, red), k);
        store32<PastCache>(first, second, out + std::size_t(group) * 128);
        prefetch(next[0]);
        prefetch(next[1]);
        prefetch(next[2]);
    }
}

#else

bool hasVectors() {
    return false;
}

#endif

}  // namespace

bool NearestRgbConverter::prepare(const YuvPlanes& planes, int width, int height) {
    if (!hasVectors() || width <= 0 || height <= 0 || width % 8 != 0 || height % 2 != 0) return false;
    if (!planes.luma.data || !planes.blue.data || !planes.red.data || planes.luma.width <= 0 ||
        planes.luma.height <= 0 || planes.blue.width != planes.red.width ||
        planes.blue.height != planes.red.height || planes.blue.width <= 0 || planes.blue.height <= 0) {
        return false;
    }
    luma_ = lumaScaler_.planFor(planes.luma.width, planes.luma.height, width, height);
    chroma_ = chromaScaler_.planFor(planes.blue.width, planes.blue.height, width / 2, height / 2);
    width_ = width;
    height_ = height;
    return luma_.loads > 0 && chroma_.loads > 0;
}

void NearestRgbConverter::convertRows(const YuvPlanes& planes, int top, int rows, std::uint8_t* out,
                                      int pitch, Store store, int left, int right) const {
#ifdef SLATE_RGB_VECTORS
    const bool pastCache =
        store == Store::pastCache && reinterpret_cast<std::uintptr_t>(out) % 32 == 0 && pitch % 32 == 0;
    const Coefficients& k = planes.fullRange ? kFullRange : kLimitedRange;
    const int groups = width_ / 32;
    // The columns, out to whole runs of 32 pixels (the last pixels, one by
    // one, belong to the last run).
    if (right < 0 || right > width_) right = width_;
    const int firstGroup = std::clamp(left, 0, width_) / 32;
    const int endGroup = right > groups * 32 ? groups : (right + 31) / 32;
    const bool tail = right > groups * 32;
    if (firstGroup >= endGroup && !tail) return;
    // The source bytes the next row's runs read, prefetched while this row
    // is converted.
    const int lastColumn = (tail ? width_ : endGroup * 32) - 1;
    const int firstColumn = std::min(firstGroup * 32, lastColumn);
    const int lumaFrom = luma_.columns[firstColumn];
    const int lumaBytes = luma_.columns[lastColumn] - lumaFrom + 1;
    const int chromaFrom = chroma_.columns[firstColumn / 2];
    const int chromaBytes = chroma_.columns[lastColumn / 2] - chromaFrom + 1;
    const int steps = std::max(1, endGroup - firstGroup);
    const auto lumaRow = [&](int y) {
        return planes.luma.data + std::ptrdiff_t(luma_.rows[y]) * planes.luma.stride;
    };
    const auto chromaRow = [&](const SourcePlane& plane, int y) {
        return plane.data + std::ptrdiff_t(chroma_.rows[y / 2]) * plane.stride;
    };
    const int end = std::min(top + rows, height_);
    for (int y = std::max(top, 0); y < end; ++y) {
        const std::uint8_t* luma = lumaRow(y);
        const std::uint8_t* cb = chromaRow(planes.blue, y);
        const std::uint8_t* cr = chromaRow(planes.red, y);
        Ahead next[3];
        if (y + 1 < height_) {
            next[0] = ahead(lumaRow(y + 1) + lumaFrom, lumaBytes, steps);
            if (chroma_.rows[(y + 1) / 2] != chroma_.rows[y / 2]) {
                next[1] = ahead(chromaRow(planes.blue, y + 1) + chromaFrom, chromaBytes, steps);
                next[2] = ahead(chromaRow(planes.red, y + 1) + chromaFrom, chromaBytes, steps);
            }
        }
        std::uint8_t* row = out + std::ptrdiff_t(y - top) * pitch;
        if (pastCache) {
            groupsOfRow<true>(luma, cb, cr, luma_, chroma_, firstGroup, endGroup, k, row, next);
        } else {
            groupsOfRow<false>(luma, cb, cr, luma_, chroma_, firstGroup, endGroup, k, row, next);
        }
        for (int x = groups * 32; tail && x < width_; ++x) {
            const int column = chroma_.columns[x / 2];
            pixel(luma[luma_.columns[x]], cb[column], cr[column], k, row + std::ptrdiff_t(x) * 4);
        }
    }
    // Stores past the cache are weakly ordered: the fence makes them land
    // before whatever the caller does next (showing the pixels).
    if (pastCache) _mm_sfence();
#else
    (void)store;
    (void)left;
    (void)right;
    (void)planes;
    (void)top;
    (void)rows;
    (void)out;
    (void)pitch;
#endif
}

}  // namespace slate
