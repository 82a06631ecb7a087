/*
 * Pins the side-control helpers: the exact compact JSON each message builder produces, the
 * window-transfer context string, the strict display-mode check, and which of four send gates each
 * single change to a fully open state closes.
 */
#include <gtest/gtest.h>

#include "streams/ControlMessage.h"
#include "streams/SideControls.h"

namespace slate::streams {
namespace {

TEST(SideControls, ExactMessages) {
    struct Case {
        nlohmann::json message;
        const char* json;
    };
    const Case cases[] = {
        {sideInputModeMessage("desktop"), R"({"mode":"desktop","type":"sideInputMode"})"},
        {sideDisplayModeMessage("extend"), R"({"mode":"extend","type":"sideDisplayMode"})"},
        {orientationFitMessage(), R"({"enabled":true,"type":"sideDisplayFit"})"},
        {sideToolMessage("sideWindowFollow", false), R"({"enabled":false,"type":"sideWindowFollow"})"},
        {sideToolMessage("computerCamera", true), R"({"enabled":true,"type":"computerCamera"})"},
        {exclusiveSpeakerMessage(true), R"({"enabled":true,"type":"legacyExclusiveSpeaker"})"},
    };
    // Compact encoding with sorted keys puts mode or enabled before type; any change in spacing or
    // key order fails the comparison.
    for (const auto& c : cases) EXPECT_EQ(*encodeCompactJSON(c.message), c.json);
    // The two numbers joined by a colon, so a new second number after a reconnection gives a new
    // context for the same first one.
    EXPECT_EQ(windowTransferContext(12, 3), "12:3");
    EXPECT_NE(windowTransferContext(12, 3),
              windowTransferContext(12, 4));  // a reconnection to the same selection
}

TEST(SideControls, DisplayModeIsExactlyMirrorOrExtend) {
    EXPECT_TRUE(isDisplayMode("mirror"));
    EXPECT_TRUE(isDisplayMode("extend"));
    // Matching is exact and case-sensitive: no trimming, no case folding, and an empty mode is
    // rejected.
    EXPECT_FALSE(isDisplayMode("mirror "));
    EXPECT_FALSE(isDisplayMode("Extend"));
    EXPECT_FALSE(isDisplayMode(""));
}

TEST(SideControls, QueuedConditions) {
    // Every gate is open in this state; each case below flips one field of it.
    const SideControlState open{true, true, false, true, true, true, false, true};
    EXPECT_TRUE(maySendDisplayMode(open));
    EXPECT_TRUE(mayRequestOrientationFit(open));
    EXPECT_TRUE(maySendSideTool(open));
    EXPECT_TRUE(maySendExclusiveSpeaker(open));

    struct Case {
        const char* name;
        void (*change)(SideControlState&);
        bool displayMode, orientationFit, sideTool, exclusiveSpeaker;
    };
    // Read across: being disconnected or lacking side tools closes all four gates; the sign-in
    // lock, being hidden or being in the background closes only orientation fit; a changed
    // selection or another host on screen leaves only side tools open; a stale generation closes
    // only the exclusive speaker.
    const Case cases[] = {
        {"disconnected", [](SideControlState& s) { s.isConnected = false; }, false, false, false, false},
        {"no side tools", [](SideControlState& s) { s.supportsSideTools = false; }, false, false, false,
         false},
        {"sign-in locked", [](SideControlState& s) { s.secureLoginLocked = true; }, true, false, true, true},
        {"selection changed", [](SideControlState& s) { s.revisionUnchanged = false; }, false, false, true,
         false},
        {"another host shown", [](SideControlState& s) { s.expectedHostDisplayed = false; }, false, false,
         true, false},
        {"hidden", [](SideControlState& s) { s.foreground = false; }, true, false, true, true},
        {"background", [](SideControlState& s) { s.backgrounded = true; }, true, false, true, true},
        {"generation from before a reconnection", [](SideControlState& s) { s.generationCurrent = false; },
         true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SideControlState state = open;
        c.change(state);
        EXPECT_EQ(maySendDisplayMode(state), c.displayMode);
        EXPECT_EQ(mayRequestOrientationFit(state), c.orientationFit);
        EXPECT_EQ(maySendSideTool(state), c.sideTool);
        EXPECT_EQ(maySendExclusiveSpeaker(state), c.exclusiveSpeaker);
    }
}

}  // namespace
}  // namespace slate::streams
