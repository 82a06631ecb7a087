#pragma once
// Pieces shared by the relay upgrade's end-to-end tests: a numbered byte
// pattern, and a sender that streams that pattern through a remote client
// until stopped. The remote rig brings the ICE stack whose first peer
// connection fails (`FailFirstPeer`).

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "relay/RemoteRig.h"

namespace slate::test {

// The byte at offset `at` of a stream: a count that does not repeat with
// any short period, so a lost, doubled or swapped piece shows.
inline std::uint8_t patternByte(std::uint64_t at, std::uint8_t salt) {
    return static_cast<std::uint8_t>((at * 131 + at / 251 + salt) & 0xff);
}

inline Bytes patternBytes(std::uint64_t from, std::size_t size, std::uint8_t salt) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = patternByte(from + i, salt);
    return out;
}

// Index of the first byte that differs from the pattern, or none.
inline std::optional<std::size_t> firstMismatch(const Bytes& received, std::uint8_t salt) {
    for (std::size_t i = 0; i < received.size(); ++i) {
        if (received[i] != patternByte(i, salt)) return i;
    }
    return std::nullopt;
}

// Writes the pattern through `client` in pieces of varying size (some
// larger than one record), each after the previous one completed, until
// stop(); a failed write ends the stream.
class PatternStreamer {
public:
    PatternStreamer(std::shared_ptr<P2PRemoteClient> client, std::uint8_t salt)
        : client_(std::move(client)), salt_(salt), thread_([this] { run(); }) {}
    ~PatternStreamer() { stop(); }

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::uint64_t sent() const { return sent_; }
    bool failed() const { return failed_; }
    // Waits until at least `bytes` went out (or the stream failed).
    bool waitSent(std::uint64_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (sent_ >= bytes || failed_) return sent_ >= bytes;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    void run() {
        std::uint64_t index = 0;
        while (!stopping_) {
            const std::size_t size = 1 + (index * 7919) % 40000;
            ++index;
            std::mutex mutex;
            std::condition_variable done;
            std::optional<std::optional<RelayClientError>> result;
            client_->sendPlainData(patternBytes(sent_, size, salt_),
                                   [&](std::optional<RelayClientError> error) {
                                       std::lock_guard lock(mutex);
                                       result = error;
                                       done.notify_all();
                                   });
            std::unique_lock lock(mutex);
            if (!done.wait_for(lock, std::chrono::seconds(60), [&] { return result.has_value(); }) ||
                *result) {
                failed_ = true;
                // The completion may still come; wait for it so it finds
                // its variables.
                done.wait(lock, [&] { return result.has_value(); });
                return;
            }
            sent_ += size;
            // A little room between writes, so the stream does not crowd out
            // the upgrade's own messages on a loaded machine.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::shared_ptr<P2PRemoteClient> client_;
    const std::uint8_t salt_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

// Stops both streams and checks that each end received exactly what the
// other sent (salt 1 from the tablet, 2 from the host).
inline void finishStreams(RemoteProbe& tablet, RemoteProbe& host, PatternStreamer& fromTablet,
                          PatternStreamer& fromHost) {
    fromTablet.stop();
    fromHost.stop();
    EXPECT_FALSE(fromTablet.failed());
    EXPECT_FALSE(fromHost.failed());
    ASSERT_TRUE(host.waitReceived(fromTablet.sent(), std::chrono::seconds(60))) << host.describe();
    ASSERT_TRUE(tablet.waitReceived(fromHost.sent(), std::chrono::seconds(60))) << tablet.describe();
    const Bytes atHost = host.received();
    const Bytes atTablet = tablet.received();
    EXPECT_EQ(atHost.size(), fromTablet.sent());
    EXPECT_EQ(atTablet.size(), fromHost.sent());
    EXPECT_EQ(firstMismatch(atHost, 1), std::nullopt);
    EXPECT_EQ(firstMismatch(atTablet, 2), std::nullopt);
}

}  // namespace slate::test
