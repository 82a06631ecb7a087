#pragma once
// Scales one plane of 8-bit samples to another size by taking, for each
// destination sample, the source sample nearest to its centre: the way
// SDL's renderers stretch pictures unless told otherwise. Only the rows and
// columns kept are read, so making a picture smaller costs what the smaller
// picture holds, whatever the size of the larger one.
//
// A NearestPlaneScaler keeps what it worked out for one pair of sizes (the
// source index of every destination row and column, and on processors with
// SSSE3 the byte shuffles that gather sixteen samples at a time), so a
// stream of pictures of one size costs no set-up and no allocation per
// picture.

#include <cstdint>
#include <vector>

namespace slate {

struct SourcePlane {
    const std::uint8_t* data = nullptr;
    int stride = 0;  // bytes from one row to the next
    int width = 0;   // samples
    int height = 0;  // rows
};

struct DestinationPlane {
    std::uint8_t* data = nullptr;
    int stride = 0;
    int width = 0;
    int height = 0;
};

class NearestPlaneScaler {
public:
    // Does nothing when either plane is empty.
    void scale(const SourcePlane& source, const DestinationPlane& destination);
    // A band of a destination of `width` x `height` samples: its rows from
    // `firstRow` on, as scale() would write them, into `band`, whose first
    // row is row `firstRow` and whose height says how many rows it takes
    // (up to the destination's last). `band.width` is ignored.
    void scaleBand(const SourcePlane& source, int width, int height, int firstRow, const DestinationPlane& band);

    // What the scaler works out for a pair of sizes, for a caller that
    // gathers the samples itself: the source row of each destination row,
    // the source column of each destination column, and the runs of
    // sixteen columns gathered by shuffles (none when the processor or the
    // sizes do not suit them). Valid until the scaler is asked for other
    // sizes.
    struct Plan {
        const int* rows = nullptr;
        const int* columns = nullptr;
        int loads = 0;  // sixteen-byte loads a run; 0: no runs
        int runs = 0;   // runs of sixteen destination columns
        const int* runStarts = nullptr;
        const std::uint8_t* runShuffles = nullptr;  // loads * 16 bytes a run
    };
    Plan planFor(int fromWidth, int fromHeight, int toWidth, int toHeight);

private:
    void plan(int fromWidth, int fromHeight, int toWidth, int toHeight);

    int fromWidth_ = 0;
    int fromHeight_ = 0;
    int toWidth_ = 0;
    int toHeight_ = 0;
    std::vector<int> columns_;  // source column of each destination column
    std::vector<int> rows_;     // source row of each destination row
    // The gathering by shuffles: for each run of sixteen destination
    // columns, where its loads start in the source row and, for each of
    // `loads_` sixteen-byte loads, which byte goes where (0x80: none).
    // No runs when the processor or the sizes do not suit it.
    int loads_ = 0;
    std::vector<int> runStarts_;
    std::vector<std::uint8_t> runShuffles_;
};

// One plane at once, without keeping anything for the next.
void scalePlaneNearest(const SourcePlane& source, const DestinationPlane& destination);

}  // namespace slate
