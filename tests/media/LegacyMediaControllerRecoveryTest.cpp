// The media controller's session and graph on the scriptable audio system:
// the order of session and graph calls per request, the coalesced and
// spaced recovery, interruptions, media resets, native stops that fail or
// hang, and the queue-health report while the state queue is stuck.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "media/MediaControllerRig.h"

namespace slate::media::test {
namespace {

// The session and graph calls, without the route and volume reads and the
// buffer allocations.
std::vector<std::string> graphCalls(const audio::FakeAudioSystem& audio) {
    // Keeps the log's order so a test can compare an exact call sequence; only the listed calls
    // are removed.
    std::vector<std::string> calls;
    for (const auto& call : audio.log()) {
        if (call == "session.route" || call == "session.volume" || call == "queue.allocate" ||
            call == "player.schedule")
            continue;
        calls.push_back(call);
    }
    return calls;
}

using Calls = std::vector<std::string>;

// On the queue back end, a speaker-only request sets the playback category with options 0,
// activates the session and creates the queue, never touching the engine.
TEST(MediaControllerSession, ProfilesFollowTheRequestOnTheQueueBackEnd) {
    MediaControllerRig rig(true);
    rig.speakerOn();
    EXPECT_EQ(graphCalls(*rig.audio),
              (Calls{"session.category playback 0", "session.activate", "queue.create"}))
        << "speaker only: no engine";
    EXPECT_TRUE(rig.states.back().speaker);

    // Adding the microphone stops the graph first, then changes the profile.
    rig.audio->clearLog();
    // Adding the microphone tears down in a fixed order: engine, queue stop, queue dispose,
    // session deactivate. It then sets the voiceChat category with options 12 and builds the
    // engine before the queue.
    rig.controller->setFeatures(true, true, 2, 1);
    rig.settle();
    EXPECT_EQ(graphCalls(*rig.audio),
              (Calls{"engine.stop", "queue.stop", "queue.dispose", "session.deactivate 1",
                     "session.category voiceChat 12", "session.activate", "engine.prepare", "engine.start",
                     "queue.create"}));
    ASSERT_FALSE(rig.states.empty());
    EXPECT_TRUE(rig.states.back().speaker);
    EXPECT_FALSE(rig.states.back().microphone);
    // On this fake the microphone does not come up. The state reports a failure and no microphone
    // while the speaker keeps playing.
    EXPECT_TRUE(rig.states.back().failed);
    EXPECT_TRUE(rig.states.back().text.starts_with("无法启动麦克风：当前音频输入格式不可用\n"))
        << rig.states.back().text;

    // Everything off: the graph stops, and the next apply step deactivates.
    rig.audio->clearLog();
    // stopAll runs the same teardown with nothing rebuilt afterwards, so the session deactivation
    // is the last call.
    rig.controller->stopAll(3);
    rig.settle();
    EXPECT_EQ(graphCalls(*rig.audio),
              (Calls{"engine.stop", "queue.stop", "queue.dispose", "session.deactivate 1"}));
    EXPECT_FALSE(rig.states.back().speaker);
}

// A failing session call turns the speaker off too, while a permission problem only blocks the
// microphone and the speaker plays anyway. The failing call's message, here refused, follows the
// text's prefix.
TEST(MediaControllerSession, SessionFailuresAndPermissionsBecomeTheStatusText) {
    struct Case {
        const char* name;
        const char* failing;  // a session call that fails, or none
        audio::RecordPermission permission;
        bool microphone;
        const char* text;  // the published text begins with it
        bool speaker;      // the speaker plays anyway
    };
    const Case cases[] = {
        {"category refused", "session.category", audio::RecordPermission::granted, false,
         "无法配置音频会话：refused\n", false},
        {"activation refused", "session.activate", audio::RecordPermission::granted, false,
         "无法启动音频会话：refused\n", false},
        {"microphone denied", nullptr, audio::RecordPermission::denied, true,
         "麦克风权限未开启，请在系统设置中允许后重试。\n", true},
        {"microphone permission unknown", nullptr, audio::RecordPermission::other, true,
         "无法确认麦克风权限状态。\n", true},
    };
    for (const auto& c : cases) {
        MediaControllerRig rig(true);
        // A null failing name leaves every session call working, so only the permission decides
        // the outcome.
        if (c.failing) rig.audio->failCall(c.failing, audio::AudioError{-1, "refused"});
        rig.audio->setRecordPermission(c.permission);
        rig.controller->setFeatures(true, c.microphone, 1, 1);
        rig.settle();
        ASSERT_FALSE(rig.states.empty()) << c.name;
        EXPECT_TRUE(rig.states.back().failed) << c.name;
        EXPECT_TRUE(rig.states.back().text.starts_with(c.text)) << c.name << ": " << rig.states.back().text;
        EXPECT_EQ(rig.states.back().speaker, c.speaker) << c.name;
    }
}

TEST(MediaControllerSession, ThePermissionPromptIsAskedOnceUntilAnswered) {
    MediaControllerRig rig(false);
    rig.audio->setRecordPermission(audio::RecordPermission::undetermined);
    for (int i = 0; i < 3; ++i) rig.controller->setFeatures(true, true, 1 + i, 1);
    rig.settle();
    // While the answer is pending, three microphone requests lead to a single permission prompt.
    EXPECT_EQ(rig.audio->permissionRequests(), 1);
    rig.audio->setRecordPermission(audio::RecordPermission::granted);
    rig.audio->clearLog();
    // The permission is set to granted before the answer arrives, so the re-apply that the answer
    // triggers finds the microphone allowed.
    rig.audio->answerPermission(true);
    rig.settle();
    // The answer applies again: the microphone is now wanted and allowed.
    const auto calls = graphCalls(*rig.audio);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "session.category voiceChat 12"), calls.end());
    rig.controller->setFeatures(true, true, 9, 1);
    rig.settle();
    // With the permission already decided, a later request asks no more.
    EXPECT_EQ(rig.audio->permissionRequests(), 1);
}

