/*
 * Builds the SDL audio platform on one shared SdlAudioDevice. The engine's player node and each
 * buffer queue are PullSources that the device mixes on its thread. The engine opens its capture
 * device on the first inputFormat() call. The player node and the queue core gather finished
 * buffers under their lock and run completions only after releasing it, so a completion may
 * schedule or enqueue again. The queue core counts a sample time that grows with every rendered
 * frame while running, and enqueue() places each buffer at the later of that time and the end of
 * the last queued one.
 */
#include "platform/audio/SdlAudioOutputs.h"

#include "platform/Log.h"
#include "platform/audio/SdlAudioCapture.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace slate::audio {

namespace {

// The engine's player node: scheduled buffers in order; each completion
// runs on the device thread once its last sample was rendered.
class SdlPlayerNode final : public AudioPlayerNode, public PullSource {
public:
    // Appended under lock_, since render() pops the same deque on the device thread.
    void schedule(std::vector<float> samples, std::function<void()> played) override {
        std::lock_guard lock(lock_);
        pending_.push_back({std::move(samples), 0, std::move(played)});
    }
    void play() override { playing_ = true; }
    // Takes every pending buffer, including one partly played, and runs its completion on the
    // caller's thread. Because render() and stop() both remove buffers under lock_, each scheduled
    // buffer's completion runs exactly once.
    void stop() override {
        playing_ = false;
        std::deque<Scheduled> dropped;
        {
            std::lock_guard lock(lock_);
            dropped.swap(pending_);
        }
        for (auto& buffer : dropped)
            if (buffer.played) buffer.played();
    }
    bool isPlaying() const override { return playing_; }

    // Mixes across buffer boundaries. With 300 and 400 samples pending and 512 frames wanted, the
    // first buffer finishes and its completion is queued, and 212 samples of the second are mixed,
    // with the rest carried to the next call.
    void render(float* mix, int frames) override {
        // A stopped node adds nothing and keeps its pending buffers until play() or stop().
        if (!playing_) return;
        std::vector<std::function<void()>> done;
        {
            std::lock_guard lock(lock_);
            int at = 0;
            while (at < frames && !pending_.empty()) {
                auto& front = pending_.front();
                const auto take = std::min<std::size_t>(front.samples.size() - front.read, frames - at);
                for (std::size_t i = 0; i < take; ++i) mix[at + i] += front.samples[front.read + i];
                front.read += take;
                at += static_cast<int>(take);
                if (front.read == front.samples.size()) {
                    done.push_back(std::move(front.played));
                    pending_.pop_front();
                }
            }
        }
        for (auto& played : done)
            if (played) played();
    }

private:
    struct Scheduled {
        std::vector<float> samples;
        std::size_t read = 0;
        std::function<void()> played;
    };
    std::mutex lock_;
    std::deque<Scheduled> pending_;  // guarded by lock_
    std::atomic<bool> playing_{false};
};

class SdlAudioEngine final : public AudioEngine {
public:
    SdlAudioEngine(std::shared_ptr<SdlAudioDevice> device, std::optional<std::string> microphone)
        : device_(std::move(device)),
          player_(std::make_shared<SdlPlayerNode>()),
          microphone_(std::move(microphone)) {}
    // Detaches first so the device stops rendering this player. Destroying the capture under
    // captureLock_ closes its SDL device, which waits for a tap in progress.
    ~SdlAudioEngine() override {
        device_->detach(player_.get());
        std::lock_guard lock(captureLock_);
        capture_.reset();
    }

    AudioPlayerNode& player() override { return *player_; }
    void prepare() override {}
    // A repeated attach is harmless because the device ignores duplicates. Capture resumes here
    // only if the input is already open; otherwise inputFormat() applies running_ when it opens
    // it.
    Status<AudioError> start() override {
        device_->attach(player_);
        running_ = true;
        std::lock_guard lock(captureLock_);
        if (capture_) capture_->setRunning(true);
        return {};
    }
    // Detaching stops rendering, but buffers already scheduled stay pending in the player.
    void stop() override {
        device_->detach(player_.get());
        running_ = false;
        std::lock_guard lock(captureLock_);
        if (capture_) capture_->setRunning(false);
    }
    bool isRunning() const override { return running_; }
    void setConfigurationChangeHandler(std::function<void()>) override {}

