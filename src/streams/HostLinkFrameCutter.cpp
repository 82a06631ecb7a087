/*
 * Reassembles length-prefixed payloads from byte runs of any size. consume alternates between
 * filling the 4-byte header and filling the payload, and hands each whole payload to the sink. It
 * clears its state before that call, so the sink may reset(). resets_ counts resets so consume can
 * notice one and stop.
 */
#include "streams/HostLinkFrameCutter.h"

#include <algorithm>

namespace slate::streams {

Status<HostLinkFrameError> HostLinkFrameCutter::consume(ByteView bytes, HostLinkPayloadSink& sink) {
    // This is a snapshot of the reset count. If handlePayload resets the cutter, the rest of this
    // run is dropped once the handler returns.
    const std::uint64_t epoch = resets_;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (!length_) {
            // Header bytes may span runs. Example: with 1 byte held and a 2-byte run, take is 2,
            // leaving 3 of 4 bytes, and the loop stops.
            const std::size_t take = std::min(kHostLinkHeaderSize - headerHave_, bytes.size() - at);
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), take, header_.begin() + headerHave_);
            headerHave_ += take;
            at += take;
            if (headerHave_ < kHostLinkHeaderSize) break;
            const std::uint32_t length = readBE32(header_.data());
            if (!isValidHostLinkLength(length)) {
                reset();
                return fail(HostLinkFrameError::badLength);
            }
            length_ = length;
        }

        const std::size_t need = *length_ - partial_.size();
        const std::size_t take = std::min(need, bytes.size() - at);
        const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(at);
        at += take;
        Bytes payload;
        // Fast path: when nothing is buffered and the whole payload lies in this run, it is copied
        // once without growing partial_.
        if (partial_.empty() && take == need) {
            payload.assign(from, from + static_cast<std::ptrdiff_t>(take));  // whole payload in this run
        } else {
            growFor(take);
            partial_.insert(partial_.end(), from, from + static_cast<std::ptrdiff_t>(take));
            if (partial_.size() < *length_) break;
            payload = std::move(partial_);
        }

        // State is cleared before the sink runs, so a reset() inside the handler finds nothing
        // left to undo.
        partial_ = Bytes();
        length_.reset();
        headerHave_ = 0;
        sink.handlePayload(std::move(payload));
        if (resets_ != epoch) return {};
    }
    return {};
}

void HostLinkFrameCutter::growFor(std::size_t more) {
    // Room follows the bytes that came, doubling so a large frame is copied
    // only a few times, and never passes the declared length: a peer that
    // declares 16 MiB and sends a few bytes holds a few bytes of ours.
    const std::size_t wanted = partial_.size() + more;
    if (wanted <= partial_.capacity()) return;
    // Example: length 100, 10 bytes held at capacity 10, and 5 more arrive. wanted is 15, doubling
    // gives 20, and the cap is 100, so 20 is reserved.
    partial_.reserve(std::min<std::size_t>(*length_, std::max(wanted, partial_.capacity() * 2)));
}

void HostLinkFrameCutter::reset() {
    headerHave_ = 0;
    length_.reset();
    partial_ = Bytes();
    ++resets_;
}

Bytes HostLinkFrameCutter::takeUnframed() {
    Bytes out(header_.begin(), header_.begin() + static_cast<std::ptrdiff_t>(headerHave_));
    out.insert(out.end(), partial_.begin(), partial_.end());
    reset();
    return out;
}

std::size_t HostLinkFrameCutter::buffered() const {
    return headerHave_ + partial_.size();
}

}  // namespace slate::streams