TEST(MediaControllerSession, ANewTransportResetsTheQueueBackEndsSession) {
    MediaControllerRig rig(true);
    rig.speakerOn(1, 1);
    rig.audio->clearLog();
    // On the queue back end, a new generation (1 to 2) tears the session down and sets it up again
    // even though the speaker stays on.
    rig.controller->setFeatures(true, false, 2, 2);
    rig.settle();
    EXPECT_EQ(rig.counters().transportSessionResets, 1);
    EXPECT_EQ(graphCalls(*rig.audio),
              (Calls{"engine.stop", "queue.stop", "queue.dispose", "session.deactivate 1",
                     "session.category playback 0", "session.activate", "queue.create"}));
    EXPECT_TRUE(rig.counters().speakerActive);

    // A deactivation that fails publishes its text and keeps the reset pending.
    rig.audio->failCall("session.deactivate", audio::AudioError{-12986, "busy"});
    // With deactivation failing, generation 3 counts no reset, and the failure's message, busy,
    // follows the published prefix.
    rig.controller->setFeatures(true, false, 3, 3);
    rig.settle();
    EXPECT_EQ(rig.counters().transportSessionResets, 1);
    EXPECT_TRUE(rig.states.back().text.starts_with("无法停用音频会话：busy\n")) << rig.states.back().text;
    rig.audio->failCall("session.deactivate", std::nullopt);
    // Same generation 3 with a newer epoch: the reset left pending by the failure now runs,
    // bringing the count to 2.
    rig.controller->setFeatures(true, false, 4, 3);
    rig.settle();
    EXPECT_EQ(rig.counters().transportSessionResets, 2);
    EXPECT_TRUE(rig.counters().speakerActive);
}

TEST(MediaControllerSession, AnEngineConfigurationChangeRecoversAStoppedEngine) {
    MediaControllerRig rig(false);
    rig.speakerOn();
    // While the engine still runs, a configuration change is only counted.
    rig.audio->postConfigurationChange();
    // One virtual second is more than the 0.2 s recovery delay.
    rig.advance(1);
    EXPECT_EQ(rig.counters().configurationChanges, 1);
    EXPECT_EQ(rig.counters().recoveryAttempts, 0) << "the engine still runs";
    // The system stopped the engine: the change asks for a recovery, which
    // builds a new graph and starts it.
    const auto engines = rig.audio->enginesMade();
    rig.audio->stopEngineBySystem();
    // Once the system has stopped the engine, the change triggers one recovery, which makes a new
    // engine and leaves it running.
    rig.audio->postConfigurationChange();
    rig.advance(1);
    EXPECT_EQ(rig.counters().configurationChanges, 2);
    EXPECT_EQ(rig.counters().recoveryAttempts, 1);
    EXPECT_EQ(rig.counters().recoverySuccesses, 1);
    EXPECT_EQ(rig.audio->enginesMade(), engines + 1);
    EXPECT_TRUE(rig.audio->engineRunning());
}

