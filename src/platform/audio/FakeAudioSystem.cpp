/*
 * Simulates the audio session, engines and output buffer queues in memory so tests can drive them
 * by hand. Every simulated native call goes through enter(), which logs it, can block it until it
 * is released, and can make it fail with an armed error keyed by the call's first word. The
 * objects that platform() hands out share the system and per-engine or per-queue state, all
 * guarded by one lock, and the system tracks only the newest engine and queue. Tests play, finish
 * or render buffers, post notifications and feed capture buffers, and each callback into client
 * code runs after the lock is released.
 */
#include "platform/audio/FakeAudioSystem.h"

#include <cstring>
#include <deque>

namespace slate::audio {

// The made engine and its player share this state, and the system points at the newest one so its
// helpers can play, stop or capture on it.
struct FakeAudioSystem::Engine {
    bool running = false;
    bool playing = false;
    struct Scheduled {
        std::vector<float> samples;
        std::function<void()> played;
    };
    std::deque<Scheduled> scheduled;
    std::function<void()> configurationChanged;
    std::shared_ptr<std::function<void(const PcmBuffer&)>> tap;  // the input's tap, if installed
};

// Callbacks go through `owner`, and `queuedEnd` is the sample time at which the last enqueued
// buffer ends, so the next buffer starts no earlier than that.
struct FakeAudioSystem::Queue {
    BufferQueueOutput::Callback callback;
    BufferQueueOutput* owner = nullptr;  // null once disposed or destroyed
    std::vector<std::vector<std::byte>> buffers;
    struct Queued {
        int buffer = 0;
        std::size_t bytes = 0;
        double end = 0;  // sample time at which it has played
    };
    std::deque<Queued> queued;
    bool running = false;
    // It starts at zero. A test may set it to none, and currentTime then reports none.
    std::optional<double> sampleTime = 0.0;
    // When this is set, isRunning reports it instead of the `running` flag.
    std::optional<std::uint32_t> runningOverride;
    double queuedEnd = 0;
};

// The system is returned as a shared_ptr because platform() calls shared_from_this, which needs an
// owning shared_ptr to exist.
std::shared_ptr<FakeAudioSystem> FakeAudioSystem::create() {
    return std::shared_ptr<FakeAudioSystem>(new FakeAudioSystem());
}

FakeAudioSystem::~FakeAudioSystem() = default;

std::optional<AudioError> FakeAudioSystem::enter(const std::string& call) {
    // The wait below releases this lock while blocked, so release() and the rest of the fake keep
    // working while a call hangs.
    std::unique_lock lock(lock_);
    log_.push_back(call);
    // Hangs and failures key on the text before the first space, so `session.category playback 4`
    // matches an error armed for `session.category`.
    const std::string name = call.substr(0, call.find(' '));
    if (hung_.count(name)) {
        waiting_.insert(name);
        released_.wait(lock, [&] { return !hung_.count(name); });
        waiting_.erase(waiting_.find(name));
    }
    // Failures are checked after any hang ends, so one call can hang and then fail.
    const auto failure = failures_.find(name);
    if (failure == failures_.end()) return std::nullopt;
    return failure->second;
}

void FakeAudioSystem::failCall(const std::string& call, std::optional<AudioError> error) {
    std::lock_guard lock(lock_);
    // An error replaces any error already armed for the name, and none disarms it.
    if (error) {
        failures_[call] = *error;
    } else {
        failures_.erase(call);
    }
}

void FakeAudioSystem::hang(const std::string& call) {
    std::lock_guard lock(lock_);
    hung_.insert(call);
}

void FakeAudioSystem::release(const std::string& call) {
    {
        std::lock_guard lock(lock_);
        // The name is cleared under the lock before notifying, so the waiter's predicate sees it
        // gone when it wakes.
        hung_.erase(call);
    }
    released_.notify_all();
}

void FakeAudioSystem::releaseAll() {
    {
        std::lock_guard lock(lock_);
        hung_.clear();
    }
    released_.notify_all();
}

bool FakeAudioSystem::isHanging(const std::string& call) const {
    std::lock_guard lock(lock_);
    // A released call may not have woken yet; it no longer counts.
    return waiting_.count(call) > 0 && hung_.count(call) > 0;
}

bool FakeAudioSystem::hangsArmed() const {
    std::lock_guard lock(lock_);
    return !hung_.empty();
}

void FakeAudioSystem::setRecordPermission(RecordPermission permission) {
    std::lock_guard lock(lock_);
    permission_ = permission;
}

void FakeAudioSystem::setRoute(AudioRoute route) {
    std::lock_guard lock(lock_);
    route_ = std::move(route);
}

void FakeAudioSystem::setOutputVolume(double volume) {
    std::lock_guard lock(lock_);
    volume_ = volume;
}

void FakeAudioSystem::setInputFormat(std::optional<InputFormat> format) {
    std::lock_guard lock(lock_);
    inputFormat_ = format;
}

// The buffer goes to the newest engine's tap only while that engine runs. The method returns false
// when nothing would receive it.
bool FakeAudioSystem::capture(const PcmBuffer& buffer) {
    std::shared_ptr<std::function<void(const PcmBuffer&)>> tap;
    {
        std::lock_guard lock(lock_);
        if (!engine_ || !engine_->running || !engine_->tap) return false;
        // The tap is copied out, so it runs without the lock and stays alive even if
        // removeInputTap resets the field meanwhile.
        tap = engine_->tap;
    }
    (*tap)(buffer);
    return true;
}

std::vector<std::string> FakeAudioSystem::log() const {
    std::lock_guard lock(lock_);
    return log_;
}

void FakeAudioSystem::clearLog() {
    std::lock_guard lock(lock_);
    log_.clear();
}

int FakeAudioSystem::permissionRequests() const {
    std::lock_guard lock(lock_);
    return permissionRequests_;
}

void FakeAudioSystem::answerPermission(bool granted) {
    std::vector<std::function<void(bool)>> answers;
    {
        std::lock_guard lock(lock_);
        // Swapping out the pending answers answers each request once. Requests made afterwards
        // wait for the next call.
        answers.swap(permissionAnswers_);
    }
    for (auto& answer : answers) answer(granted);
}

// ---- the session ----

class FakeAudioSystem::Session final : public AudioSession {
public:
    explicit Session(std::shared_ptr<FakeAudioSystem> system) : system_(std::move(system)) {}

