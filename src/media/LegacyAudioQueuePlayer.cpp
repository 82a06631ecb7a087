/*
 * Drives one native buffer queue through a context shared with its callback. make() creates the
 * queue and its 32 buffers. enqueue() fills a free slot and marks it busy; the queue's callback
 * frees that slot and reports its frames and generation. stop() stops and disposes the queue once.
 * The context's lock guards the slots and flags, and each native call shown is made outside it.
 * After a failed disposal the player refuses further work, the shared quarantine is set, and the
 * destructor leaves the queue alive.
 */
#include "media/LegacyAudioQueuePlayer.h"

#include <cmath>
#include <cstring>
#include <limits>

// The leak checker is there under AddressSanitizer: gcc says so with
// __SANITIZE_ADDRESS__, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define SLATE_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SLATE_LEAK_CHECKER 1
#endif
#endif
#if defined(SLATE_LEAK_CHECKER)
#include <sanitizer/lsan_interface.h>
#endif

namespace slate::media {

namespace {

constexpr int kParameterError = audio::kStatusParameterError;

// A sample time as a whole number, truncated, for the stage text.
std::int64_t whole(double value) {
    // Non-finite values give 0; values at or beyond about ±9.2e18 saturate to the int64 limits,
    // because casting an out-of-range double is undefined.
    if (!std::isfinite(value)) return 0;
    if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

}  // namespace

// Puts the stage and the native status in both the code and the text: stage "start" with status 1
// reads "AudioQueue start failed (OSStatus 1)".
AudioFault LegacyAudioQueuePlayer::failure(const char* stage, int status) {
    return {kErrorDomain, status,
            std::string("AudioQueue ") + stage + " failed (OSStatus " + std::to_string(status) + ")"};
}

LegacyAudioQueuePlayer::LegacyAudioQueuePlayer(std::shared_ptr<AudioQueueQuarantine> quarantine,
                                               Completion onCompletion)
    : quarantine_(std::move(quarantine)), context_(std::make_shared<CallbackContext>()) {
    // The completion is kept in the context, so the native callback can reach it without the
    // player.
    context_->onCompletion = std::move(onCompletion);
}

Result<std::shared_ptr<LegacyAudioQueuePlayer>, AudioFault> LegacyAudioQueuePlayer::make(
    audio::BufferQueueFactory& queues, std::shared_ptr<AudioQueueQuarantine> quarantine,
    Completion onCompletion) {
    // Once any queue has failed to dispose, no new player is made.
    if (quarantine->isSet()) return fail(failure("processQuarantinedRestartRequired", kParameterError));
    std::shared_ptr<LegacyAudioQueuePlayer> player(
        new LegacyAudioQueuePlayer(std::move(quarantine), std::move(onCompletion)));
    int status = 0;
    // The callback keeps the context, not the player, alive.
    auto queue = queues.create([context = player->context_](audio::BufferQueueOutput& from,
                                                            int buffer) { finished(*context, from, buffer); },
                               status);
    if (!queue) return fail(failure("create", status));
    {
        // Recorded before the status check, so the stop() calls below can find and dispose the
        // created queue.
        std::lock_guard lock(player->context_->lock);
        player->context_->queue = queue.get();
    }
    player->queue_ = std::move(queue);
    // A queue that came with a nonzero status is stopped and disposed first; a failed disposal is
    // reported instead of the create error.
    if (status != 0) {
        if (auto stopped = player->stop(); !stopped) return fail(stopped.error());
        return fail(failure("create", status));
    }
    std::vector<Slot> slots;
    slots.reserve(kBufferCount);
    for (int i = 0; i < kBufferCount; ++i) {
        int buffer = -1;
        // Each buffer holds bufferBytes, room for maximumFrames 32-bit floats; a failed allocation
        // tears the queue down as above.
        status = player->queue_->allocateBuffer(bufferBytes, buffer);
        if (status != 0 || buffer < 0) {
            if (auto stopped = player->stop(); !stopped) return fail(stopped.error());
            return fail(failure("allocate", status));
        }
        slots.push_back({buffer, 0, 0, false});
    }
    // The slots are published last; until then enqueue() finds none free and finished() finds no
    // match.
    std::lock_guard lock(player->context_->lock);
    player->context_->slots = std::move(slots);
    return player;
}

LegacyAudioQueuePlayer::~LegacyAudioQueuePlayer() {
    (void)stop();
    // Errors from stop() are ignored; what matters is whether disposal failed, now or earlier.
    bool keep = false;
    {
        std::lock_guard lock(context_->lock);
        keep = context_->disposalFailed;
    }
    // The queue's thread may still call into a queue that did not dispose:
    // it stays alive, with its context, until the process ends.
    if (keep) {
        // Releasing the unique_ptr means the queue is never destroyed, and the callback's copy of
        // the context keeps that alive too.
        auto* kept = queue_.release();
#if defined(SLATE_LEAK_CHECKER)
        // Kept on purpose: not a leak for the leak checker.
        __lsan_ignore_object(kept);
#endif
        (void)kept;
    }
}

void LegacyAudioQueuePlayer::finished(CallbackContext& context, audio::BufferQueueOutput& queue, int buffer) {
    int frames = 0;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(context.lock);
        // Callbacks arriving after stop() began, or from a queue this context no longer holds, are
        // dropped.
        if (context.stopping || context.queue != &queue) return;
        bool found = false;
        for (auto& slot : context.slots) {
            // Only a busy slot with this buffer counts, so a repeated completion for the same
            // buffer finds it free and does nothing.
            if (slot.busy && slot.buffer == buffer) {
                frames = slot.frames;
                generation = slot.generation;
                slot.busy = false;
                slot.frames = 0;
                found = true;
                break;
            }
        }
        if (!found) return;
    }
    // Called after the lock is released, so the completion may call enqueue(), which takes the
    // same non-recursive mutex, without deadlock.
    if (context.onCompletion) context.onCompletion(frames, generation);
}

Status<AudioFault> LegacyAudioQueuePlayer::start() {
    audio::BufferQueueOutput* queue = nullptr;
    {
        std::lock_guard lock(context_->lock);
        // A stopping player, or one without a queue, cannot be started; a player that is already
        // playing returns at once.
        if (context_->stopping || !context_->queue) return fail(failure("startStopped", kParameterError));
        if (context_->playing) return {};
        queue = context_->queue;
    }
    // The native start runs outside the lock; playing and the start count change only when it
    // succeeds.
    if (const int status = queue->start(); status != 0) return fail(failure("start", status));
    std::lock_guard lock(context_->lock);
    context_->playing = true;
    ++context_->nativeStartCount;
    return {};
}

Result<bool, AudioFault> LegacyAudioQueuePlayer::enqueue(const PlaybackBuffer& buffer,
                                                         std::uint64_t generation) {
    const auto frames = buffer.samples.size();
    const PlaybackFormat& f = buffer.format;
    // Accepts only little-endian mono 32-bit float at 24000 Hz with 1 to maximumFrames frames.
    // Mono makes each frame one float, so the copy below fits in a bufferBytes buffer.
    if (frames < 1 || frames > static_cast<std::size_t>(maximumFrames) || f.bitsPerChannel != 32 ||
        !f.isFloat || f.sampleRate != 24000 || f.channels != 1 || f.bigEndian)
        return fail(failure("invalidPCM", kParameterError));
    audio::BufferQueueOutput* queue = nullptr;
    std::size_t taken = 0;
    int index = -1;
    {
        std::lock_guard lock(context_->lock);
        // Not an error: false means the buffer was not queued, either because the player is
        // stopping or because every slot is busy.
        if (context_->stopping || !context_->queue) return false;
        for (taken = 0; taken < context_->slots.size(); ++taken)
            if (!context_->slots[taken].busy) break;
        if (taken == context_->slots.size()) return false;
        Slot& slot = context_->slots[taken];
        // Marked busy before unlocking, so a concurrent enqueue() cannot pick the same buffer.
        slot.busy = true;
        slot.frames = static_cast<int>(frames);
        slot.generation = generation;
        index = slot.buffer;
        queue = context_->queue;
    }
    const std::size_t bytes = frames * sizeof(float);
    auto data = queue->bufferData(index);
    std::memcpy(data.data(), buffer.samples.data(), bytes);
    std::optional<double> start;
    const int status = queue->enqueue(index, bytes, start);
    std::lock_guard lock(context_->lock);
    if (status != 0) {
        // stop() may have cleared the slots while the lock was released, so the index is checked
        // before the slot is freed.
        if (taken < context_->slots.size()) {
            context_->slots[taken].busy = false;
            context_->slots[taken].frames = 0;
        }
        return fail(failure("enqueue", status));
    }
    ++context_->nativeEnqueuedBuffers;
    // The end of the newest buffer in queue samples: a start of 48000 plus 2101 frames gives
    // 50101. An unknown or non-finite start leaves the end unknown.
    context_->scheduledEndSample = start && std::isfinite(*start)
                                       ? std::optional<double>(*start + static_cast<double>(frames))
                                       : std::nullopt;
    return true;
}

Status<AudioFault> LegacyAudioQueuePlayer::stop() {
    audio::BufferQueueOutput* queue = nullptr;
    {
        std::lock_guard lock(context_->lock);
        // After a failed disposal every later stop() fails the same way, signalling that a restart
        // is needed.
        if (context_->disposalFailed) return fail(failure("disposeFailedRestartRequired", kParameterError));
        // A repeated stop(), or one on a player without a queue, succeeds and does nothing.
        if (context_->stopping || !context_->queue) return {};
        // Set before the native calls, so callbacks arriving during them are ignored and no other
        // stop() repeats them.
        context_->stopping = true;
        queue = context_->queue;
    }
    // Both may block; they are what the native transition's timeout watches.
    const int stopStatus = queue->stop();
    const int disposeStatus = queue->dispose();
    std::lock_guard lock(context_->lock);
    // A failed disposal leaves the queue pointer in the context, and the quarantine then blocks
    // new players.
    if (disposeStatus != 0) {
        context_->disposalFailed = true;
        quarantine_->set();
        return fail(failure("disposeFailedRestartRequired", disposeStatus));
    }
    context_->queue = nullptr;
    context_->slots.clear();
    // A stop error is reported only after disposal succeeded.
    if (stopStatus != 0) return fail(failure("stop", stopStatus));
    return {};
}

std::pair<int, std::optional<double>> LegacyAudioQueuePlayer::readClock(audio::BufferQueueOutput& queue) {
    std::optional<double> sample;
    const int status = queue.currentTime(sample);
    // A failed read keeps its status; a non-finite sample counts as no reading, with status 0.
    if (status != 0 || !sample) return {status, std::nullopt};
    if (!std::isfinite(*sample)) return {0, std::nullopt};
    return {0, sample};
}

std::optional<LegacyAudioQueuePlayer::Clock> LegacyAudioQueuePlayer::playbackClock() {
    audio::BufferQueueOutput* queue = nullptr;
    std::optional<double> end;
    {
        std::lock_guard lock(context_->lock);
        if (!context_->stopping) queue = context_->queue;
        end = context_->scheduledEndSample;
    }
    if (!queue || !end) return std::nullopt;
    const auto [status, sample] = readClock(*queue);
    if (!sample) return std::nullopt;
    // The lead is the number of frames still scheduled ahead of the playhead: an end of 50101 and
    // a playhead of 49000 give 1101.
    return Clock{*sample, *end - *sample};
}

bool LegacyAudioQueuePlayer::isPlaying() const {
    std::lock_guard lock(context_->lock);
    return context_->playing && !context_->stopping;
}

nlohmann::json LegacyAudioQueuePlayer::diagnosticSnapshot() {
    // Cleared first, so a snapshot that cannot measure the lead leaves none.
    playbackLeadFrames.reset();
    audio::BufferQueueOutput* queue = nullptr;
    std::int64_t starts = 0;
    std::int64_t enqueued = 0;
    std::optional<double> end;
    {
        std::lock_guard lock(context_->lock);
        if (!context_->stopping) queue = context_->queue;
        starts = context_->nativeStartCount;
        enqueued = context_->nativeEnqueuedBuffers;
        end = context_->scheduledEndSample;
    }
    nlohmann::json snapshot = {
        {"nativeQueueRunning", -1},        {"nativeQueueRunningStatus", kParameterError},
        {"nativeQueueVolume", -1},         {"nativeQueueVolumeStatus", kParameterError},
        {"nativeQueueStartCount", starts}, {"nativeQueueEnqueuedBuffers", enqueued},
    };
    // Without a readable queue, the running and volume fields keep -1 with the parameter-error
    // status, and no audioQueueStage is added.
    if (!queue) return snapshot;
    std::uint32_t running = 0;
    const int runningStatus = queue->isRunning(running);
    snapshot["nativeQueueRunningStatus"] = runningStatus;
    if (runningStatus == 0) snapshot["nativeQueueRunning"] = running != 0 ? 1 : 0;
    float volume = 0;
    const int volumeStatus = queue->volume(volume);
    snapshot["nativeQueueVolumeStatus"] = volumeStatus;
    if (volumeStatus == 0) snapshot["nativeQueueVolume"] = volume;
    const auto [status, sample] = readClock(*queue);
    // When the clock or the scheduled end is unknown, the stage text records the read status and
    // which of the two was missing.
    if (!sample || !end) {
        snapshot["audioQueueStage"] = "timeline rc=" + std::to_string(status) +
                                      " valid=" + (sample ? "1" : "0") + " endKnown=" + (end ? "1" : "0");
        return snapshot;
    }
    playbackLeadFrames = *end - *sample;
    snapshot["audioQueueStage"] = "timeline rc=0 sample=" + std::to_string(whole(*sample)) +
                                  " end=" + std::to_string(whole(*end)) +
                                  " lead=" + std::to_string(whole(*playbackLeadFrames));
    return snapshot;
}

}  // namespace slate::media