TEST(MediaControllerSession, RecoveriesWaitAtLeast02SecondsAnd2SecondsApart) {
    MediaControllerRig rig(false);
    rig.speakerOn();
    const auto engines = rig.audio->enginesMade();
    // A route change whose reason is a category change is not a trigger; any other reason, or
    // none, schedules a recovery.
    rig.audio->postRouteChange(audio::kRouteChangeCategoryChange);
    rig.advance(1);
    EXPECT_EQ(rig.counters().recoveryAttempts, 0) << "the controller's own category change";

    // Three triggers: one run, 0.2 s after the first.
    for (int i = 0; i < 3; ++i) rig.audio->postRouteChange(2);
    // Triggers are coalesced into one run 0.2 s after the first: nothing has run at 0.19 s, and
    // one attempt has run at 0.21 s.
    rig.advance(0.19);
    EXPECT_EQ(rig.counters().recoveryAttempts, 0);
    rig.advance(0.02);
    EXPECT_EQ(rig.counters().recoveryAttempts, 1);
    EXPECT_EQ(rig.counters().recoverySuccesses, 1);
    EXPECT_TRUE(rig.counters().speakerActive);
    EXPECT_EQ(rig.audio->enginesMade(), engines + 1) << "the graph was rebuilt";

    // A trigger 1 s after that run waits until 2 s after it.
    rig.advance(1);
    rig.audio->postRouteChange(std::nullopt);  // a missing reason counts as another reason
    // The trigger came 1.01 s after the run. At 1.96 s after it nothing has run; at 2.06 s the
    // second attempt has.
    rig.advance(0.95);
    EXPECT_EQ(rig.counters().recoveryAttempts, 1);
    rig.advance(0.1);
    EXPECT_EQ(rig.counters().recoveryAttempts, 2);

    // A new request in between makes the scheduled run do nothing.
    rig.advance(5);
    rig.audio->postRouteChange(2);
    rig.settle();
    // The new request lands while the recovery is still scheduled. When that recovery falls due it
    // does nothing, and attempts stay at 2.
    rig.controller->setFeatures(true, false, 4, 1);
    rig.advance(1);
    EXPECT_EQ(rig.counters().recoveryAttempts, 2);
}

TEST(MediaControllerSession, InterruptionsStopAndResumeOnlyWhenAllowed) {
    struct Case {
        std::optional<unsigned> endOptions;
        bool resumes;
    };
    // Only an end that carries the should-resume option restarts audio. No options, or options 0,
    // leave it off until a request asks again.
    for (const Case c :
         {Case{std::nullopt, false}, Case{0u, false}, Case{audio::kInterruptionShouldResume, true}}) {
        MediaControllerRig rig(false);
        rig.speakerOn();
        rig.audio->postInterruption(std::nullopt, std::nullopt);  // unreadable: ignored
        // The unreadable notice above is ignored, so this begin makes the interruption count 1,
        // not 2.
        rig.audio->postInterruption(audio::kInterruptionBegan, std::nullopt);
        rig.settle();
        EXPECT_TRUE(rig.counters().interrupted);
        EXPECT_FALSE(rig.counters().speakerActive);
        EXPECT_EQ(rig.counters().interruptionCount, 1);
        rig.audio->postInterruption(audio::kInterruptionEnded, c.endOptions);
        // advance runs whatever the end set in motion before the state is read.
        rig.advance(1);
        EXPECT_EQ(rig.counters().speakerActive, c.resumes) << c.endOptions.value_or(99);
        EXPECT_EQ(rig.states.back().speaker, c.resumes);
        if (!c.resumes) {
            // The next request that wants audio ends the interruption.
            rig.speakerOn(2, 1);
            EXPECT_TRUE(rig.counters().speakerActive);
        }
    }
}