    Status<AudioError> setCategory(SessionCategory category, SessionMode, unsigned options) override {
        // The log word depends on the category alone, so the mode is not recorded and
        // playAndRecord logs as voiceChat.
        const std::string name = category == SessionCategory::playback ? "playback" : "voiceChat";
        if (auto error = system_->enter("session.category " + name + " " + std::to_string(options)))
            return fail(*error);
        return {};
    }
    Status<AudioError> setActive(bool active, unsigned options) override {
        // Activation logs only its name, while deactivation also logs its options, e.g.
        // `session.deactivate 1`.
        if (auto error =
                system_->enter(active ? "session.activate" : "session.deactivate " + std::to_string(options)))
            return fail(*error);
        return {};
    }
    RecordPermission recordPermission() override {
        std::lock_guard lock(system_->lock_);
        return system_->permission_;
    }
    void requestRecordPermission(std::function<void(bool)> answer) override {
        std::lock_guard lock(system_->lock_);
        ++system_->permissionRequests_;
        system_->permissionAnswers_.push_back(std::move(answer));
    }
    AudioRoute currentRoute() override {
        (void)system_->enter("session.route");
        std::lock_guard lock(system_->lock_);
        return system_->route_;
    }
    double outputVolume() override {
        (void)system_->enter("session.volume");
        std::lock_guard lock(system_->lock_);
        return system_->volume_;
    }
    void addObserver(std::weak_ptr<AudioSessionObserver> observer) override {
        std::lock_guard lock(system_->lock_);
        system_->observers_.push_back(std::move(observer));
    }

private:
    const std::shared_ptr<FakeAudioSystem> system_;
};

// ---- engines ----

class FakePlayer final : public AudioPlayerNode {
public:
    // The system is held by reference, and the owning FakeEngine's shared_ptr to the system keeps
    // it alive.
    FakePlayer(FakeAudioSystem& system, std::shared_ptr<FakeAudioSystem::Engine> state)
        : system_(system), state_(std::move(state)) {}