    // After one failed open, captureFailed_ stops later calls from retrying, and each returns an
    // empty format. A capture opened before start() starts paused, and stays paused until a tap is
    // also installed.
    InputFormat inputFormat() override {
        std::lock_guard lock(captureLock_);
        if (!capture_ && !captureFailed_) {
            auto opened = SdlAudioCapture::open(microphone_);
            if (!opened) {
                // Said once per engine; the controller reports the missing input.
                captureFailed_ = true;
                log::warning("Audio", "no microphone: %s", opened.error().description.c_str());
                return {};
            }
            capture_ = std::move(*opened);
            capture_->setRunning(running_);
        }
        return capture_ ? capture_->format() : InputFormat{};
    }
    // Ignored when the capture is not open, either because inputFormat() was never called or
    // because it failed.
    void installInputTap(int bufferFrames, std::function<void(const PcmBuffer&)> block) override {
        std::lock_guard lock(captureLock_);
        if (capture_) capture_->setTap(bufferFrames, std::move(block));
    }
    void removeInputTap() override {
        std::lock_guard lock(captureLock_);
        if (capture_) capture_->clearTap();
    }

private:
    const std::shared_ptr<SdlAudioDevice> device_;
    const std::shared_ptr<SdlPlayerNode> player_;
    const std::optional<std::string> microphone_;
    std::atomic<bool> running_{false};
    std::mutex captureLock_;
    std::unique_ptr<SdlAudioCapture> capture_;  // guarded by captureLock_
    bool captureFailed_ = false;                // guarded by captureLock_
};

// The rendering half of an output buffer queue, shared with the device.
// The sample time runs while the queue runs, with or without data, as an
// output queue's timeline does.
class QueueCore final : public PullSource {
public:
    QueueCore(BufferQueueOutput& owner, BufferQueueOutput::Callback callback)
        : owner_(&owner), callback_(std::move(callback)) {}

    // Runs on the device thread. Samples are copied out of byte storage with memcpy, so no float
    // alignment is assumed. The sample time advances by every requested frame, even when the queue
    // runs dry partway or is empty, so it follows the device clock rather than the data.
    void render(float* mix, int frames) override {
        std::vector<int> finished;
        {
            std::lock_guard lock(lock_);
            if (!running_) return;
            int at = 0;
            while (at < frames && !queued_.empty()) {
                auto& front = queued_.front();
                const auto& data = buffers_[front.buffer];
                const std::size_t total = front.bytes / sizeof(float);
                const auto take = std::min<std::size_t>(total - front.read, frames - at);
                for (std::size_t i = 0; i < take; ++i) {
                    float sample;
                    std::memcpy(&sample, data.data() + (front.read + i) * sizeof(float), sizeof sample);
                    mix[at + i] += sample;
                }
                front.read += take;
                at += static_cast<int>(take);
                if (front.read == total) {
                    finished.push_back(front.buffer);
                    queued_.pop_front();
                }
            }
            sampleTime_ += frames;
        }
        // Callbacks run under callbackLock_ but not lock_, so a callback may enqueue again.
        // disown() takes the same lock, so no callback reaches an owner being destroyed.
        std::lock_guard calling(callbackLock_);
        if (!owner_) return;
        for (int buffer : finished) callback_(*owner_, buffer);
    }

    // Ends the callbacks; waits for one in progress.
    void disown() {
        std::lock_guard calling(callbackLock_);
        owner_ = nullptr;
    }

    std::mutex lock_;
    std::vector<std::vector<std::byte>> buffers_;  // guarded by lock_
    struct Queued {
        int buffer = 0;
        std::size_t bytes = 0;
        std::size_t read = 0;  // samples
    };
    std::deque<Queued> queued_;  // guarded by lock_
    bool running_ = false;       // guarded by lock_
    double sampleTime_ = 0;      // guarded by lock_
    // The sample time at which the last enqueued buffer ends.
    double queuedEnd_ = 0;       // guarded by lock_

private:
    std::mutex callbackLock_;
    BufferQueueOutput* owner_;  // guarded by callbackLock_; null once disowned
    const BufferQueueOutput::Callback callback_;
};

class SdlBufferQueue final : public BufferQueueOutput {
public:
    SdlBufferQueue(std::shared_ptr<SdlAudioDevice> device, Callback callback)
        : device_(std::move(device)), core_(std::make_shared<QueueCore>(*this, std::move(callback))) {
        device_->attach(core_);
    }
    ~SdlBufferQueue() override { (void)dispose(); }