TEST(MediaControllerSession, MediaServicesResetTurnsAudioOffAndAsksTheUser) {
    MediaControllerRig rig(false);
    rig.speakerOn(6, 1);
    // A media services reset calls onRequiresExplicitResume once with the current epoch 6. It
    // turns the speaker off and clears the wish for it, so audio stays off until a new request.
    rig.audio->postMediaServicesReset();
    rig.settle();
    EXPECT_EQ(rig.resumes, (std::vector<std::int64_t>{6}));
    ASSERT_FALSE(rig.states.empty());
    EXPECT_FALSE(rig.states.back().speaker);
    EXPECT_TRUE(rig.states.back().failed);
    EXPECT_TRUE(rig.states.back().text.starts_with("系统音频服务已重置，请重新开启喇叭或麦克风。\n"));
    EXPECT_FALSE(rig.counters().desiredSpeaker);
}

TEST(MediaControllerSession, EngineStartFailureTurnsEverythingOffWithItsText) {
    MediaControllerRig rig(false);
    rig.audio->failCall("engine.start", audio::AudioError{-10868, "format not supported"});
    // The engine start failure reports epoch 4 for an explicit resume, clears the speaker wish and
    // still deactivates the session as the last call.
    rig.speakerOn(4, 1);
    EXPECT_EQ(rig.resumes, (std::vector<std::int64_t>{4}));
    EXPECT_TRUE(rig.states.back().text.starts_with("无法启动音频引擎：format not supported\n"))
        << rig.states.back().text;
    EXPECT_FALSE(rig.counters().desiredSpeaker);
    const auto calls = graphCalls(*rig.audio);
    EXPECT_EQ(calls.back(), "session.deactivate 1");
}

