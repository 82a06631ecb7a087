// Speaker packets arrive on the receiver's thread while the screen changes
// the request on its own and the audio device completes buffers on a third:
// the controller's state stays on its queue, so nothing here may race (this
// file is also built alone under ThreadSanitizer), and every packet is
// either taken or dropped at the door.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "media/AudioPacket.h"
#include "media/LegacyMediaController.h"
#include "platform/audio/FakeAudioSystem.h"

namespace slate::media {
namespace {

Bytes tonePacket(std::size_t samples) {
    Bytes pcm(samples * 2, 0x10);
    return makeAudioPacket(AudioPacketType::speaker, pcm);
}

TEST(PacketIntake, PacketsFromAnotherThreadWhileTheRequestChanges) {
    for (const bool legacy : {false, true}) {
        auto clock = Clock::system();
        auto audio = audio::FakeAudioSystem::create();
        LegacyMediaControllerServices services;
        services.mainQueue = std::make_shared<ThreadQueue>("main", clock);
        services.makeThreadQueues(clock);
        services.clock = clock;
        services.platform = audio->platform();
        services.usesLegacyOutput = legacy;
        auto controller = LegacyMediaController::create(services);
        std::atomic<int> states{0};
        controller->onState = [&](bool, bool, bool, std::optional<std::string>, std::int64_t) { ++states; };
        controller->setFeatures(true, false, 1, 1);

        constexpr int kPackets = 3000;
        std::atomic<bool> done{false};
        std::thread receiverThread([&] {
            const Bytes packet = tonePacket(240);
            for (int i = 0; i < kPackets; ++i) {
                controller->consumePacket(packet);
                if (i % 64 == 0) std::this_thread::yield();
            }
            done = true;
        });
        std::thread deviceThread([&] {
            while (!done) {
                audio->playScheduled(4);
                audio->finishQueued(4);
                std::this_thread::yield();
            }
        });
        for (int i = 0; !done; ++i) {
            controller->setSpeakerBoostPercent(i % 2 ? 200 : 100);
            controller->setFeatures(i % 5 != 0, false, 2 + i, 1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        receiverThread.join();
        deviceThread.join();

        auto* media = dynamic_cast<ThreadQueue*>(services.mediaQueue.get());
        ASSERT_NE(media, nullptr);
        LegacyMediaController::Counters counters;
        // Work still queued behind the last request finishes first.
        for (int round = 0; round < 3; ++round) {
            services.lifecycleQueue->async([] {});
            dynamic_cast<ThreadQueue*>(services.lifecycleQueue.get())->sync([] {});
            media->sync([&] { counters = controller->counters(); });
        }
        EXPECT_GT(counters.receivedPCM, 0) << legacy;
        EXPECT_LE(counters.receivedPCM, kPackets) << legacy;
        EXPECT_GT(states.load(), 0);
        controller.reset();
        for (auto* queue : {services.mediaQueue.get(), services.lifecycleQueue.get(),
                            services.diagnosticsQueue.get(), services.mainQueue.get()})
            dynamic_cast<ThreadQueue*>(queue)->stop();
    }
}

}  // namespace
}  // namespace slate::media