    void schedule(std::vector<float> samples, std::function<void()> played) override {
        (void)system_.enter("player.schedule");
        std::lock_guard lock(system_.lock_);
        state_->scheduled.push_back({std::move(samples), std::move(played)});
    }
    void play() override {
        (void)system_.enter("player.play");
        std::lock_guard lock(system_.lock_);
        state_->playing = true;
    }
    void stop() override {
        (void)system_.enter("player.stop");
        // The completions of dropped buffers run after the lock is released, so they may call back
        // into the fake.
        std::deque<FakeAudioSystem::Engine::Scheduled> dropped;
        {
            std::lock_guard lock(system_.lock_);
            state_->playing = false;
            dropped.swap(state_->scheduled);
        }
        for (auto& buffer : dropped)
            if (buffer.played) buffer.played();
    }
    bool isPlaying() const override {
        std::lock_guard lock(system_.lock_);
        return state_->playing;
    }

private:
    FakeAudioSystem& system_;
    const std::shared_ptr<FakeAudioSystem::Engine> state_;
};

class FakeEngine final : public AudioEngine {
public:
    // player_ is built from *system_, so system_ must be declared before it, as it is.
    FakeEngine(std::shared_ptr<FakeAudioSystem> system, std::shared_ptr<FakeAudioSystem::Engine> state)
        : system_(std::move(system)), state_(std::move(state)), player_(*system_, state_) {}

    AudioPlayerNode& player() override { return player_; }
    void prepare() override { (void)system_->enter("engine.prepare"); }
    Status<AudioError> start() override {
        if (auto error = system_->enter("engine.start")) return fail(*error);
        std::lock_guard lock(system_->lock_);
        state_->running = true;
        return {};
    }
    void stop() override {
        (void)system_->enter("engine.stop");
        std::lock_guard lock(system_->lock_);
        state_->running = false;
    }
    bool isRunning() const override {
        std::lock_guard lock(system_->lock_);
        return state_->running;
    }
    void setConfigurationChangeHandler(std::function<void()> handler) override {
        std::lock_guard lock(system_->lock_);
        state_->configurationChanged = std::move(handler);
    }
    InputFormat inputFormat() override {
        std::lock_guard lock(system_->lock_);
        // With no format set, the engine reports zero channels, which the interface treats as no
        // input.
        return system_->inputFormat_.value_or(InputFormat{});
    }
    // The frame count is ignored, and capture() delivers whatever buffer the test passes.
    void installInputTap(int, std::function<void(const PcmBuffer&)> block) override {
        std::lock_guard lock(system_->lock_);
        state_->tap = std::make_shared<std::function<void(const PcmBuffer&)>>(std::move(block));
    }
    void removeInputTap() override {
        std::lock_guard lock(system_->lock_);
        state_->tap.reset();
    }

private:
    const std::shared_ptr<FakeAudioSystem> system_;
    const std::shared_ptr<FakeAudioSystem::Engine> state_;
    FakePlayer player_;
};

// ---- output buffer queues ----

class FakeQueue final : public BufferQueueOutput {
public:
    // The queue registers itself as owner so that finishQueued and renderQueue can hand callbacks
    // this object. dispose() and the destructor clear it.
    FakeQueue(std::shared_ptr<FakeAudioSystem> system, std::shared_ptr<FakeAudioSystem::Queue> state)
        : system_(std::move(system)), state_(std::move(state)) {
        std::lock_guard lock(system_->lock_);
        state_->owner = this;
    }
    ~FakeQueue() override {
        std::lock_guard lock(system_->lock_);
        state_->owner = nullptr;
    }

