// The pairing scanner's state machine and alerts, driven through the
// camera's code callback, and once through real frames: QR images made with
// qrencode, fed to the synthetic camera and read with zbar (cross-checked
// with zbarimg).

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "hosts/PairingScanner.h"
#include "lanip/GrantMaker.h"
#include "media/StillImage.h"
#include "pairing/RelayInvitation.h"
#include "platform/AtomicFile.h"
#include "platform/Encoding.h"
#include "platform/camera/CodeReader.h"
#include "support/ShellScript.h"
#include "support/TempDir.h"

namespace slate {
namespace {

// Tests the pairing scanner through a ScannerRig that wires it to fakes: a virtual clock, a manual
// main queue, a synthetic camera and a secret store in a temporary folder. Each test hands the
// scanner decoded texts through metadataOutput, drains the main queue so queued work runs, then
// taps alert buttons by title. It checks the alerts, the hint, the LAN and remote callbacks and
// what reached the secret store. The rig's constructor does the setup in a fixed order: allow or
// forbid remote pairing, then viewDidLoad, then viewDidAppear, then one drain. Two tests make real
// QR images with qrencode and feed them to the synthetic camera; the later ones wait on camera
// threads with settle.
const std::string kHost = "0b8c5e2a-1d4f-4e6a-8b9c-0d1e2f3a4b5c";
// The same identifier in upper case, because the sign-in confirmation shows the host that way.
const std::string kHostUpper = "0B8C5E2A-1D4F-4E6A-8B9C-0D1E2F3A4B5C";

// "SL1.", the host and the base64url form of 32 bytes that all hold `fill`. Each fill value gives
// a different key, so codes from different tests differ.
std::string signInCode(std::uint8_t fill = 5) {
    return "SL1." + kHost + "." + encoding::base64Url(Bytes(32, fill));
}

// The callbacks capture `this`, so a rig has to stay where it was built and must not be copied or
// moved.
struct ScannerRig {
    explicit ScannerRig(bool remoteAllowed = false, std::optional<camera::CameraError> refusal = std::nullopt) {
        // A fixed wall time, so that LAN code expiries can be given relative to it: lan() uses now
        // + 60 s, and the expired cases use now itself.
        clock->setWallMs(1'800'000'000'000);
        // Set before the scanner exists, so its first camera start already meets the refusal;
        // nullopt lets the camera start normally.
        camera->refuseStart(refusal);
        PairingScanner::Services services;
        services.mainQueue = main;
        services.clock = clock;
        services.camera = camera;
        // The same store that storedKey() reads, so a confirmed sign-in pairing shows up there.
        services.secureLogin = std::make_shared<SecureLoginPairing>(secrets);
        services.presentAlert = [this](const ScannerAlert& alert) { alerts.push_back(alert); };
        services.closed = [this] { ++closedCalls; };
        services.openSettings = [this] { ++settingsOpened; };
        scanner = PairingScanner::create(std::move(services));
        // Records the code, then returns lanStoreWorks as read at call time, so a test can change
        // the outcome after construction.
        scanner->onLANPairing = [this](const std::string& code) {
            lanStored.push_back(code);
            return lanStoreWorks;
        };
        scanner->onRemotePairing = [this](const std::string& code) {
            remoteStored.push_back(code);
            return remoteStoreWorks;
        };
        // Set before viewDidLoad, because the first hint and the permission alert text already
        // depend on it.
        scanner->setRemotePairingAllowed(remoteAllowed);
        scanner->viewDidLoad();
        scanner->viewDidAppear();
        // Runs whatever the view callbacks queued on the main queue; until then the scanner has
        // not settled.
        main->drain();
    }

