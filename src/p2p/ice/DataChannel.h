#pragma once
// One data channel. Label, protocol and reliability are fixed at creation;
// the open flag, the buffered amount and the outgoing queue are shared with
// the callers' threads, everything else belongs to the I/O loop.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "p2p/ice/SctpTransport.h"

namespace slate::ice {

class DataChannel {
public:
    struct Outgoing {
        uint32_t ppid;
        std::vector<uint8_t> bytes;  // one byte for the empty forms
        size_t size;                 // the caller's size, counted in the buffered amount
    };

    DataChannel(int id, std::string label, std::string protocol, SctpReliability reliability)
        : id_(id), label_(std::move(label)), protocol_(std::move(protocol)), reliability_(reliability) {}

    int id() const { return id_; }
    const std::string& label() const { return label_; }
    const std::string& protocol() const { return protocol_; }
    const SctpReliability& reliability() const { return reliability_; }

    bool isOpen() const { return open_.load(); }
    bool isClosed() const { return closed_.load(); }
    size_t bufferedAmount() const { return buffered_.load(); }
    void setLowThreshold(size_t amount) { lowThreshold_ = amount; }
    size_t lowThreshold() const { return lowThreshold_.load(); }

    // Any thread. False when the queue would pass its bound.
    bool enqueue(Outgoing message);
    enum class FlushResult { drained, blocked, failed };
    // Loop thread: sends from the front until the queue is empty or the
    // transport pushes back. `crossedLow` is set when the buffered amount fell
    // from above the low threshold to it or below.
    template <class Send>
    FlushResult flush(Send&& send, bool& crossedLow) {
        std::lock_guard lock(mutex_);
        while (!queue_.empty()) {
            SctpSend r = send(queue_.front());
            if (r == SctpSend::wouldBlock) return FlushResult::blocked;
            if (r == SctpSend::failed) return FlushResult::failed;
            size_t before = buffered_.load();
            buffered_ -= queue_.front().size;
            queue_.pop_front();
            size_t threshold = lowThreshold_.load();
            if (before > threshold && buffered_.load() <= threshold) crossedLow = true;
        }
        return FlushResult::drained;
    }
    bool hasQueued() {
        std::lock_guard lock(mutex_);
        return !queue_.empty();
    }

    // Loop-thread state.
    std::optional<uint16_t> stream;
    bool local = false;         // created by this side
    bool openSent = false;
    bool resetSent = false;
    void markOpen() { open_ = true; }
    void markClosed() {
        closed_ = true;
        open_ = false;
    }

private:
    static constexpr size_t kQueueLimit = 16 * 1024 * 1024;

    const int id_;
    const std::string label_;
    const std::string protocol_;
    const SctpReliability reliability_;
    std::atomic<bool> open_{false};
    std::atomic<bool> closed_{false};
    std::atomic<size_t> buffered_{0};
    std::atomic<size_t> lowThreshold_{0};
    std::mutex mutex_;
    std::deque<Outgoing> queue_;
};

}  // namespace slate::ice