    int allocateBuffer(std::size_t bytes, int& buffer) override {
        if (auto error = system_->enter("queue.allocate")) return error->code;
        std::lock_guard lock(system_->lock_);
        state_->buffers.emplace_back(bytes);
        buffer = static_cast<int>(state_->buffers.size()) - 1;
        return 0;
    }
    std::span<std::byte> bufferData(int buffer) override {
        std::lock_guard lock(system_->lock_);
        // at() throws std::out_of_range for an index that was never allocated.
        return state_->buffers.at(static_cast<std::size_t>(buffer));
    }
    int enqueue(int buffer, std::size_t bytes, std::optional<double>& startSample) override {
        if (auto error = system_->enter("queue.enqueue")) return error->code;
        std::lock_guard lock(system_->lock_);
        const double now = state_->sampleTime.value_or(0);
        // A buffer starts when the previous one ends, or now if the queue has drained. With time
        // 100 and nothing queued, 4096 bytes (1024 floats) run from 100 to 1124, and a second such
        // buffer runs from 1124 to 2148.
        const double start = std::max(now, state_->queuedEnd);
        state_->queuedEnd = start + static_cast<double>(bytes / sizeof(float));
        state_->queued.push_back({buffer, bytes, state_->queuedEnd});
        startSample = start;
        return 0;
    }
    int start() override {
        if (auto error = system_->enter("queue.start")) return error->code;
        std::lock_guard lock(system_->lock_);
        state_->running = true;
        return 0;
    }
    int stop() override {
        if (auto error = system_->enter("queue.stop")) return error->code;
        std::lock_guard lock(system_->lock_);
        // Pending buffers are dropped without callbacks, and queuedEnd and the sample time stay as
        // they were.
        state_->running = false;
        state_->queued.clear();
        return 0;
    }
    int dispose() override {
        if (auto error = system_->enter("queue.dispose")) return error->code;
        std::lock_guard lock(system_->lock_);
        // No more callbacks are delivered after this, though the state and its buffers remain.
        state_->owner = nullptr;
        return 0;
    }
    int isRunning(std::uint32_t& running) override {
        std::lock_guard lock(system_->lock_);
        running = state_->runningOverride.value_or(state_->running ? 1 : 0);
        return 0;
    }
    int volume(float& volume) override {
        std::lock_guard lock(system_->lock_);
        volume = static_cast<float>(system_->volume_);
        return 0;
    }
    int currentTime(std::optional<double>& sampleTime) override {
        std::lock_guard lock(system_->lock_);
        sampleTime = state_->sampleTime;
        return 0;
    }

private:
    const std::shared_ptr<FakeAudioSystem> system_;
    const std::shared_ptr<FakeAudioSystem::Queue> state_;
};

class FakeQueueFactory final : public BufferQueueFactory {
public:
    explicit FakeQueueFactory(std::shared_ptr<FakeAudioSystem> system) : system_(std::move(system)) {}
    std::unique_ptr<BufferQueueOutput> create(BufferQueueOutput::Callback callback, int& status) override {
        if (auto error = system_->enter("queue.create")) {
            status = error->code;
            return nullptr;
        }
        status = 0;
        auto state = std::make_shared<FakeAudioSystem::Queue>();
        state->callback = std::move(callback);
        {
            std::lock_guard lock(system_->lock_);
            // Only the newest queue is reachable by the test helpers. Older queues keep working
            // but can no longer be finished or rendered.
            system_->queue_ = state;
            ++system_->queuesMade_;
        }
        return std::make_unique<FakeQueue>(system_, state);
    }

private:
    const std::shared_ptr<FakeAudioSystem> system_;
};

AudioPlatform FakeAudioSystem::platform() {
    AudioPlatform platform;
    // Each piece holds a shared_ptr to the system, so the fake outlives every session, engine and
    // queue it hands out.
    auto self = shared_from_this();
    platform.session = std::make_shared<Session>(self);
    platform.makeEngine = [self]() -> std::unique_ptr<AudioEngine> {
        auto state = std::make_shared<Engine>();
        {
            std::lock_guard lock(self->lock_);
            // Each new engine replaces the tracked one, and from then on the helpers act on it
            // alone.
            self->engine_ = state;
            ++self->enginesMade_;
        }
        return std::make_unique<FakeEngine>(self, state);
    };
    platform.queues = std::make_shared<FakeQueueFactory>(self);
    return platform;
}

// ---- notifications ----

void FakeAudioSystem::postRouteChange(std::optional<unsigned> reason) {
    std::vector<std::weak_ptr<AudioSessionObserver>> observers;
    {
        std::lock_guard lock(lock_);
        // The observer list is copied, so observers run without the lock and may call back into
        // the fake. Expired observers are skipped.
        observers = observers_;
    }
    for (auto& weak : observers)
        if (auto observer = weak.lock()) observer->routeChanged(reason);
}

void FakeAudioSystem::postInterruption(std::optional<unsigned> type, std::optional<unsigned> options) {
    std::vector<std::weak_ptr<AudioSessionObserver>> observers;
    {
        std::lock_guard lock(lock_);
        observers = observers_;
    }
    for (auto& weak : observers)
        if (auto observer = weak.lock()) observer->interrupted(type, options);
}

void FakeAudioSystem::postMediaServicesReset() {
    std::vector<std::weak_ptr<AudioSessionObserver>> observers;
    {
        std::lock_guard lock(lock_);
        observers = observers_;
    }
    for (auto& weak : observers)
        if (auto observer = weak.lock()) observer->mediaServicesReset();
}

void FakeAudioSystem::postConfigurationChange() {
    std::function<void()> handler;
    {
        std::lock_guard lock(lock_);
        // Only the newest engine's handler runs, and it is copied out to run without the lock.
        if (engine_) handler = engine_->configurationChanged;
    }
    if (handler) handler();
}

// Only the flags drop. Scheduled buffers stay, and neither completions nor the configuration
// handler run.
void FakeAudioSystem::stopEngineBySystem() {
    std::lock_guard lock(lock_);
    if (engine_) {
        engine_->running = false;
        engine_->playing = false;
    }
}

// ---- the player and the queue, played by hand ----

std::size_t FakeAudioSystem::scheduledBuffers() const {
    std::lock_guard lock(lock_);
    return engine_ ? engine_->scheduled.size() : 0;
}

std::vector<std::vector<float>> FakeAudioSystem::playedSamples() const {
    std::lock_guard lock(lock_);
    return played_;
}

// Up to `count` buffers play in order whether or not play() was called, and their samples are
// recorded. Completions run after the lock is released, so they may schedule more.
void FakeAudioSystem::playScheduled(std::size_t count) {
    std::vector<std::function<void()>> completions;
    {
        std::lock_guard lock(lock_);
        // engine_ is tested first, so with no engine count is not touched. A count of 0 plays
        // nothing, and an empty schedule ends the loop early.
        while (engine_ && count-- > 0 && !engine_->scheduled.empty()) {
            played_.push_back(std::move(engine_->scheduled.front().samples));
            completions.push_back(std::move(engine_->scheduled.front().played));
            engine_->scheduled.pop_front();
        }
    }
    for (auto& completion : completions)
        if (completion) completion();
}

bool FakeAudioSystem::playerPlaying() const {
    std::lock_guard lock(lock_);
    return engine_ && engine_->playing;
}

bool FakeAudioSystem::engineRunning() const {
    std::lock_guard lock(lock_);
    return engine_ && engine_->running;
}

std::size_t FakeAudioSystem::enginesMade() const {
    std::lock_guard lock(lock_);
    return enginesMade_;
}

std::size_t FakeAudioSystem::queuedBuffers() const {
    std::lock_guard lock(lock_);
    return queue_ ? queue_->queued.size() : 0;
}

// The first `count` queued buffers finish even if the queue never started, and their bytes go into
// playedSamples. The sample time does not move.
void FakeAudioSystem::finishQueued(std::size_t count) {
    std::shared_ptr<Queue> queue;
    std::vector<int> finished;
    BufferQueueOutput* owner = nullptr;
    {
        std::lock_guard lock(lock_);
        queue = queue_;
        if (!queue) return;
        while (count-- > 0 && !queue->queued.empty()) {
            const int buffer = queue->queued.front().buffer;
            const std::size_t bytes = queue->queued.front().bytes;
            std::vector<float> samples(bytes / sizeof(float));
            // The bytes are read from the buffer now, so a buffer changed after it was enqueued
            // reports its new content.
            std::memcpy(samples.data(), queue->buffers[buffer].data(), bytes);
            played_.push_back(std::move(samples));
            finished.push_back(buffer);
            queue->queued.pop_front();
        }
        owner = queue->owner;
    }
    // A disposed or destroyed queue has no owner, so its buffers are still dequeued but no
    // callback runs.
    if (!owner) return;
    for (int buffer : finished) queue->callback(*owner, buffer);
}

// Advances the running queue's clock and finishes each buffer ending at or before the new time,
// recording no samples. For example, time 100 with ends 1124 and 2148 and frames 1024 gives time
// 1124 and finishes only the first.
void FakeAudioSystem::renderQueue(double frames) {
    std::shared_ptr<Queue> queue;
    std::vector<int> finished;
    BufferQueueOutput* owner = nullptr;
    {
        std::lock_guard lock(lock_);
        queue = queue_;
        if (!queue || !queue->running) return;
        // A sample time of none restarts the count from zero.
        queue->sampleTime = queue->sampleTime.value_or(0) + frames;
        while (!queue->queued.empty() && queue->queued.front().end <= *queue->sampleTime) {
            finished.push_back(queue->queued.front().buffer);
            queue->queued.pop_front();
        }
        owner = queue->owner;
    }
    if (!owner) return;
    for (int buffer : finished) queue->callback(*owner, buffer);
}

void FakeAudioSystem::setQueueSampleTime(std::optional<double> sampleTime) {
    std::lock_guard lock(lock_);
    // This acts on the newest queue only, and does nothing if no queue has been made.
    if (queue_) queue_->sampleTime = sampleTime;
}

void FakeAudioSystem::overrideQueueRunning(std::optional<std::uint32_t> running) {
    std::lock_guard lock(lock_);
    if (queue_) queue_->runningOverride = running;
}

std::size_t FakeAudioSystem::queuesMade() const {
    std::lock_guard lock(lock_);
    return queuesMade_;
}

}  // namespace slate::audio