    // Buffers are never freed, and an id is the buffer's index from 0. Growing the outer vector
    // moves the inner vectors without moving their storage, so spans from earlier bufferData()
    // calls stay valid.
    int allocateBuffer(std::size_t bytes, int& buffer) override {
        std::lock_guard lock(core_->lock_);
        core_->buffers_.emplace_back(bytes);
        buffer = static_cast<int>(core_->buffers_.size()) - 1;
        return 0;
    }
    // at() throws on an id that was never allocated.
    std::span<std::byte> bufferData(int buffer) override {
        std::lock_guard lock(core_->lock_);
        return core_->buffers_.at(static_cast<std::size_t>(buffer));
    }
    // A bad id, a length over the buffer's size or a length that is not a whole number of floats
    // returns kStatusParameterError and leaves startSample unset. A buffer starts where the
    // previous one ends, or now if the queue has drained: at sample time 1000 with queuedEnd_ 800,
    // a 1920-byte buffer starts at 1000 and ends at 1480.
    int enqueue(int buffer, std::size_t bytes, std::optional<double>& startSample) override {
        std::lock_guard lock(core_->lock_);
        if (buffer < 0 || static_cast<std::size_t>(buffer) >= core_->buffers_.size() ||
            bytes > core_->buffers_[buffer].size() || bytes % sizeof(float) != 0)
            return kStatusParameterError;
        const double start = std::max(core_->queuedEnd_, core_->sampleTime_);
        core_->queuedEnd_ = start + static_cast<double>(bytes / sizeof(float));
        core_->queued_.push_back({buffer, bytes, 0});
        startSample = start;
        return 0;
    }
    int start() override {
        std::lock_guard lock(core_->lock_);
        core_->running_ = true;
        return 0;
    }
    // Drops every queued buffer without calling the callback for it. The sample time and
    // queuedEnd_ are kept.
    int stop() override {
        std::lock_guard lock(core_->lock_);
        core_->running_ = false;
        core_->queued_.clear();
        return 0;
    }
    // Runs only once. After the detach, disown() waits for a callback in progress; a render on a
    // list fill() already copied may still mix samples but calls nothing back. The device thread's
    // copy keeps the core alive until then.
    int dispose() override {
        if (disposed_) return 0;
        disposed_ = true;
        device_->detach(core_.get());
        core_->disown();
        return 0;
    }
    int isRunning(std::uint32_t& running) override {
        std::lock_guard lock(core_->lock_);
        running = core_->running_ ? 1 : 0;
        return 0;
    }
    int volume(float& volume) override {
        volume = 1.0f;
        return 0;
    }
    int currentTime(std::optional<double>& sampleTime) override {
        std::lock_guard lock(core_->lock_);
        sampleTime = core_->sampleTime_;
        return 0;
    }

private:
    const std::shared_ptr<SdlAudioDevice> device_;
    const std::shared_ptr<QueueCore> core_;
    bool disposed_ = false;
};

class SdlBufferQueueFactory final : public BufferQueueFactory {
public:
    explicit SdlBufferQueueFactory(std::shared_ptr<SdlAudioDevice> device) : device_(std::move(device)) {}
    // Creation cannot fail here, so status is always 0.
    std::unique_ptr<BufferQueueOutput> create(BufferQueueOutput::Callback callback, int& status) override {
        status = 0;
        return std::make_unique<SdlBufferQueue>(device_, std::move(callback));
    }

private:
    const std::shared_ptr<SdlAudioDevice> device_;
};

class SdlAudioSession final : public AudioSession {
public:
    SdlAudioSession(std::shared_ptr<SdlAudioDevice> device, std::string microphone)
        : device_(std::move(device)), microphone_(std::move(microphone)) {}
    Status<AudioError> setCategory(SessionCategory, SessionMode, unsigned) override { return {}; }
    Status<AudioError> setActive(bool, unsigned) override { return {}; }
    // Reads and writes of asked_ are atomic, so the answer is consistent from any thread.
    RecordPermission recordPermission() override {
        return asked_ ? RecordPermission::granted : RecordPermission::undetermined;
    }
    // Nothing to ask the user here: the answer is yes.
    void requestRecordPermission(std::function<void(bool)> answer) override {
        asked_ = true;
        answer(true);
    }
    AudioRoute currentRoute() override {
        return {{{microphone_, "MicrophoneBuiltIn"}}, {{device_->name(), kPortSpeaker}}};
    }
    double outputVolume() override { return 1.0; }
    void addObserver(std::weak_ptr<AudioSessionObserver>) override {}

private:
    const std::shared_ptr<SdlAudioDevice> device_;
    const std::string microphone_;
    std::atomic<bool> asked_{false};
};

}  // namespace

// Every engine made shares the one device and gets the same microphone name. The session names the
// microphone "SDL microphone" when none is given.
AudioPlatform makeSdlAudioPlatform(std::shared_ptr<SdlAudioDevice> device, std::optional<std::string> microphone) {
    AudioPlatform platform;
    platform.session = std::make_shared<SdlAudioSession>(device, microphone.value_or("SDL microphone"));
    platform.makeEngine = [device, microphone]() -> std::unique_ptr<AudioEngine> {
        return std::make_unique<SdlAudioEngine>(device, microphone);
    };
    platform.queues = std::make_shared<SdlBufferQueueFactory>(device);
    return platform;
}

}  // namespace slate::audio