TEST(MediaControllerTransition, AStopHungFourSecondsFailsTheControllerForGood) {
    MediaControllerRig rig(false);
    rig.speakerOn(3, 1);
    // The stop is set to hang on the lifecycle thread. The loop below waits up to 200 × 5 ms of
    // real time for the stop to be entered, while the timeout itself counts in virtual time.
    rig.audio->hang("engine.stop");
    rig.controller->setFeatures(false, false, 4, 1);
    rig.settle();
    for (int i = 0; i < 200 && !rig.audio->isHanging("engine.stop"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(rig.audio->isHanging("engine.stop"));
    // 3.9 s of virtual time is below the timeout. The next 0.1 s reaches 4 s and fails the
    // transition with the stop request's epoch 4.
    rig.advance(3.9);
    EXPECT_TRUE(rig.resumes.empty());
    rig.advance(0.1);
    EXPECT_EQ(rig.resumes, (std::vector<std::int64_t>{4}));
    ASSERT_FALSE(rig.states.empty());
    const auto failed = rig.states.back();
    EXPECT_FALSE(failed.speaker);
    EXPECT_TRUE(failed.failed);
    // The failure text ends with the last state before the stop, so it still names the Speaker
    // route.
    EXPECT_EQ(failed.text,
              "音频切换超时。已停止传送麦克风数据，请关闭并重新打开助手。\n上次状态：输出：Speaker；麦克风："
              "未采集。");

    // The stop returns late: ignored. Later requests only republish.
    rig.audio->releaseAll();
    // The late stop is ignored: the graph is never marked quiescent again.
    rig.settle();
    EXPECT_FALSE(rig.counters().graphQuiescent);
    rig.audio->clearLog();
    const auto published = rig.states.size();
    // After the failure, a request calls no session or graph method; it only publishes the same
    // failure text once more.
    rig.speakerOn(5, 1);
    EXPECT_EQ(rig.states.size(), published + 1);
    EXPECT_EQ(rig.states.back().text, failed.text);
    EXPECT_FALSE(rig.states.back().speaker);
    EXPECT_EQ(graphCalls(*rig.audio), Calls{});
}

TEST(MediaControllerTransition, AStopThatEndsBeforeTheTimeoutIsNoFailure) {
    MediaControllerRig rig(false);
    rig.speakerOn();
    rig.audio->hang("engine.stop");
    rig.controller->stopAll(2);
    rig.settle();
    for (int i = 0; i < 200 && !rig.audio->isHanging("engine.stop"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The hung stop returns at 3.9 s, before the timeout. Advancing another second past the 4 s
    // mark shows that no failure fires later.
    rig.advance(3.9);
    rig.audio->release("engine.stop");
    rig.settle();
    rig.advance(1);
    EXPECT_TRUE(rig.resumes.empty());
    EXPECT_FALSE(rig.counters().nativeTransitionFailed);
    EXPECT_TRUE(rig.counters().graphQuiescent);
}

TEST(MediaControllerTransition, AQueueThatFailsToDisposeFailsTheTransitionAndTheProcess) {
    MediaControllerRig rig(true);
    rig.speakerOn(2, 1);
    // A queue that cannot be disposed fails the transition at once, reports epoch 3 for an
    // explicit resume and sets the quarantine flag shared through the services.
    rig.audio->failCall("queue.dispose", audio::AudioError{-66632, "busy"});
    rig.controller->stopAll(3);
    rig.settle();
    EXPECT_EQ(rig.resumes, (std::vector<std::int64_t>{3}));
    EXPECT_TRUE(rig.states.back().text.starts_with(
        "音频切换未完成。系统未能安全停止音频设备，已停止传送麦克风数据，请关闭并重新打开助手。"));
    EXPECT_TRUE(rig.quarantine->isSet());
}

TEST(MediaControllerHealth, PacketsWithoutCompletionsForTwoSecondsAreAStall) {
    MediaControllerRig rig(false);
    rig.speakerOn();
    // Nothing completes on this fake unless playScheduled is called, so primed playback gets
    // packets without completions.
    for (int i = 0; i < 3; ++i) rig.controller->consumePacket(speakerPacket(1200));
    rig.settle();
    ASSERT_TRUE(rig.counters().playbackPrimed);
    // Six packets 0.5 s apart span 3 s, past the 2 s limit, while no gap reaches 0.75 s, so the
    // host never counts as quiet.
    for (int i = 0; i < 6; ++i) {
        rig.advance(0.5);
        rig.controller->consumePacket(speakerPacket(100));
    }
    rig.advance(0.6);
    // The stall is detected once and handled by a single recovery.
    EXPECT_EQ(rig.counters().stalledPlaybackRecoveries, 1);
    EXPECT_EQ(rig.counters().recoveryAttempts, 1);

    // A quiet host (no packet for 0.75 s) is not a stall.
    MediaControllerRig quiet(false);
    quiet.speakerOn();
    for (int i = 0; i < 3; ++i) quiet.controller->consumePacket(speakerPacket(1200));
    // After priming, no packet arrives for 5 s, so the missing completions are not a stall.
    quiet.advance(5);
    EXPECT_EQ(quiet.counters().stalledPlaybackRecoveries, 0);
    EXPECT_EQ(quiet.counters().recoveryAttempts, 0);
}

TEST(MediaControllerHealth, AStateQueueStuckInANativeCallShowsInTheQueueHealthReport) {
    // The state queue runs on its own thread, so a hang there cannot block settle, which skips
    // syncing that thread while hangs are armed.
    MediaControllerRig rig(true, /*threadedMedia=*/true);
    rig.speakerOn();
    rig.advance(2);
    // The hang starts at virtual 2 s; the real-time wait below does not move the virtual clock.
    rig.audio->hang("queue.enqueue");
    rig.controller->consumePacket(speakerPacket(100));
    for (int i = 0; i < 400 && !rig.audio->isHanging("queue.enqueue"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(rig.audio->isHanging("queue.enqueue"));
    rig.telemetry.clear();
    rig.advance(3);  // the diagnostics report, 5 s after creation
    ASSERT_EQ(rig.telemetry.size(), 1u);
    const auto& report = rig.telemetry[0];
    EXPECT_EQ(report["audioQueueStage"], "audioQueue.enqueue");
    // 2 s plus 3 s reaches the report at 5 s. The enqueue has been stuck for the last 3 s, so the
    // queue's lag and the running operation both read 3000 ms.
    EXPECT_NEAR(report["audioQueueLagMs"].get<double>(), 3000, 1);
    EXPECT_NEAR(report["audioOperationMs"].get<double>(), 3000, 1);
}

}  // namespace
}  // namespace slate::media::test
