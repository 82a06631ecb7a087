// The direct peer's data channel: the checks on attach, the channel's
// callbacks with the receive budget, the route text, and the send queue
// with its pump paced against the stack's send buffer.

#include <cstring>

#include "p2p/P2PDirectPeer.h"
#include "p2p/PeerCallbackRegistry.h"

namespace slate {

// Runs on the queue when the stack offers a channel. Only the first channel is kept. A later one,
// or one offered after close, is deleted without ending the peer. A wrong label or an unordered or
// unreliable channel is deleted and ends the peer with invalidChannel.
void P2PDirectPeer::attach(int dc) {
    if (ended_ || dc_ >= 0) {
        rtc_->deleteDataChannel(dc);
        return;
    }
    // The zeroed buffer and strnlen limit the read to 128 bytes even if the stack writes no
    // terminator.
    char label[128];
    std::memset(label, 0, sizeof label);
    if (rtc_->getDataChannelLabel(dc, label, sizeof label) < 0 ||
        std::string_view(label, strnlen(label, sizeof label)) != channelLabel) {
        rtc_->deleteDataChannel(dc);
        return close(Failure::invalidChannel);
    }
    rtcReliability reliability;
    std::memset(&reliability, 0, sizeof reliability);
    if (rtc_->getDataChannelReliability(dc, &reliability) < 0 || reliability.unordered ||
        reliability.unreliable) {
        rtc_->deleteDataChannel(dc);
        return close(Failure::invalidChannel);
    }
    dc_ = dc;
    // The channel's callbacks get the same token as the peer connection, so they find the same
    // box.
    rtc_->setUserPointer(dc_, PeerCallbackRegistry::pointer(token_));
    if (rtc_->setOpenCallback(dc_, &P2PDirectPeer::onChannelOpen) < 0 ||
        rtc_->setMessageCallback(dc_, &P2PDirectPeer::onChannelMessage) < 0 ||
        rtc_->setClosedCallback(dc_, &P2PDirectPeer::onChannelClosed) < 0 ||
        rtc_->setErrorCallback(dc_, &P2PDirectPeer::onChannelError) < 0 ||
        rtc_->setBufferedAmountLowThreshold(dc_, lowThreshold) < 0 ||
        rtc_->setBufferedAmountLowCallback(dc_, &P2PDirectPeer::onChannelBufferedAmountLow) < 0) {
        return close(Failure::native);
    }
    // The channel may already be open when it is offered. channelOpened checks opened_, so a later
    // open callback does nothing.
    if (rtc_->isOpen(dc_)) channelOpened();
}

void P2PDirectPeer::onChannelOpen(int, void* ptr) {
    if (auto box = PeerCallbackRegistry::lookup(ptr))
        box->emit([](P2PDirectPeer& peer) { peer.channelOpened(); });
}

void P2PDirectPeer::onChannelClosed(int, void* ptr) {
    if (auto box = PeerCallbackRegistry::lookup(ptr)) {
        box->emit([](P2PDirectPeer& peer) { peer.close(Failure::closed); });
    }
}

void P2PDirectPeer::onChannelError(int, const char*, void* ptr) {
    // The stack's error text is not carried on: it may name addresses.
    if (auto box = PeerCallbackRegistry::lookup(ptr)) {
        box->emit([](P2PDirectPeer& peer) { peer.close(Failure::native); });
    }
}

void P2PDirectPeer::onChannelBufferedAmountLow(int, void* ptr) {
    if (auto box = PeerCallbackRegistry::lookup(ptr)) box->emit([](P2PDirectPeer& peer) { peer.pump(); });
}

// Example: a size of -1 cast to unsigned is 4294967295, which is above 16384, so the peer closes.
// A 16384-byte message passes this check and is then counted against the box's receive budget. A
// message the budget refuses is dropped.
void P2PDirectPeer::onChannelMessage(int, const char* message, int size, void* ptr) {
    auto box = PeerCallbackRegistry::lookup(ptr);
    if (!box) return;
    // A negative size is a text message; read as unsigned it is too large.
    if (static_cast<unsigned int>(size) > static_cast<unsigned int>(chunkSize) || !message) {
        box->emit([](P2PDirectPeer& peer) { peer.close(Failure::invalidChannel); });
        return;
    }
    if (!box->reserve(size)) return;
    box->emitBytes(Bytes(message, message + size));
}

void P2PDirectPeer::deliver(Bytes bytes) {
    if (ended_ || !opened_) return;
    if (onData) onData(std::move(bytes));
}

void P2PDirectPeer::channelOpened() {
    // The check is repeated because this can run from a queued callback after the channel or the
    // peer has changed state.
    if (ended_ || opened_ || dc_ < 0 || !rtc_->isOpen(dc_)) return;
    opened_ = true;
    char local[2048], remote[2048];
    std::memset(local, 0, sizeof local);
    std::memset(remote, 0, sizeof remote);
    // If the pair cannot be read, the route text keeps its default and the open still goes ahead.
    // A pair of "typ host" on both sides gives "P2P · DTLS · host→host".
    if (rtc_->getSelectedCandidatePair(pc_, local, sizeof local, remote, sizeof remote) >= 0) {
        const std::string localKind =
            candidateKind(std::string_view(local, strnlen(local, sizeof local)), true);
        const std::string remoteKind =
            candidateKind(std::string_view(remote, strnlen(remote, sizeof remote)), true);
        // A relayed pair is never the direct path.
        if (localKind == "relay" || remoteKind == "relay") return close(Failure::invalidChannel);
        routeDescription_ = "P2P · DTLS · " + localKind + "→" + remoteKind;
    }
    if (onOpen) onOpen();
    pump();
}

// May be called from any thread. If the peer is gone by the time the block runs, the completion
// gets closed.
void P2PDirectPeer::send(Bytes bytes, Completion completion) {
    queue_.async(
        [weak = weak_from_this(), bytes = std::move(bytes), completion = std::move(completion)]() mutable {
            auto self = weak.lock();
            if (!self) {
                if (completion) completion(Failure::closed);
                return;
            }
            self->sendOnQueue(std::move(bytes), std::move(completion));
        });
}

void P2PDirectPeer::sendOnQueue(Bytes bytes, Completion completion) {
    if (ended_ || !opened_) {
        if (completion) completion(Failure::closed);
        return;
    }
    const auto size = static_cast<std::int64_t>(bytes.size());
    // sendLimit counts unsent bytes across the whole queue. Example: 1,040,000 queued plus 16,384
    // more is 1,056,384, which is above 1,048,576. The write is refused with overflow and the peer
    // closes.
    if (outputBytes_ + size > sendLimit) {
        if (completion) completion(Failure::overflow);
        return close(Failure::overflow);
    }
    outputBytes_ += size;
    output_.push_back(Write{std::move(bytes), 0, std::move(completion)});
    pump();
}

// Sends at most 16 pieces per pass and stops early once the stack holds 262144 bytes or more.
// Example: a 40,000-byte write goes out as 16384, 16384 and 7232 bytes.
void P2PDirectPeer::pump() {
    if (ended_ || !opened_ || dc_ < 0 || output_.empty()) return;
    for (int round = 0; round < messagesPerPump; ++round) {
        const int buffered = rtc_->getBufferedAmount(dc_);
        if (buffered < 0) return close(Failure::native);
        if (buffered >= pauseBufferedAmount) break;
        Write& front = output_.front();
        const std::size_t remaining = front.bytes.size() - front.offset;
        const std::size_t piece = std::min<std::size_t>(remaining, static_cast<std::size_t>(chunkSize));
        const char* data = reinterpret_cast<const char*>(front.bytes.data()) + front.offset;
        if (rtc_->sendMessage(dc_, data, static_cast<int>(piece)) < 0) return close(Failure::native);
        front.offset += piece;
        // Subtracting each piece as it is sent keeps sendLimit measuring only what is still
        // unsent.
        outputBytes_ -= static_cast<std::int64_t>(piece);
        if (front.offset == front.bytes.size()) {
            // The completion is moved out before pop_front, because the front element is destroyed
            // by the pop.
            auto completion = std::move(front.completion);
            output_.pop_front();
            if (completion) completion(std::nullopt);
            // The completion may have closed the peer.
            if (ended_) return;
        }
        if (output_.empty()) return;
    }
    // Work remains here, either because the round budget ran out or because the stack's buffer is
    // full. A retry after 10 ms is queued. pumpScheduled_ keeps at most one retry pending, and the
    // low-threshold callback can resume pump sooner.
    if (pumpScheduled_) return;
    pumpScheduled_ = true;
    queue_.asyncAfter(pumpRetrySeconds, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->pumpScheduled_ = false;
        self->pump();
    });
}

}  // namespace slate
