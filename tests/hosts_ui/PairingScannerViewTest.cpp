// The pairing scanner on screen, presented in its navigation controller as
// the receiver screen does: its bar, hint and preview, a LAN code rendered
// with qrencode and fed to the synthetic camera up to the alert and the
// stored pairing, and the ways it closes.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "ListRig.h"
#include "hosts/ui/PairingScannerViewController.h"
#include "lanip/GrantMaker.h"
#include "media/StillImage.h"
#include "platform/AtomicFile.h"
#include "support/ShellScript.h"

namespace slate::test {
namespace {

// The host id written into every LAN code these tests render. It has the hexadecimal 8-4-4-4-12
// form of a UUID.
const std::string kScanHost = "0b8c5e2a-1d4f-4e6a-8b9c-0d1e2f3a4b5c";

// Checks whether qrencode is on the shell's path. A shell that did not exit normally counts as
// missing, as does a non-zero status. Tests that need a real code then skip.
bool qrencodeMissing() {
    auto found = runShellScript("command -v qrencode >/dev/null");
    return !found.exited || found.status != 0;
}

// `text` as a QR code made by qrencode, as the camera would see it.
std::optional<camera::Frame> qrPicture(const TempDir& dir, const std::string& text) {
    { std::ofstream(dir / "code.txt", std::ios::binary) << text; }
    // The text goes through a file, so it never has to be quoted on the command line. -8 encodes
    // it as 8-bit data and -s 4 makes each module 4 pixels. Any qrencode failure gives no frame
    // rather than a failed assertion.
    auto made = runShellScript("qrencode -8 -s 4 -o '" + (dir / "code.png").string() + "' < '" +
                               (dir / "code.txt").string() + "' 2>&1");
    if (!made.exited || made.status != 0) return std::nullopt;
    // Reads at most 1 << 24 bytes (16 MiB) of the PNG. A read or decode failure also gives
    // nullopt, and callers assert on that.
    auto bytes = file::readWhole(dir / "code.png", 1 << 24);
    if (!bytes) return std::nullopt;
    auto image = media::decodeStillImage(*bytes, {4096, 4096});
    if (!image) return std::nullopt;
    return camera::frameFromRGBA(image->width, image->height, image->rgba);
}

// Adds a synthetic camera to the list rig, along with the scanner it opened. It also records what
// the LAN hook was handed and holds a failure the hook should report.
struct ScannerScreenRig : ListRig {
    std::shared_ptr<camera::SyntheticCamera> camera = std::make_shared<camera::SyntheticCamera>();
    std::shared_ptr<PairingScannerViewController> scanner;
    // Holds every code passed to the LAN hook, in order, including codes whose store then failed.
    std::vector<std::string> lanStored;
    // While set, the LAN hook returns this error instead of success.
    std::optional<ComputerSelectionError> lanFailure;

    // A fixed wall clock, so lan() always yields the same expiry and the same code.
    ScannerScreenRig() { time.clock->setWallMs(1'800'000'000'000); }

    // Made and presented as the receiver screen does.
    PairingScannerViewController& open(bool remoteAllowed = false) {
        PairingScannerScreen::Hooks hooks;
        // Records the code before deciding the result. A failed store therefore still shows up in
        // lanStored.
        hooks.onLANPairing = [this](const std::string& code) -> RemoteHostsStatus {
            lanStored.push_back(code);
            if (lanFailure) return std::unexpected(*lanFailure);
            return {};
        };
        // Remote pairing always succeeds and is not recorded. remoteAllowed only chooses which
        // hint the screen shows.
        hooks.onRemotePairing = [](const std::string&) -> RemoteHostsStatus { return {}; };
        hooks.remotePairingAllowed = remoteAllowed;
        scanner =
            PairingScannerViewController::create({runtime, time.clock, camera, secrets}, std::move(hooks));
        // Wrapped in a navigation controller so its bar holds the title and cancel button, then
        // shown full screen. layoutIfNeeded gives the views their frames, and drain runs queued
        // main work such as the first appearance.
        auto navigation = ui::NavigationController::create(scanner);
        navigation->modalPresentationStyle = ui::ModalPresentationStyle::fullScreen;
        EXPECT_TRUE(root->present(navigation, true));
        window.layoutIfNeeded();
        time.drain();
        return *scanner;
    }