    // A LAN code that is still valid for a minute of virtual time, for the host "Desk Mac".
    std::string lan(const std::string& os = "macos") const {
        return test::lanCode(kHost, os, clock->wallMs() + 60000, "Desk Mac");
    }
    // {"v":1,"lan":…} with a Windows LAN code and, optionally, a sign-in code made with fill 9,
    // dumped and base64url-encoded after "QLPAIR1.".
    std::string unified(bool withSignIn) const {
        nlohmann::json body = {{"v", 1}, {"lan", lan("windows")}};
        if (withSignIn) body["secureLogin"] = signInCode(9);
        return "QLPAIR1." + encoding::base64Url(viewOf(body.dump()));
    }
    // One camera callback carrying a single text, followed by a drain so the scanner's reaction is
    // visible at once.
    void see(const std::string& text) {
        scanner->metadataOutput({text});
        main->drain();
    }
    // The ASSERT fails the test when no button has this title, but it only returns from this
    // helper, so the caller continues.
    void choose(const std::string& title) {
        ASSERT_TRUE(scanner->choose(title)) << title;
        main->drain();
    }
    const ScannerAlert& lastAlert() const { return alerts.back(); }
    std::vector<std::string> buttons() const {
        std::vector<std::string> titles;
        for (const auto& action : scanner->presentedAlert()->actions) titles.push_back(action.title);
        return titles;
    }
    // A fresh SecureLoginPairing over the same store, so only what was actually persisted counts.
    std::optional<crypto::SecretBytes> storedKey() const { return SecureLoginPairing(secrets).key(kHost); }

    // Members are built in declaration order: dir before secrets (which lies inside it) and clock
    // before main, so this order has to stay.
    test::TempDir dir;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<ManualQueue> main = std::make_shared<ManualQueue>("main", clock);
    std::shared_ptr<camera::SyntheticCamera> camera = std::make_shared<camera::SyntheticCamera>();
    std::shared_ptr<SecretStore> secrets = std::make_shared<SecretStore>(dir / "secrets");
    std::shared_ptr<PairingScanner> scanner;
    std::vector<ScannerAlert> alerts;
    std::vector<std::string> lanStored, remoteStored;
    bool lanStoreWorks = true, remoteStoreWorks = true;
    int closedCalls = 0;
    int settingsOpened = 0;

