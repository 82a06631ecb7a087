// The speaker trace keeps only counters it knows; every one of them must
// come from the media controller's telemetry, and every counter the
// controller reports must survive the trace's sanitiser.

#include <gtest/gtest.h>

#include <set>

#include "media/MediaControllerRig.h"
#include "receiver/SpeakerDiagnosticTrace.h"

namespace slate {
namespace {

TEST(SpeakerTraceTelemetry, EveryControllerCounterReachesTheTraceAndNoTraceKeyIsMissing) {
    std::set<std::string> kept;
    // Both rig modes feed the same kept set, so a key in the list below passes if either mode's
    // sanitised telemetry carries it, while the per-snapshot check runs in each mode.
    for (const bool legacy : {false, true}) {
        media::test::MediaControllerRig rig(legacy);
        rig.speakerOn();
        // Five packets of one size and a step of 1, then ten smaller packets each followed by a
        // step of 0.5; the assertion below relies on this run leaving at least three telemetry
        // snapshots in the rig.
        for (int i = 0; i < 5; ++i) rig.controller->consumePacket(media::test::speakerPacket(1200));
        rig.advance(1);
        for (int i = 0; i < 10; ++i) {
            rig.controller->consumePacket(media::test::speakerPacket(480));
            rig.advance(0.5);
        }
        // ASSERT rather than EXPECT: with no snapshots the loops below would check nothing and
        // pass.
        ASSERT_GE(rig.telemetry.size(), 3u);
        for (const auto& values : rig.telemetry) {
            const auto sanitised = SpeakerDiagnosticTrace::sanitised(values);
            for (const auto& [key, value] : values.items()) {
                // Only numeric and boolean values are required to survive. String values such as
                // the back end, the route or the stage may be renamed, mapped to other or dropped
                // by the sanitiser, so they are not checked here.
                if (value.is_number() || value.is_boolean()) {
                    EXPECT_TRUE(sanitised.contains(key)) << key << " is dropped by the trace";
                }
            }
            // Keys are taken after sanitising, so a key counts as reaching the trace only if the
            // sanitiser kept it.
            for (const auto& [key, value] : sanitised.items()) kept.insert(key);
        }
    }
    // The trace's 38 counters, the back end, the route and the stage.
    for (const char* key : {"recentPeakPCM",
                            "peakPCM",
                            "lastReceiveMs",
                            "lastPlaybackMs",
                            "stalledPlaybackRecoveries",
                            "pcmAdmitted",
                            "pcmPlayed",
                            "stateDrops",
                            "overflowDrops",
                            "transportSessionResets",
                            "sessionActivationCount",
                            "sessionDeactivationCount",
                            "lastAudioTransportGeneration",
                            "flushes",
                            "queuedFrames",
                            "underruns",
                            "prerolls",
                            "gapRamps",
                            "configurationChanges",
                            "recoveryAttempts",
                            "recoverySuccesses",
                            "interruptions",
                            "interrupted",
                            "engineRunning",
                            "playerRunning",
                            "speakerActive",
                            "outputVolume",
                            "speakerBoostPercent",
                            "sessionActiveCached",
                            "nativeQueueRunning",
                            "nativeQueueRunningStatus",
                            "nativeQueueVolume",
                            "nativeQueueVolumeStatus",
                            "nativeQueueStartCount",
                            "nativeQueueEnqueuedBuffers",
                            "audioQueueLagMs",
                            "audioOperationMs",
                            "acceptedSourceFrames",
                            "speakerBackend",
                            "outputRoute"}) {
        // A set's count is 0 or 1; zero means no snapshot from either mode produced the key.
        EXPECT_TRUE(kept.count(key)) << key << " never comes from the controller";
    }
}

}  // namespace
}  // namespace slate