    // The code expires 60000 ms after the rig's wall time. With the fixed clock that is
    // 1'800'000'060'000.
    std::string lan() const { return lanCode(kScanHost, "macos", time.clock->wallMs() + 60000, "Desk Mac"); }

    // Runs the main queue until `done` holds, the camera delivering on its
    // own thread meanwhile.
    template <class Done>
    bool waitFor(Done done) {
        // Up to 500 rounds of drain plus a 10 ms sleep, about five seconds. It returns false if
        // `done` never holds.
        for (int i = 0; i < 500; ++i) {
            time.drain();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Anything the root presents counts, so this is false only once the navigation controller is
    // gone.
    bool scannerShown() const { return root->presentedViewController() != nullptr; }
};

TEST(PairingScannerView, ShowsTitleCancelHintAndADarkPreviewUntilAPictureArrives) {
    // The layout is the same either way; only the hint text depends on whether remote pairing is
    // allowed.
    for (const bool remote : {false, true}) {
        ScannerScreenRig rig;
        auto& scanner = rig.open(remote);
        EXPECT_EQ(scanner.titleLabel()->text(), "扫一扫");
        EXPECT_EQ(scanner.cancelButton()->title(), "取消");
        auto navigation =
            std::dynamic_pointer_cast<ui::NavigationController>(rig.root->presentedViewController());
        ASSERT_TRUE(navigation);
        const auto barTexts = textsOf(*navigation->navigationBar());
        EXPECT_EQ(barTexts, std::vector<std::string>{"扫一扫"});
        EXPECT_EQ(scanner.cancelButton()->superview(), navigation->navigationBar().get());
        EXPECT_EQ(scanner.hintLabel()->text(),
                  remote ? PairingScannerScreen::kHintRemote : PairingScannerScreen::kHintLocal);

        const ui::Rect area = scanner.view()->bounds();
        const ui::Rect hint = scanner.hintLabel()->frame();
        // The hint is inset 20 on each side below the safe area. A 390-wide view gives a hint 350
        // wide at safe top + 20.
        EXPECT_EQ(hint.x, 20);
        EXPECT_EQ(hint.y, scanner.view()->safeAreaInsets().top + 20);
        EXPECT_EQ(hint.width, area.width - 40);
        EXPECT_EQ(hint.height, 70);
        EXPECT_EQ(scanner.previewView()->frame(), area);
        // The first subview is drawn first, so the preview sits under the hint.
        EXPECT_EQ(scanner.view()->subviews().front(), scanner.previewView()) << "the picture lies beneath";
        EXPECT_TRUE(scanner.previewView()->image().empty());
        EXPECT_TRUE(rig.waitFor([&] { return rig.camera->isRunning(); }))
            << "the first appearance starts the camera";
    }
}

TEST(PairingScannerView, LANCodeSeenByTheCameraIsConfirmedInAnAlertAndStoredThroughTheHook) {
    if (qrencodeMissing()) GTEST_SKIP() << "qrencode not installed";
    ScannerScreenRig rig;
    auto& scanner = rig.open();
    const std::string code = rig.lan();
    auto picture = qrPicture(rig.dir, code);
    ASSERT_TRUE(picture);
    // Width is read before the frame is moved into the camera.
    const int width = picture->width;
    rig.camera->feed(std::move(*picture));
    ASSERT_TRUE(rig.waitFor([&] { return rig.topAlert() != nullptr; })) << "no alert for the code";

    auto alert = rig.topAlert();
    EXPECT_EQ(alert, scanner.shownAlert());
    EXPECT_EQ(alert->title(), "配对局域网电脑");
    EXPECT_EQ(alert->message(),
              "Desk Mac\n请确认二维码来自自己的电脑。配对仅保存在本机；连续七天未成功使用后需重新扫码。");
    EXPECT_EQ(rig.actionTitles(), (std::vector<std::string>{"配对", "取消"}));
    EXPECT_EQ(alert->actions()[1].style, ui::AlertActionStyle::cancel);
    // The preview may update after the alert appears, so it is waited for separately.
    ASSERT_TRUE(rig.waitFor([&] { return !scanner.previewView()->image().empty(); }));
    EXPECT_EQ(scanner.previewView()->image().pixels()->width, width) << "the camera's picture is shown";
    EXPECT_TRUE(rig.lanStored.empty()) << "nothing is stored before the user confirms";

    ASSERT_TRUE(alert->choose("配对"));
    rig.time.drain();
    EXPECT_EQ(rig.lanStored, std::vector<std::string>{code});
    EXPECT_FALSE(rig.scannerShown()) << "a stored pairing closes the scanner without a result alert";
    EXPECT_TRUE(scanner.scanner()->isClosed());
    // The camera stops on its own thread, so the test waits instead of checking at once.
    EXPECT_TRUE(rig.waitFor([&] { return !rig.camera->isRunning(); }));
}

TEST(PairingScannerView, AFailedStoreScansAgainAndCancelThenClosesTheScreen) {
    if (qrencodeMissing()) GTEST_SKIP() << "qrencode not installed";
    ScannerScreenRig rig;
    auto& scanner = rig.open();
    // Set after opening, so only the store fails; the scan and alert go as usual.
    rig.lanFailure = ComputerSelectionError(RelayError::closed);
    const std::string code = rig.lan();
    rig.camera->feed(*qrPicture(rig.dir, code));
    ASSERT_TRUE(rig.waitFor([&] { return rig.topAlert() != nullptr; }));
    ASSERT_TRUE(rig.topAlert()->choose("配对"));
    rig.time.drain();
    EXPECT_EQ(rig.lanStored, std::vector<std::string>{code});
    // A failed store keeps the screen and drops the alert. The hint says why, and the camera
    // restarts.
    EXPECT_TRUE(rig.scannerShown());
    EXPECT_FALSE(rig.topAlert());
    EXPECT_EQ(scanner.hintLabel()->text(), "无法保存配对，请重新扫码。");
    EXPECT_TRUE(rig.waitFor([&] { return rig.camera->isRunning(); })) << "the camera scans again";

    rig.tap(*scanner.cancelButton());
    rig.time.drain();
    EXPECT_FALSE(rig.scannerShown());
    EXPECT_TRUE(scanner.scanner()->isClosed());
    // Cancelling stores nothing more: the one entry is the failed attempt.
    EXPECT_EQ(rig.lanStored.size(), 1u);
}

TEST(PairingScannerView, EachWayOfClosingTakesTheScreenDownAndStopsTheCamera) {
    struct Case {
        const char* name;
        bool withAlert;
        std::function<void(ScannerScreenRig&)> close;
    } cases[] = {
        {"cancel button", false, [](ScannerScreenRig& r) { r.tap(*r.scanner->cancelButton()); }},
        {"the alert's cancel", true, [](ScannerScreenRig& r) { ASSERT_TRUE(r.topAlert()->choose("取消")); }},
        {"background while the alert is up", true,
         [](ScannerScreenRig& r) { r.runtime.application().transition(ui::ApplicationState::background); }},
        {"cancel() from another thread", false,
         [](ScannerScreenRig& r) { std::thread([scanner = r.scanner] { scanner->cancel(); }).join(); }},
        {"dismissed by its presenter", false, [](ScannerScreenRig& r) { r.root->dismiss(false); }},
    };
    // Cases that need a rendered code are passed over without qrencode, while the others still
    // run.
    for (const auto& c : cases) {
        if (c.withAlert && qrencodeMissing()) continue;
        SCOPED_TRACE(c.name);
        // A fresh rig for each case, so one way of closing cannot affect the next.
        ScannerScreenRig rig;
        auto& scanner = rig.open();
        if (c.withAlert) {
            rig.camera->feed(*qrPicture(rig.dir, rig.lan()));
            ASSERT_TRUE(rig.waitFor([&] { return rig.topAlert() != nullptr; }));
        }
        c.close(rig);
        rig.time.drain();
        EXPECT_FALSE(rig.scannerShown());
        EXPECT_FALSE(rig.topAlert());
        EXPECT_TRUE(scanner.scanner()->isClosed());
        // No way of closing reaches the LAN hook, not even with a code's alert up.
        EXPECT_TRUE(rig.lanStored.empty());
        EXPECT_TRUE(rig.waitFor([&] { return !rig.camera->isRunning(); }));
    }
}

}  // namespace
}  // namespace slate::test
