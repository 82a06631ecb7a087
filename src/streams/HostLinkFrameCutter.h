#pragma once
// Cuts the received byte stream of one host link into whole payloads.
//
// Bytes arrive in runs of any size (down to single bytes, or many frames in
// one read). The cutter keeps only the unfinished frame: a run is consumed
// frame by frame, and every payload that completes is handed on before the
// next one is cut, so at most one frame (16 MiB + 4 bytes) is ever held. A
// length is checked before any room is made for its payload; a length of 0
// or above 16 MiB is an error value, after which the caller closes the link.
// Room for an unfinished payload grows with the bytes received, never ahead
// of them, so a declared length costs nothing until its bytes arrive.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/Bytes.h"
#include "platform/Result.h"
#include "streams/HostLinkFrame.h"

namespace slate::streams {

// Receives the payloads of one link, strictly in arrival order and one at a
// time: the next payload is not cut before handlePayload has returned.
class HostLinkPayloadSink {
public:
    virtual ~HostLinkPayloadSink() = default;
    // One whole payload (without its length). The handler may end the link
    // and reset() the cutter; the cutter then stops at once and drops the
    // rest of the run, which belongs to the old link.
    virtual void handlePayload(Bytes payload) = 0;
};

class HostLinkFrameCutter {
public:
    // Consumes one run of received bytes, handing each completed payload to
    // `sink`. On a bad length the cutter empties itself and reports
    // badLength; payloads completed earlier in the run have been delivered.
    // Not re-entrant: the sink must not feed the cutter from handlePayload.
    Status<HostLinkFrameError> consume(ByteView bytes, HostLinkPayloadSink& sink);

    // Forgets the unfinished frame, for a new or dropped link. Safe to call
    // from handlePayload.
    void reset();
    // The bytes received and not yet cut (the unfinished frame, header
    // included), handed over to another reader; the cutter is then empty.
    Bytes takeUnframed();

    // Bytes held of the unfinished frame, its length field included.
    std::size_t buffered() const;

private:
    // Makes room for `more` payload bytes of the unfinished frame.
    void growFor(std::size_t more);

    std::array<std::uint8_t, kHostLinkHeaderSize> header_{};
    std::size_t headerHave_ = 0;
    std::optional<std::uint32_t> length_;  // set once the header is complete and valid
    Bytes partial_;                        // payload bytes received so far
    // Raised by every reset(), so a drain can tell that the link ended while
    // a payload was being handled.
    std::uint64_t resets_ = 0;
};

}  // namespace slate::streams
