#pragma once
// Fingers on the canvas and whether the current (or last) sequence may
// reach the host: a second finger or a cancellation turns taps, long
// presses and one-finger pans of that sequence into local gestures only.

#include <cstdint>

namespace slate {

struct ZoomTouchSequencePolicy {
    std::int64_t count = 0;     // fingers down now
    bool blocksRemote = false;  // the sequence used 2+ fingers or was cancelled

    // Returns true when this starts a new sequence (the first finger).
    bool fingersBegan(std::int64_t fingers) {
        const bool first = count == 0;
        if (first) blocksRemote = false;
        count = fingers;
        if (fingers >= 2) blocksRemote = true;
        return first;
    }
    void fingersEnded(std::int64_t fingers) { count = fingers; }
    void cancelled() {
        count = 0;
        blocksRemote = true;
    }
};

}  // namespace slate
