#pragma once
// Where the screen reports the speaker path for later inspection: the
// user's audio choice as it is applied or suspended, the host's speaker
// state for the current transport generation, and the local controller's
// state for the current media epoch. The screen checks the generation and
// the epoch before it reports, so stale reports never reach the record.

#include <cstdint>

namespace slate::media {

class SpeakerTraceRecorder {
public:
    virtual ~SpeakerTraceRecorder() = default;
    virtual void request(bool speaker, std::int64_t generation) = 0;
    virtual void hostState(bool ready, std::int64_t generation) = 0;
    virtual void state(bool active, bool failed, std::int64_t epoch) = 0;
};

}  // namespace slate::media
