#pragma once
// An output buffer queue: the application allocates a fixed set of byte
// buffers, fills and enqueues them, and the queue calls back on its own
// thread as each one finishes playing. The stream format is fixed: 32-bit
// float, 24000 Hz, mono, packed. Statuses are the platform's: 0 is success.
// stop() and dispose() may block on a real system.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace slate::audio {

inline constexpr int kStatusParameterError = -50;

class BufferQueueOutput {
public:
    // Runs on the queue's thread with the queue and the finished buffer.
    using Callback = std::function<void(BufferQueueOutput& queue, int buffer)>;

    virtual ~BufferQueueOutput() = default;
    // A new buffer of `bytes`; its index in `buffer`.
    virtual int allocateBuffer(std::size_t bytes, int& buffer) = 0;
    virtual std::span<std::byte> bufferData(int buffer) = 0;
    // Enqueues the first `bytes` of the buffer after what is queued; the
    // sample time at which it starts playing when the queue knows it.
    virtual int enqueue(int buffer, std::size_t bytes, std::optional<double>& startSample) = 0;
    virtual int start() = 0;
    virtual int stop() = 0;     // at once, dropping what is queued
    virtual int dispose() = 0;  // at once; after success the queue calls back no more
    virtual int isRunning(std::uint32_t& running) = 0;
    virtual int volume(float& volume) = 0;
    // The current sample time, when the queue has one.
    virtual int currentTime(std::optional<double>& sampleTime) = 0;
};

class BufferQueueFactory {
public:
    virtual ~BufferQueueFactory() = default;
    // A new queue; on failure the status, and possibly a queue anyway (which
    // the caller must still stop and dispose).
    virtual std::unique_ptr<BufferQueueOutput> create(BufferQueueOutput::Callback callback, int& status) = 0;
};

}  // namespace slate::audio