    // Runs the main queue until `done` holds (the camera works on threads
    // of its own), for at most five seconds.
    bool settle(const std::function<bool()>& done) {
        // 500 rounds of 10 ms give the five-second limit, plus the time the drains take.
        for (int i = 0; i < 500; ++i) {
            main->drain();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

// Codes the scanner cannot take only change the hint: no alert, no callback and no finish.
TEST(PairingScanner, HintsForCodesItCannotTakeAndNoAlert) {
    // Generated once and captured by reference by the relay case.
    const std::string relay = RelayInvitation::generate("relay.example", 9443)->encodedCode();
    struct Case {
        const char* name;
        bool remoteAllowed;
        std::function<std::string(ScannerRig&)> code;
        std::string_view hint;
    } cases[] = {
        {"unknown", false, [](ScannerRig&) { return std::string("hello"); }, PairingScanner::kHintUnknown},
        {"LAN expired", false, [](ScannerRig& r) { return test::lanCode(kHost, "macos", r.clock->wallMs()); },
         PairingScanner::kHintLAN},
        {"unified with an expired LAN code", false,
         [](ScannerRig& r) {
             return "QLPAIR1." + encoding::base64Url(viewOf(nlohmann::json{
                                     {"v", 1}, {"lan", test::lanCode(kHost, "macos", r.clock->wallMs())}}
                                                                .dump()));
         },
         PairingScanner::kHintUnified},
        {"relay without permission", false, [&](ScannerRig&) { return relay; },
         PairingScanner::kHintRemoteNotAllowed},
        {"malformed relay without permission", false, [](ScannerRig&) { return std::string("LF1.garbage"); },
         PairingScanner::kHintRemoteNotAllowed},
        {"malformed relay", true, [](ScannerRig&) { return std::string("LF1.garbage"); },
         PairingScanner::kHintRemoteInvalid},
    };
    for (const auto& c : cases) {
        // A fresh rig per case, so no state carries over from the previous case.
        ScannerRig rig(c.remoteAllowed);
        // Before any code, the hint depends only on whether remote pairing is allowed.
        EXPECT_EQ(rig.scanner->title(), "扫一扫");
        EXPECT_EQ(rig.scanner->hint(),
                  c.remoteAllowed ? PairingScanner::kHintRemote : PairingScanner::kHintLocal);
        // Twenty sightings in a row must still raise no alert.
        for (int i = 0; i < 20; ++i) rig.see(c.code(rig));  // the same code many times a second
        EXPECT_EQ(rig.scanner->hint(), c.hint) << c.name;
        EXPECT_TRUE(rig.alerts.empty()) << c.name;
        EXPECT_FALSE(rig.scanner->finished()) << c.name;
        EXPECT_TRUE(rig.lanStored.empty() && rig.remoteStored.empty()) << c.name;
    }
}

TEST(PairingScanner, SignInCodeAloneIsConfirmedStoredAndReported) {
    // Runs twice: once with a working store and once with every write failing.
    for (bool storeWorks : {true, false}) {
        ScannerRig rig;
        // Surrounding spaces and the newline do not stop the code from being taken.
        rig.see("  " + signInCode(3) + "\n");
        ASSERT_EQ(rig.alerts.size(), 1u);
        EXPECT_EQ(rig.lastAlert().title, "确认 Windows 解锁配对");
        EXPECT_EQ(
            rig.lastAlert().message,
            "电脑标识：" + kHostUpper + "\n请确认这是你自己的 Windows 电脑。确认将保存这台电脑的解锁配对。");
        EXPECT_EQ(rig.buttons(), (std::vector<std::string>{"确认配对", "取消"}));
        rig.see(rig.lan());  // ignored while the alert is up
        EXPECT_EQ(rig.alerts.size(), 1u);
        // Set after the first alert and before the confirmation, so only the write that confirming
        // causes fails.
        if (!storeWorks) rig.secrets->setWriteFailureInjector([](file::WriteStage) { return true; });
        rig.choose("确认配对");
        ASSERT_EQ(rig.alerts.size(), 2u);
        EXPECT_EQ(rig.lastAlert().title, storeWorks ? "配对成功" : "配对失败");
        EXPECT_EQ(rig.lastAlert().message,
                  storeWorks ? "Windows 解锁配对已安全保存。" : "无法保存配对，请重试。原有配对未被删除。");
        // A failed write leaves no key behind.
        EXPECT_EQ(rig.storedKey().has_value(), storeWorks);
        rig.choose("完成");
        EXPECT_TRUE(rig.scanner->isClosed());
        // `closed` is called exactly once when the result alert is dismissed.
        EXPECT_EQ(rig.closedCalls, 1);
    }
}

TEST(PairingScanner, LANCodeIsHandedOverAndAFailedOrMissingStoreGoesBackToScanning) {
    {
        ScannerRig rig;
        const std::string code = rig.lan();
        rig.see(code);
        EXPECT_EQ(rig.lastAlert().title, "配对局域网电脑");
        EXPECT_EQ(rig.lastAlert().message,
                  "Desk Mac\n请确认二维码来自自己的电脑。配对仅保存在本机；连续七天未成功使用后需重新扫码。");
        rig.choose("配对");
        EXPECT_EQ(rig.lanStored, std::vector<std::string>{code});
        EXPECT_TRUE(rig.scanner->isClosed());
        // After a LAN code the scanner closes with no result alert of its own; the callback's
        // store is the outcome.
        EXPECT_EQ(rig.alerts.size(), 1u);  // no result alert
    }
    for (bool missing : {false, true}) {
        ScannerRig rig;
        rig.lanStoreWorks = false;
        rig.see(rig.lan());
        // The screen's callback went away while the alert was up: nothing can
        // be stored, which is a failure, not a silent success.
        if (missing) rig.scanner->onLANPairing = nullptr;
        rig.choose("配对");
        EXPECT_FALSE(rig.scanner->isClosed()) << missing;
        EXPECT_FALSE(rig.scanner->finished()) << missing;
        // A failed store keeps the scanner open and scanning, with the store-failed hint.
        EXPECT_EQ(rig.scanner->hint(), PairingScanner::kHintLANStoreFailed) << missing;
        // Scanning again: the next good code is taken.
        if (missing) {
            rig.see(rig.lan());
            // Without onLANPairing, even a fresh LAN code ends in kHintLAN, the same hint an
            // expired one gets.
            EXPECT_EQ(rig.scanner->hint(), PairingScanner::kHintLAN);  // still no callback
        } else {
            rig.lanStoreWorks = true;
            rig.see(rig.lan());
            rig.choose("配对");
            EXPECT_TRUE(rig.scanner->isClosed());
        }
    }
}

TEST(PairingScanner, UnifiedCodeOffersTheSignInOnlyWhenItCarriesOne) {
    // The trailing fields have defaults, so cases that stop early get keyStored false.
    struct Case {
        const char* name;
        bool withSignIn;
        std::vector<std::string> taps;
        bool lanWorks = true;
        bool keyFails = false;
        std::string title, message;
        bool keyStored = false;
    } cases[] = {
        {"lan only",
         false,
         {"仅添加局域网电脑"},
         true,
         false,
         "电脑已添加",
         "局域网电脑已添加。\nWindows 解锁配对未更改。"},
        {"decline the sign-in",
         true,
         {"仅添加局域网电脑"},
         true,
         false,
         "电脑已添加",
         "局域网电脑已添加。\nWindows 解锁配对未更改。"},
        {"decline in the second alert",
         true,
         {"添加并授权 Windows 解锁…", "仅添加局域网电脑"},
         true,
         false,
         "电脑已添加",
         "局域网电脑已添加。\nWindows 解锁配对未更改。"},
        {"with the sign-in",
         true,
         {"添加并授权 Windows 解锁…", "确认授权并添加"},
         true,
         false,
         "电脑已添加",
         "局域网电脑已添加。\nWindows 解锁配对已保存。",
         true},
        {"sign-in store fails",
         true,
         {"添加并授权 Windows 解锁…", "确认授权并添加"},
         true,
         true,
         "电脑已添加，解锁配对未保存",
         "局域网配对已保存；Windows 解锁配对保存失败。请重新进行解锁配对。"},
        {"LAN store fails",
         true,
         {"添加并授权 Windows 解锁…", "确认授权并添加"},
         false,
         false,
         "未能添加电脑",
         "局域网配对保存失败，未修改 Windows 解锁配对。请重新扫码。"},
    };
    for (const auto& c : cases) {
        ScannerRig rig;
        rig.lanStoreWorks = c.lanWorks;
        rig.see(rig.unified(c.withSignIn));
        ASSERT_EQ(rig.alerts.size(), 1u) << c.name;
        EXPECT_EQ(rig.lastAlert().title, "添加电脑");
        EXPECT_TRUE(rig.lastAlert().message.starts_with("Desk Mac\n请确认来自自己的电脑。")) << c.name;
        // The sign-in choice adds a third button only when the code carries a sign-in code.
        EXPECT_EQ(rig.buttons().size(), c.withSignIn ? 3u : 2u) << c.name;
        // Set before the taps, so the sign-in key write fails while the LAN callback still
        // succeeds.
        if (c.keyFails) rig.secrets->setWriteFailureInjector([](file::WriteStage) { return true; });
        for (const auto& tap : c.taps) rig.choose(tap);
        // Two taps mean a second alert asked about the sign-in before anything was stored.
        if (c.taps.size() == 2) {
            EXPECT_EQ(rig.alerts[1].title, "授权 Windows 解锁") << c.name;
        }
        EXPECT_EQ(rig.lastAlert().title, c.title) << c.name;
        EXPECT_EQ(rig.lastAlert().message, c.message) << c.name;
        EXPECT_EQ(rig.storedKey().has_value(), c.keyStored) << c.name;
        // The LAN callback runs exactly once in every case, including the case where it fails.
        EXPECT_EQ(rig.lanStored.size(), 1u) << c.name;
        rig.choose("完成");
        EXPECT_TRUE(rig.scanner->isClosed()) << c.name;
    }
}

TEST(PairingScanner, RelayInvitationIsConfirmedThenSaved) {
    const std::string code = RelayInvitation::generate("relay.example", 9443)->encodedCode();
    for (bool works : {true, false}) {
        ScannerRig rig(true);
        rig.remoteStoreWorks = works;
        rig.see(code);
        // A relay code switches the scanner into the remote flow before anything is confirmed.
        EXPECT_TRUE(rig.scanner->remoteFlow());
        EXPECT_EQ(rig.lastAlert().title, "确认远程连接");
        EXPECT_EQ(rig.lastAlert().message,
                  "服务器：relay.example:"
                  "9443\n请确认这是你自己电脑助手显示的二维码。确认后将保存配对并切换到远程连接。");
        rig.choose("连接");
        EXPECT_EQ(rig.remoteStored, std::vector<std::string>{code});
        EXPECT_EQ(rig.lastAlert().title, works ? "已保存远程配对" : "未能连接");
        // The result alert's dismiss button has a different title on success and on failure.
        rig.choose(works ? "完成" : "知道了");
        EXPECT_TRUE(rig.scanner->isClosed());
    }
}

TEST(PairingScanner, ClosingFromAnotherThreadOrTheBackgroundStopsEverythingLater) {
    ScannerRig rig;
    rig.see(signInCode());
    // A cancel made on another thread is moved onto the main queue, so the scanner closes only at
    // the next drain.
    std::thread([&] { rig.scanner->cancel(); }).join();
    EXPECT_FALSE(rig.scanner->isClosed());  // moved to the main queue
    rig.main->drain();
    EXPECT_TRUE(rig.scanner->isClosed());
    // With the scanner closed there is no alert left, so no button can be chosen and no key is
    // stored.
    EXPECT_FALSE(rig.scanner->choose("确认配对"));  // the alert went with it
    EXPECT_FALSE(rig.storedKey());

    ScannerRig second;
    second.see(second.unified(true));
    // The handler is kept before backgrounding and called afterwards, to check that a late handler
    // neither stores anything nor opens a new alert.
    auto handler = second.scanner->presentedAlert()->actions[1].handler;
    second.scanner->applicationDidEnterBackground();
    handler();  // a late alert handler
    second.main->drain();
    EXPECT_TRUE(second.scanner->isClosed());
    EXPECT_EQ(second.alerts.size(), 1u);
    EXPECT_TRUE(second.lanStored.empty());
}

// ---- through the camera ----------------------------------------------------

std::optional<camera::Frame> qrFrame(const test::TempDir& dir, const std::string& text) {
    // qrencode reads the text from a file in 8-bit mode and draws 4 pixels per module into
    // code.png.
    const auto png = dir / "code.png";
    { std::ofstream(dir / "code.txt", std::ios::binary) << text; }
    auto made = test::runShellScript("qrencode -8 -s 4 -o '" + png.string() + "' < '" +
                                     (dir / "code.txt").string() + "' 2>&1");
    // No frame when the shell did not exit or qrencode failed.
    if (!made.exited || made.status != 0) return std::nullopt;
    // The file may be at most 16 MiB, and the image may be at most 4096 by 4096.
    auto bytes = file::readWhole(png, 1 << 24);
    auto image = media::decodeStillImage(*bytes, {4096, 4096});
    if (!image) return std::nullopt;
    return camera::frameFromRGBA(image->width, image->height, image->rgba);
}

TEST(PairingScanner, CodesRenderedWithQrencodeReachTheScannerThroughTheCamera) {
    // The first run checks that the shell ran at all; the second, with output discarded, checks
    // that both tools exist.
    if (!test::runShellScript("command -v qrencode && command -v zbarimg").exited ||
        test::runShellScript("command -v qrencode >/dev/null && command -v zbarimg >/dev/null").status != 0)
        GTEST_SKIP() << "qrencode or zbarimg not installed";
    ScannerRig rig(true);
    const std::string codes[] = {rig.unified(true), rig.lan(), signInCode(),
                                 RelayInvitation::generate("relay.example", 9443)->encodedCode()};
    for (const auto& code : codes) {
        test::TempDir dir;
        auto frame = qrFrame(dir, code);
        ASSERT_TRUE(frame) << code.substr(0, 8);
        EXPECT_EQ(camera::readQRCodes(*frame), std::vector<std::string>{code});
        // QR codes only: zbarimg's other readers sometimes find a short bar
        // code in a QR code's modules as well.
        auto zbarimg =
            test::runShellScript("zbarimg -q --raw -Sdisable -Sqrcode.enable '" + (dir / "code.png").string() + "'");
        EXPECT_EQ(zbarimg.output, code + "\n") << "zbarimg reads another text";
    }
    // The scanner sees the first code through its camera and asks.
    test::TempDir dir;
    // The frames are fed through a fresh folder; the camera delivers them on its own threads, so
    // the loop drains and waits for up to five seconds.
    rig.camera->feed(*qrFrame(dir, codes[0]));
    for (int i = 0; i < 500 && rig.alerts.empty(); ++i) {
        rig.main->drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(rig.alerts.size(), 1u);
    EXPECT_EQ(rig.lastAlert().title, "添加电脑");
    // A blank frame finds nothing.
    EXPECT_TRUE(camera::readQRCodes(camera::Frame{64, 64, Bytes(64 * 64, 255)}).empty());
}

// A camera that stops by itself mid-scan pauses the scanner: the paused
// hint, the camera stopped, and no restart; later frames find nothing.
TEST(PairingScanner, ACameraThatStopsMidScanPausesTheScanner) {
    ScannerRig rig;
    // The fault is injected only once the camera is running, so it really happens mid-scan.
    ASSERT_TRUE(rig.settle([&] { return rig.camera->isRunning(); }));
    rig.camera->fault(camera::CameraError::io);
    ASSERT_TRUE(rig.settle([&] { return rig.scanner->hint() == PairingScanner::kHintPaused; }))
        << rig.scanner->hint();
    // The scanner stops the camera itself after the fault.
    EXPECT_TRUE(rig.settle([&] { return !rig.camera->isRunning(); }));
    EXPECT_TRUE(rig.alerts.empty());
    EXPECT_FALSE(rig.scanner->isClosed());
    EXPECT_EQ(rig.scanner->hint(), PairingScanner::kHintPaused);
}

// A camera the user may not open is the refused permission: the hint says
// so and an alert offers the settings; the scanner stays open.
TEST(PairingScanner, ARefusedCameraAsksForThePermission) {
    for (const bool remoteAllowed : {false, true}) {
        SCOPED_TRACE(remoteAllowed);
        // A camera that refuses to start with `denied` stands for the missing permission.
        ScannerRig rig(remoteAllowed, camera::CameraError::denied);
        ASSERT_TRUE(rig.settle([&] { return !rig.alerts.empty(); }));
        EXPECT_EQ(rig.scanner->hint(), "相机未获授权，请在系统设置允许相机后重新扫码。");
        EXPECT_EQ(rig.lastAlert().title, "需要相机权限");
        EXPECT_EQ(rig.lastAlert().message, remoteAllowed ? "用于扫描电脑助手的远程连接或解锁配对二维码。"
                                                          : "用于扫描电脑助手的解锁配对二维码。");
        EXPECT_EQ(rig.buttons(), (std::vector<std::string>{"打开设置", "取消"}));
        // The settings button opens the settings once and leaves the scanner open with the camera
        // stopped.
        rig.choose("打开设置");
        EXPECT_EQ(rig.settingsOpened, 1);
        EXPECT_FALSE(rig.scanner->isClosed());
        EXPECT_FALSE(rig.camera->isRunning());
    }
    // Any other failure to start is the paused camera, without an alert.
    ScannerRig rig(false, camera::CameraError::noDevice);
    ASSERT_TRUE(rig.settle([&] { return rig.scanner->hint() == PairingScanner::kHintPaused; }));
    EXPECT_TRUE(rig.alerts.empty());
}

}  // namespace
}  // namespace slate
