/*
 * Pins the hello message sent to the host and the panel-size bookkeeping behind it. buildHello
 * combines device flags, a route, an optional panel size and an optional LAN-preference nonce into
 * JSON whose dump must match byte for byte. ReceiverPanelSize turns points and a scale into whole
 * pixels and writes three keys. PanelHelloState decides whether a size change sends a hello now,
 * waits for an unlock, or only stores the size for a later hello.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/Encoding.h"
#include "streams/HelloMessage.h"
#include "streams/PanelHelloState.h"

namespace slate::streams {
namespace {

constexpr const char* kInstall = "6F9619FF-8B86-4D01-B42D-00CF4FC964FF";
constexpr const char* kNonce = "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=";

TEST(HelloMessage, ExactJSONPerRoute) {
    const HelloDevice tablet{true, true, kInstall};
    const auto panel = ReceiverPanelSize::fromPoints(1180, 820, 2);
    struct Case {
        const char* name;
        HelloDevice device;
        HelloRoute route;
        std::optional<ReceiverPanelSize> panel;
        std::optional<std::string> nonce;
        std::string json;
    };
    // These keys appear in every expected hello; nlohmann::json keeps object keys sorted by
    // default, so each expected string lists keys alphabetically.
    const std::string fixed = R"("adaptiveQualityV1":true,"cursorOverlayV":1,)";
    // Only the second case expects the id as stored, in upper case; the others expect it
    // lower-cased. Its panel 1180×820 points at scale 2 appears as pixelsWide 2360, pixelsHigh
    // 1640 and scale 2.0.
    const Case cases[] = {
        {"adopted LAN connection, no panel yet",
         tablet,
         {true, false, false, false},
         {},
         {},
         "{" + fixed +
             R"("device":"iPad","id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","legacyAV":1,)"
             R"("legacyInput":1,"pointerV":1,"sideTools":1,"type":"hello"})"},
        {"remote session without eligible pairing keeps the stored id",
         tablet,
         {false, false, false, true},
         panel,
         {},
         "{" + fixed +
             R"("device":"iPad","id":"6F9619FF-8B86-4D01-B42D-00CF4FC964FF","legacyAV":1,)"
             R"("legacyInput":1,"pixelsHigh":1640,"pixelsWide":2360,"pointerV":1,"scale":2.0,)"
             R"("sideTools":1,"type":"hello"})"},
        {"remote session offering LAN preference",
         tablet,
         {false, false, false, true},
         {},
         kNonce,
         "{" + fixed +
             R"("device":"iPad","id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","lanPreferenceNonce":")" +
             kNonce +
             R"(","lanPreferenceV":1,"legacyAV":1,"legacyInput":1,"pointerV":1,"sideTools":1,"type":"hello"})"},
        {"no offer while a LAN connection is current",
         tablet,
         {false, true, false, true},
         {},
         kNonce,
         "{" + fixed +
             R"("device":"iPad","id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","legacyAV":1,)"
             R"("legacyInput":1,"pointerV":1,"sideTools":1,"type":"hello"})"},
        {"cowork lower-cases the id",
         {false, false, kInstall},
         {false, false, true, false},
         {},
         {},
         "{" + fixed +
             R"("device":"iPhone","id":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","legacyAV":1,)"
             R"("legacyInput":1,"pointerV":0,"sideTools":1,"type":"hello"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(buildHello(c.device, c.route, c.panel, c.nonce).dump(), c.json) << c.name;
    }
}

TEST(HelloMessage, OfferNeedsARemoteClientAndNoLANConnection) {
    // Only the route with its first two flags false and its last true may offer; this agrees with
    // the fourth hello case, where a nonce is given but no preference keys appear.
    EXPECT_TRUE(helloMayOfferLANPreference({false, false, false, true}));
    EXPECT_FALSE(helloMayOfferLANPreference({true, false, false, true}));
    EXPECT_FALSE(helloMayOfferLANPreference({false, true, false, true}));
    EXPECT_FALSE(helloMayOfferLANPreference({false, false, false, false}));
}

TEST(HelloMessage, PreferenceNonceIs32RandomBytesInPaddedBase64) {
    const std::string a = makeLANPreferenceNonce();
    // Decoding must succeed and give exactly 32 bytes.
    const auto bytes = encoding::fromCanonicalBase64(a);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 32u);
    // Two calls differing checks that the nonce is not fixed; it says nothing about the quality of
    // the randomness.
    EXPECT_NE(a, makeLANPreferenceNonce());
}

TEST(ReceiverPanelSize, PixelsFromPoints) {
    struct Case {
        double width, height, scale;
        std::optional<ReceiverPanelSize> size;
    };
    // Points times scale, then rounded: 1180.2×3 = 3540.6 → 3541 and 820.4×3 = 2461.2 → 2461. A
    // zero, negative or NaN input, or a product as large as 2e300, gives nullopt.
    const Case cases[] = {
        {1024, 768, 2, ReceiverPanelSize{2048, 1536, 2}},
        {0.25, 0.75, 2, ReceiverPanelSize{1, 2, 2}},  // halves round away from zero
        {1180.2, 820.4, 3, ReceiverPanelSize{3541, 2461, 3}},
        {0, 768, 2, std::nullopt},
        {1024, -1, 2, std::nullopt},
        {1024, 768, 0, std::nullopt},
        {NAN, 768, 2, std::nullopt},
        {1024, 768, NAN, std::nullopt},
        {1e300, 768, 2, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReceiverPanelSize::fromPoints(c.width, c.height, c.scale), c.size)
            << c.width << "x" << c.height << "@" << c.scale;
    }
}

TEST(ReceiverPanelSize, ApplyReplacesOnlyItsThreeKeys) {
    nlohmann::json hello = {{"type", "hello"}, {"pixelsWide", 1}, {"scale", "x"}};
    // pixelsWide and scale are overwritten (scale even changes from a string to a number),
    // pixelsHigh is added, and type is kept.
    ReceiverPanelSize{2732, 2048, 2}.apply(hello);
    EXPECT_EQ(hello.dump(), R"({"pixelsHigh":2048,"pixelsWide":2732,"scale":2.0,"type":"hello"})");
}

TEST(PanelHelloState, SameSizeTwiceAnnouncesOnce) {
    PanelHelloState panel;
    const ReceiverPanelSize a{2048, 1536, 2};
    const ReceiverPanelSize b{1536, 2048, 2};

    // Not connected: the new size counts as changed, but nothing is sent.
    auto first = panel.update(a, /*connected=*/false, false);
    EXPECT_TRUE(first.changed);
    EXPECT_EQ(first.action, PanelHelloAction::none);  // stored for the next session's hello
    EXPECT_EQ(panel.panelSize(), a);

    // Same size while connected: no change, so no duplicate hello.
    auto again = panel.update(a, true, false);
    EXPECT_FALSE(again.changed);
    EXPECT_EQ(again.action, PanelHelloAction::none);

    // Swapping width and height is a real change, so a connected, unlocked state sends once;
    // repeating it sends nothing.
    auto turned = panel.update(b, true, false);
    EXPECT_TRUE(turned.changed);
    EXPECT_EQ(turned.action, PanelHelloAction::sendHello);
    EXPECT_EQ(panel.update(b, true, false).action, PanelHelloAction::none);
}

TEST(PanelHelloState, LockedSignInOwesExactlyOneHello) {
    PanelHelloState panel;
    EXPECT_EQ(panel.resend(true, false), PanelHelloAction::none);  // no size known yet

    // Locked: the change is deferred instead of sent, and resend while locked also defers.
    EXPECT_EQ(panel.update({2048, 1536, 2}, true, /*locked=*/true).action, PanelHelloAction::defer);
    EXPECT_EQ(panel.resend(true, true), PanelHelloAction::defer);
    EXPECT_TRUE(panel.takeDeferred());   // the unlock sends one hello
    EXPECT_FALSE(panel.takeDeferred());  // and only one

    // Once the deferral is taken, an unlocked connected resend sends, and a disconnected one sends
    // nothing.
    EXPECT_EQ(panel.resend(true, false), PanelHelloAction::sendHello);
    EXPECT_EQ(panel.resend(false, false), PanelHelloAction::none);

    EXPECT_EQ(panel.update({100, 100, 1}, true, true).action, PanelHelloAction::defer);
    panel.clearDeferred();  // disconnected meanwhile
    EXPECT_FALSE(panel.takeDeferred());
}

}  // namespace
}  // namespace slate::streams
