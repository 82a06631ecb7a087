/*
 * Tests how queued control messages are prepared, judged and routed. prepareControl serialises a
 * JSON object and frames it, stamping the revision, ticket and optional generation it was made
 * under. judgeQueuedControl compares those stamps and the message type with a ControlSendState,
 * then sends plainly, sends sealed, or drops with a reason. chooseWireRoute picks the link from a
 * WireRouteState, and lanApplicationActivity decides when LAN use is confirmed and recorded.
 */
#include <gtest/gtest.h>

#include <functional>

#include "streams/ControlMessage.h"
#include "streams/HostLinkSendPolicy.h"
#include "streams/LANApplicationActivity.h"

namespace slate::streams {
namespace {

constexpr const char* kEpoch = "8e2f27a4-4c1b-4f3e-9d7b-2f6a1c0b9e11";

TEST(ControlMessage, PreparesCompactJSONAndItsFrame) {
    // The arguments after the object are stamped onto the result unchanged: revision 7, ticket
    // kEpoch, generation 3.
    auto message = prepareControl({{"type", "touch"}, {"x", 0.5}, {"phase", "began"}}, 7, kEpoch, 3);
    ASSERT_TRUE(message);
    // Keys come out sorted and without spaces.
    const std::string json = R"({"phase":"began","type":"touch","x":0.5})";
    EXPECT_EQ(message->type, "touch");
    EXPECT_EQ(message->json, toBytes(json));
    // The JSON is 40 bytes, which fits in one byte, so the first three length bytes are zero.
    Bytes frame = {0, 0, 0, static_cast<std::uint8_t>(json.size())};
    frame.insert(frame.end(), json.begin(), json.end());
    EXPECT_EQ(message->frame, frame);
    EXPECT_EQ(message->revision, 7u);
    EXPECT_EQ(message->ticket, kEpoch);
    EXPECT_EQ(message->generation, 3);
}

TEST(ControlMessage, UnserialisableObjectIsNotSent) {
    // A lone 0xC3 byte is not valid UTF-8, so no message is produced.
    auto message = prepareControl({{"type", "legacyText"}, {"text", std::string("\xc3")}}, 1, kEpoch, {});
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error(), ControlEncodeError::notSerializable);
}

// A session in which every message may leave plainly.
ControlSendState currentState() {
    // The stamps agree with made(): revision 5, ticket kEpoch and side generation 9, and both
    // transfer contexts equal "5:9".
    ControlSendState s;
    s.hostIntentRevision = 5;
    s.hasIntentNonce = true;
    s.activeSessionIntent = 5;
    s.secureInputEpoch = kEpoch;
    s.sideGeneration = 9;
    s.transferExtended = true;
    s.transferAllowedContext = "5:9";
    s.windowTransferContext = "5:9";
    s.foreground = true;
    s.supportsNativePointer = true;
    return s;
}

PreparedControl made(std::string type, std::optional<std::int64_t> generation = {}) {
    // Made under revision 5 and ticket kEpoch, matching currentState().
    auto message = prepareControl({{"type", type}}, 5, kEpoch, generation);
    EXPECT_TRUE(message);
    return *message;
}

TEST(HostLinkSendPolicy, QueuedControlMessages) {
    using A = ControlSendAction;
    using R = ControlDropReason;
    struct Case {
        const char* name;
        std::string type;
        std::optional<std::int64_t> generation;
        std::function<void(ControlSendState&)> change;
        A action;
        R reason;
        bool notesActivity;
    };
    const auto none = [](ControlSendState&) {};
    // Each case changes at most one field of currentState(). Of the types sent plainly here,
    // touch, sideDisplayMode and legacyPointer note LAN activity, while hello, sideInputMode and
    // sideWindowList do not; a dropped message never notes it.
    const Case cases[] = {
        {"touch counts as LAN use", "touch", {}, none, A::sendPlain, R::none, true},
        {"hello does not", "hello", {}, none, A::sendPlain, R::none, false},
        {"sideDisplayMode counts", "sideDisplayMode", {}, none, A::sendPlain, R::none, true},
        {"selection changed",
         "touch",
         {},
         [](auto& s) { s.hostIntentRevision = 6; },
         A::drop,
         R::staleSession,
         false},
        {"nothing selected",
         "touch",
         {},
         [](auto& s) { s.hasIntentNonce = false; },
         A::drop,
         R::staleSession,
         false},
        {"other session runs",
         "touch",
         {},
         [](auto& s) { s.activeSessionIntent = 4; },
         A::drop,
         R::staleSession,
         false},
        {"sign-in state changed since made",
         "touch",
         {},
         [](auto& s) { s.secureInputEpoch = "00000000-0000-4000-8000-000000000000"; },
         A::drop,
         R::foreignTicket,
         false},
        {"side generation changed", "sideInputMode", 9, [](auto& s) { s.sideGeneration = 10; }, A::drop,
         R::staleGeneration, false},
        {"same side generation", "sideInputMode", 9, none, A::sendPlain, R::none, false},
        {"no generation bound",
         "sideInputMode",
         {},
         [](auto& s) { s.sideGeneration = 10; },
         A::sendPlain,
         R::none,
         false},
        {"window list in extend mode", "sideWindowList", {}, none, A::sendPlain, R::none, false},
        {"window move outside extend mode",
         "sideWindowMove",
         {},
         [](auto& s) { s.transferExtended = false; },
         A::drop,
         R::windowTransferRefused,
         false},
        {"window list, no allowed context",
         "sideWindowList",
         {},
         [](auto& s) { s.transferAllowedContext.reset(); },
         A::drop,
         R::windowTransferRefused,
         false},
        {"window list, stale context",
         "sideWindowList",
         {},
         [](auto& s) { s.windowTransferContext = "5:10"; },
         A::drop,
         R::windowTransferRefused,
         false},
        {"window list, gate closed",
         "sideWindowList",
         {},
         [](auto& s) { s.foreground = false; },
         A::drop,
         R::windowTransferRefused,
         false},
        {"window list, in background",
         "sideWindowList",
         {},
         [](auto& s) { s.backgrounded = true; },
         A::drop,
         R::windowTransferRefused,
         false},
        {"pointer not taken",
         "legacyPointer",
         {},
         [](auto& s) { s.supportsNativePointer = false; },
         A::drop,
         R::pointerUnsupported,
         false},
        {"pointer taken", "legacyPointer", {}, none, A::sendPlain, R::none, true},
    };
    for (const auto& c : cases) {
        ControlSendState state = currentState();
        c.change(state);
        // A message made without a generation skips the side-generation check, so "no generation
        // bound" still sends after the generation moves to 10.
        const auto verdict = judgeQueuedControl(made(c.type, c.generation), state);
        EXPECT_EQ(verdict.action, c.action) << c.name;
        EXPECT_EQ(verdict.reason, c.reason) << c.name;
        EXPECT_EQ(verdict.notesLANActivity, c.notesActivity) << c.name;
    }
}

TEST(HostLinkSendPolicy, OnlyInputTravelsSealedWhileSignInIsLocked) {
    struct Case {
        std::string type;
        bool remoteClient;
        bool stream;
        ControlSendAction action;
    };
    const Case cases[] = {
        {"legacyKey", false, true, ControlSendAction::sendSealed},
        {"touch", false, true, ControlSendAction::sendSealed},
        {"legacyText", false, true, ControlSendAction::sendSealed},
        {"legacyPointer", false, true, ControlSendAction::sendSealed},
        {"scroll", false, true, ControlSendAction::drop},
        {"legacyScroll", false, true, ControlSendAction::drop},
        {"sideDisplayMode", false, true, ControlSendAction::drop},
        {"hello", false, true, ControlSendAction::drop},
        {"legacyKey", true, true, ControlSendAction::drop},    // remote session: nothing while locked
        {"legacyKey", false, false, ControlSendAction::drop},  // no sign-in stream to seal with
    };
    for (const auto& c : cases) {
        ControlSendState state = currentState();
        // Locked sign-in: only legacyKey, touch, legacyText and legacyPointer may go sealed, and
        // only with a sign-in stream and no remote client; anything else drops as
        // lockedNotSealable.
        state.secureLoginLocked = true;
        state.hasRemoteClient = c.remoteClient;
        state.hasSecureLoginStream = c.stream;
        const auto verdict = judgeQueuedControl(made(c.type), state);
        EXPECT_EQ(verdict.action, c.action)
            << c.type << " remote=" << c.remoteClient << " stream=" << c.stream;
        // Even sealed input does not count as LAN use while locked.
        EXPECT_FALSE(verdict.notesLANActivity) << c.type;
        if (c.action == ControlSendAction::drop) {
            EXPECT_EQ(verdict.reason, ControlDropReason::lockedNotSealable);
        }
    }
}

TEST(HostLinkSendPolicy, SealedFrameIsTaggedRecordBehindItsLength) {
    const Bytes record(20, 0xEE);  // a 3-byte plaintext seals to 20 bytes
    auto frame = sealedInputFrame(record);
    ASSERT_TRUE(frame);
    // Length 0x18 = 24 covers the four tag bytes plus the 20-byte record.
    Bytes expected = {0x00, 0x00, 0x00, 0x18, 'S', 'L', '7', '1'};
    expected.insert(expected.end(), record.begin(), record.end());
    EXPECT_EQ(*frame, expected);
}

TEST(HostLinkSendPolicy, WireRouteOrder) {
    struct Case {
        const char* name;
        std::function<void(WireRouteState&)> set;
        WireRoute route;
    };
    // The cowork cases need it running, an active host, a shown frame, foreground and not
    // backgrounded; each closed cowork case lacks one of these.
    const Case cases[] = {
        {"nothing at all", [](auto&) {}, WireRoute::closed},
        {"authenticated LAN connection", [](auto& s) { s.hasConnection = s.connectionAuthenticated = true; },
         WireRoute::lan},
        {"LAN connection still in its handshake", [](auto& s) { s.hasConnection = true; }, WireRoute::closed},
        {"given connection is not the authenticated one",
         [](auto& s) {
             // A given connection that is not authenticated closes the route even though a
             // connected remote client exists.
             s.connectionGiven = s.hasConnection = true;
             s.hasRemoteClient = s.isConnected = true;
         },
         WireRoute::closed},
        {"connected remote client", [](auto& s) { s.hasRemoteClient = s.isConnected = true; },
         WireRoute::remoteClient},
        {"remote client not connected yet", [](auto& s) { s.hasRemoteClient = true; }, WireRoute::closed},
        {"LAN before remote",
         [](auto& s) {
             // LAN wins when both routes are usable.
             s.hasConnection = s.connectionAuthenticated = true;
             s.hasRemoteClient = s.isConnected = true;
         },
         WireRoute::lan},
        {"cowork, shown host ready, LAN peer",
         [](auto& s) { s.coworkRunning = s.coworkHasActiveHost = s.coworkFrameReady = s.foreground = true; },
         WireRoute::coworkLAN},
        {"cowork, shown host ready, remote peer",
         [](auto& s) {
             s.coworkRunning = s.coworkHasActiveHost = s.coworkFrameReady = s.foreground = true;
             s.coworkActiveUsesRemote = true;
         },
         WireRoute::coworkRemote},
        {"cowork, first frame since the switch not shown",
         [](auto& s) {
             s.coworkRunning = s.coworkHasActiveHost = s.foreground = true;
             s.hasConnection = s.connectionAuthenticated = true;  // the current connection is not used
         },
         WireRoute::closed},
        {"cowork without an active host",
         [](auto& s) { s.coworkRunning = s.coworkFrameReady = s.foreground = true; }, WireRoute::closed},
        {"cowork while the gate is closed",
         [](auto& s) { s.coworkRunning = s.coworkHasActiveHost = s.coworkFrameReady = true; },
         WireRoute::closed},
        {"cowork in the background",
         [](auto& s) {
             s.coworkRunning = s.coworkHasActiveHost = s.coworkFrameReady = s.foreground = true;
             s.backgrounded = true;
         },
         WireRoute::closed},
        {"cowork, explicit authenticated connection",
         [](auto& s) {
             // An explicitly given, authenticated connection routes to LAN while cowork runs,
             // without any of the shown-host conditions.
             s.coworkRunning = s.connectionGiven = s.hasConnection = s.connectionAuthenticated = true;
         },
         WireRoute::lan},
        {"cowork, explicit unauthenticated connection",
         [](auto& s) {
             // A given unauthenticated connection closes the route even when every cowork
             // condition holds.
             s.coworkRunning = s.connectionGiven = s.hasConnection = true;
             s.coworkHasActiveHost = s.coworkFrameReady = s.foreground = true;
         },
         WireRoute::closed},
    };
    for (const auto& c : cases) {
        WireRouteState state;
        c.set(state);
        EXPECT_EQ(chooseWireRoute(state), c.route) << c.name;
    }
}

TEST(LANApplicationActivity, WelcomeConfirmsOnceAndUseRecordsSuccessOnlyAfterConfirmation) {
    LANActivityState good;
    // good meets every listed precondition and starts unconfirmed; each case changes at most one
    // field.
    good.hasIntentNonce = good.sessionIsCurrent = good.connectionIsAuthenticated = true;
    good.authenticatedHostIsSelected = true;

    struct Case {
        const char* name;
        std::function<void(LANActivityState&)> change;
        bool confirm;
        bool confirmNow;
        bool recordSuccess;
    };
    const auto none = [](LANActivityState&) {};
    // confirm true stands for a welcome: it confirms only when not yet confirmed and records
    // success either way. Input (confirm false) records only after confirmation, and any failed
    // precondition blocks both.
    const Case cases[] = {
        {"welcome confirms and records", none, true, true, true},
        {"welcome again only records", [](auto& s) { s.confirmed = true; }, true, false, true},
        {"input before welcome does nothing", none, false, false, false},
        {"input after welcome records", [](auto& s) { s.confirmed = true; }, false, false, true},
        {"nothing selected", [](auto& s) { s.hasIntentNonce = false; }, true, false, false},
        {"old session", [](auto& s) { s.sessionIsCurrent = false; }, true, false, false},
        {"connection not authenticated", [](auto& s) { s.connectionIsAuthenticated = false; }, true, false,
         false},
        {"pairing not the selected host", [](auto& s) { s.authenticatedHostIsSelected = false; }, true, false,
         false},
    };
    for (const auto& c : cases) {
        LANActivityState state = good;
        c.change(state);
        const auto steps = lanApplicationActivity(state, c.confirm);
        EXPECT_EQ(steps.confirmNow, c.confirmNow) << c.name;
        EXPECT_EQ(steps.recordSuccess, c.recordSuccess) << c.name;
    }
}

}  // namespace
}  // namespace slate::streams
