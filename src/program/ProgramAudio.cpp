/*
 * Plays the host's sound and carries microphone packets through an SDL device and a legacy media
 * controller. open builds the controller on its own thread queues and hooks its callbacks through
 * a weak pointer. wire attaches the receiver and chains onto its existing callbacks. Media support
 * and activation then drive request, which bumps the epoch and tells both the controller and the
 * host.
 */
#include "ProgramAudio.h"

#include <cstdio>

#include "platform/audio/SdlAudioDevice.h"
#include "platform/audio/SdlAudioOutputs.h"

namespace slate::program {

namespace {

void print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

std::shared_ptr<ProgramAudio> ProgramAudio::open(ProgramAudioSetup setup) {
    auto device = audio::SdlAudioDevice::open();
    // Without an output device the program runs silent: the caller gets null and no controller is
    // made.
    if (!device) {
        print("audio: no output device (" + device.error().description + "): the host's sound is not played");
        return nullptr;
    }
    std::shared_ptr<ProgramAudio> audio(new ProgramAudio(std::move(setup)));
    audio->device_ = *device;
    auto& services = audio->services_;
    services.mainQueue = audio->setup_.mainQueue;
    services.clock = audio->setup_.clock;
    services.makeThreadQueues(audio->setup_.clock);
    services.defaults = audio->setup_.defaults;
    services.platform = audio::makeSdlAudioPlatform(*device, audio->setup_.microphone);
    services.usesLegacyOutput = audio->setup_.audioQueue;
    audio->controller_ = media::LegacyMediaController::create(services);
    audio->trace_ = SpeakerDiagnosticTrace::make(audio->setup_.documents, audio->setup_.buildVersion,
                                                 audio->setup_.clock);

    // Every controller callback captures a weak pointer, so a callback arriving after the
    // ProgramAudio has gone does nothing.
    std::weak_ptr<ProgramAudio> weak = audio;
    audio->controller_->onState = [weak](bool speaker, bool, bool failed, std::optional<std::string> text,
                                         std::int64_t epoch) {
        auto self = weak.lock();
        if (!self) return;
        // Only the current epoch's state counts; with a screen, the screen
        // records it after the same check.
        if (self->chooser_ == Chooser::program && epoch == self->mediaEpoch_)
            self->trace_->state(speaker, failed, epoch);
        // Status text is printed only when it differs from the last printed text, so a repeated
        // state produces one line.
        if (text && text != self->lastText_) {
            self->lastText_ = text;
            print("audio: " + *text);
        }
    };
    // Clearing mediaSupported_ keeps applicationDidBecomeActive from asking for the speaker again
    // until mediaSupportDidChange sets it.
    audio->controller_->onRequiresExplicitResume = [weak](std::int64_t) {
        if (auto self = weak.lock())
            self->mediaSupported_ = false;  // no request until the host announces again
    };
    // Microphone packets, on the controller's queue, go to the host.
    audio->controller_->onPacket = [weak](Bytes packet) {
        auto self = weak.lock();
        if (!self) return;
        if (auto receiver = self->receiver()) receiver->sendMediaPacket(std::move(packet));
    };
    audio->controller_->onTelemetry = [weak](nlohmann::json values) {
        auto self = weak.lock();
        if (!self) return;
        self->trace_->telemetry(values);
        if (auto receiver = self->receiver()) receiver->sendAudioTelemetry(std::move(values));
    };
    print(std::string("audio: playing on ") + (*device)->name() + " at " +
          std::to_string((*device)->deviceRate()) + " Hz through the " +
          (audio->setup_.audioQueue ? "audio queue" : "engine player"));
    return audio;
}

ProgramAudio::~ProgramAudio() {
    // The controller is released before its queues are stopped; only queues that are ThreadQueue
    // instances are stopped, and the main queue is not among them.
    controller_.reset();
    for (auto* queue :
         {services_.mediaQueue.get(), services_.lifecycleQueue.get(), services_.diagnosticsQueue.get()})
        if (auto* thread = dynamic_cast<ThreadQueue*>(queue)) thread->stop();
}

void ProgramAudio::wire(std::weak_ptr<VideoReceiver> receiver, VideoReceiverCallbacks& callbacks,
                        Chooser chooser) {
    chooser_ = chooser;
    {
        // receiver_ is replaced under receiverLock_; the packet and telemetry callbacks reach it
        // through receiver() from the controller's side.
        std::lock_guard lock(receiverLock_);
        receiver_ = std::move(receiver);
    }
    // Receiver queue: only the controller, which takes packets from any thread.
    callbacks.onMediaPacket = [controller = std::weak_ptr<media::LegacyMediaController>(controller_),
                               earlier = std::move(callbacks.onMediaPacket)](const Bytes& payload) {
        if (earlier) earlier(payload);
        if (auto c = controller.lock()) c->consumePacket(payload);
    };
    callbacks.onHostMediaState = [weak = weak_from_this(), earlier = std::move(callbacks.onHostMediaState)](
                                     bool speakerActive, std::int64_t generation) {
        if (earlier) earlier(speakerActive, generation);
        auto self = weak.lock();
        // Only the current transport generation counts; with a screen, the
        // screen records it after the same check.
        if (self && self->chooser_ == Chooser::program && generation == self->generation_)
            self->trace_->hostState(speakerActive, generation);
    };
}

void ProgramAudio::follow(const std::shared_ptr<ApplicationLifecycle>& lifecycle) {
    if (lifecycle) lifecycle->addObserver(weak_from_this());
}

void ProgramAudio::mediaSupportDidChange(VideoReceiver&, bool supported, std::int64_t generation) {
    // Support and generation are stored before request, since request sends with generation_ and
    // wire's host-state check compares against it.
    mediaSupported_ = supported;
    generation_ = generation;
    request(supported);
}

void ProgramAudio::request(bool speaker) {
    // Each request starts a new epoch; onState traces only states tagged with the newest one, so
    // after two requests (epoch 2) a late epoch-1 state is not traced.
    ++mediaEpoch_;
    trace_->request(speaker, generation_);
    if (speaker) {
        controller_->setFeatures(true, false, mediaEpoch_, generation_);
    } else {
        controller_->stopAll(mediaEpoch_);
    }
    // The host hears the same choice, tagged with the transport generation it announced.
    if (auto r = receiver()) r->sendMediaFeatures(speaker, false, generation_);
}

void ProgramAudio::applicationDidEnterBackground() {
    controller_->applicationDidEnterBackground();
}

void ProgramAudio::applicationDidBecomeActive() {
    controller_->applicationDidBecomeActive();
    // Becoming active asks for the speaker again only while the host's support still stands.
    if (mediaSupported_) request(true);
}

}  // namespace slate::program
