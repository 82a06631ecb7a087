#include "platform/video/NearestPlaneScaler.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SLATE_NEAREST_SHUFFLES 1
#endif

namespace slate {

namespace {

constexpr int kRun = 16;       // destination samples per shuffle run
constexpr int kMaxLoads = 4;   // sixteen-byte loads per run: sources up to four times wider

// The source index nearest to the centre of each of `to` destination
// samples spread over `from` source samples.
void nearestIndices(int from, int to, std::vector<int>& indices) {
    indices.resize(static_cast<std::size_t>(to));
    for (int i = 0; i < to; ++i) {
        const long long index = (2LL * i + 1) * from / (2LL * to);
        indices[static_cast<std::size_t>(i)] = static_cast<int>(index < from ? index : from - 1);
    }
}

// Destination columns [x, end) of one row, one sample at a time (eight
// gathered into a word where the machine stores them in order).
void gatherRow(const std::uint8_t* in, std::uint8_t* out, const int* column, int x, int end) {
    if constexpr (std::endian::native == std::endian::little) {
        for (; x + 8 <= end; x += 8) {
            const int* c = column + x;
            const std::uint64_t word = std::uint64_t(in[c[0]]) | std::uint64_t(in[c[1]]) << 8 |
                                       std::uint64_t(in[c[2]]) << 16 | std::uint64_t(in[c[3]]) << 24 |
                                       std::uint64_t(in[c[4]]) << 32 | std::uint64_t(in[c[5]]) << 40 |
                                       std::uint64_t(in[c[6]]) << 48 | std::uint64_t(in[c[7]]) << 56;
            std::memcpy(out + x, &word, sizeof word);
        }
    }
    for (; x < end; ++x) out[x] = in[column[x]];
}

#ifdef SLATE_NEAREST_SHUFFLES

bool hasShuffles() {
    static const bool supported = __builtin_cpu_supports("ssse3");
    return supported;
}

// Sixteen destination samples per run: `Loads` unaligned loads from the
// run's start in the source row, each shuffled into its places, or-ed.
template <int Loads>
__attribute__((target("ssse3"))) void shuffleRow(const std::uint8_t* in, std::uint8_t* out, const int* starts,
                                                 const std::uint8_t* shuffles, int runs) {
    for (int run = 0; run < runs; ++run) {
        const std::uint8_t* from = in + starts[run];
        const std::uint8_t* order = shuffles + std::size_t(run) * Loads * kRun;
        __m128i gathered = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(order)));
        for (int load = 1; load < Loads; ++load) {
            const __m128i part =
                _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + load * kRun)),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(order + load * kRun)));
            gathered = _mm_or_si128(gathered, part);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + run * kRun), gathered);
    }
}

#else

bool hasShuffles() { return false; }

#endif

}  // namespace

void NearestPlaneScaler::plan(int fromWidth, int fromHeight, int toWidth, int toHeight) {
    if (fromWidth == fromWidth_ && fromHeight == fromHeight_ && toWidth == toWidth_ && toHeight == toHeight_)
        return;
    fromWidth_ = fromWidth;
    fromHeight_ = fromHeight;
    toWidth_ = toWidth;
    toHeight_ = toHeight;
    nearestIndices(fromWidth, toWidth, columns_);
    nearestIndices(fromHeight, toHeight, rows_);

    loads_ = 0;
    runStarts_.clear();
    runShuffles_.clear();
    const int runs = toWidth / kRun;
    if (!hasShuffles() || runs == 0) return;
    int loads = 1;
    for (int run = 0; run < runs; ++run) {
        const int span = columns_[std::size_t(run * kRun + kRun - 1)] - columns_[std::size_t(run * kRun)] + 1;
        loads = std::max(loads, (span + kRun - 1) / kRun);
    }
    // Every load stays inside the source row: a run near its end starts
    // early enough.
    if (loads > kMaxLoads || fromWidth < loads * kRun) return;
    loads_ = loads;
    runStarts_.resize(std::size_t(runs));
    runShuffles_.assign(std::size_t(runs) * std::size_t(loads) * kRun, 0x80);
    for (int run = 0; run < runs; ++run) {
        const int start = std::min(columns_[std::size_t(run * kRun)], fromWidth - loads * kRun);
        runStarts_[std::size_t(run)] = start;
        for (int i = 0; i < kRun; ++i) {
            const int offset = columns_[std::size_t(run * kRun + i)] - start;
            const std::size_t load = std::size_t(offset / kRun);
            runShuffles_[(std::size_t(run) * std::size_t(loads) + load) * kRun + std::size_t(i)] =
                std::uint8_t(offset % kRun);
        }
    }
}

NearestPlaneScaler::Plan NearestPlaneScaler::planFor(int fromWidth, int fromHeight, int toWidth,
                                                     int toHeight) {
    plan(fromWidth, fromHeight, toWidth, toHeight);
    return {rows_.data(),      columns_.data(),    loads_, static_cast<int>(runStarts_.size()),
            runStarts_.data(), runShuffles_.data()};
}

void NearestPlaneScaler::scale(const SourcePlane& source, const DestinationPlane& destination) {
    scaleBand(source, destination.width, destination.height, 0, destination);
}

void NearestPlaneScaler::scaleBand(const SourcePlane& source, int width, int height, int firstRow,
                                   const DestinationPlane& band) {
    if (!source.data || !band.data || source.width <= 0 || source.height <= 0 || width <= 0 || height <= 0 ||
        firstRow < 0 || band.height <= 0) {
        return;
    }
    plan(source.width, source.height, width, height);
    const int endRow = std::min(firstRow + band.height, height);
    const int runs = static_cast<int>(runStarts_.size());
    const int gathered = loads_ > 0 ? runs * kRun : 0;
    for (int y = firstRow; y < endRow; ++y) {
        const std::uint8_t* in = source.data + std::ptrdiff_t(rows_[std::size_t(y)]) * source.stride;
        std::uint8_t* out = band.data + std::ptrdiff_t(y - firstRow) * band.stride;
#ifdef SLATE_NEAREST_SHUFFLES
        // The next row's source is asked for while this one is gathered: a
        // picture just decoded on other cores is rarely in this one's cache,
        // and the rows read skip some, which the processor does not foresee.
        if (y + 1 < height) {
            const char* next =
                reinterpret_cast<const char*>(source.data + std::ptrdiff_t(rows_[std::size_t(y + 1)]) * source.stride);
            for (int offset = 0; offset < source.width; offset += 64) _mm_prefetch(next + offset, _MM_HINT_T0);
        }
#endif
#ifdef SLATE_NEAREST_SHUFFLES
        switch (loads_) {
            case 1:
                shuffleRow<1>(in, out, runStarts_.data(), runShuffles_.data(), runs);
                break;
            case 2:
                shuffleRow<2>(in, out, runStarts_.data(), runShuffles_.data(), runs);
                break;
            case 3:
                shuffleRow<3>(in, out, runStarts_.data(), runShuffles_.data(), runs);
                break;
            case 4:
                shuffleRow<4>(in, out, runStarts_.data(), runShuffles_.data(), runs);
                break;
            default:
                break;
        }
#endif
        gatherRow(in, out, columns_.data(), gathered, width);
    }
}

void scalePlaneNearest(const SourcePlane& source, const DestinationPlane& destination) {
    NearestPlaneScaler().scale(source, destination);
}

}  // namespace slate
