// The receiver program's real window on a virtual X display (Xvfb), showing
// the signed-in account screen with the test service's devices listed.

#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "TestAccountService.h"
#include "e2e/ProgramRun.h"
#include "e2e/XvfbDisplay.h"
#include "platform/UserDefaults.h"
#include "support/FreePort.h"

namespace slate::test {
namespace {

TEST(AccountWindow, TheSignedInScreenListsTheServicesDevices) {
    const std::string program = std::string(SLATE_BINARY_DIR) + "/bin/receiver";
    if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "the receiver program is not built";
    TempDir dir;
    TestCertificates certificates;
    TestAccountService service(dir.path(), certificates, {});
    ASSERT_TRUE(service.running());

    // Sign in and register into the data folder's secret store, as an
    // earlier run of the program would have.
    const auto data = dir / "data";
    {
        AccountHarness h(service.url(), certificates.caFile(), data / "secrets");
        ASSERT_TRUE(h.client->restore());
        ASSERT_TRUE(h.signIn(service, "window@example.test"));
        ASSERT_TRUE(h.await<void>([&](auto done) { h.client->registerThisDevice(done); }));
    }

    XvfbDisplay display;
    if (!display.ok()) GTEST_SKIP() << display.problem();

    const auto shot = std::filesystem::path(SLATE_BINARY_DIR) / "tests" / "account-signed-in.png";
    std::filesystem::remove(shot);
    const auto before = service.count("GET devices");
    ProgramRun receiver({program, "--data-dir", data.string(), "--window", "--port", std::to_string(freeTcpPort()),
                         "--lang", "en", "--account-service", service.url(), "--account-ca",
                         certificates.caFile().string(), "--show-account", "--screenshot", shot.string()},
                        {"DISPLAY=" + display.name(), "SDL_VIDEODRIVER=x11",
                         // Leaks inside the X, GL and font libraries are not the program's.
                         "ASAN_OPTIONS=detect_leaks=0"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (service.count("GET devices") <= before && std::chrono::steady_clock::now() < deadline &&
           !receiver.printed("receiver stopping")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GT(service.count("GET devices"), before) << receiver.output();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the reply drawn
    EXPECT_EQ(receiver.stop(SIGTERM), 0) << receiver.output();
    EXPECT_TRUE(receiver.printed("screenshot: ")) << receiver.output();

    cairo_surface_t* image = cairo_image_surface_create_from_png(shot.c_str());
    ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
    auto pixel = [&](int x, int y) {
        cairo_surface_flush(image);
        const auto* row =
            cairo_image_surface_get_data(image) + std::size_t(y) * cairo_image_surface_get_stride(image);
        return reinterpret_cast<const std::uint32_t*>(row)[x] & 0xFFFFFF;
    };
    // The page background, and a panel's surface colour in the middle column.
    EXPECT_EQ(pixel(10, cairo_image_surface_get_height(image) - 10), 0x101827u);
    int panels = 0;
    for (int y = 0; y < cairo_image_surface_get_height(image); ++y) {
        if (pixel(cairo_image_surface_get_width(image) / 2 - 250, y) == 0x1b2638u) ++panels;
    }
    EXPECT_GT(panels, 200);  // the account, device and action panels
    cairo_surface_destroy(image);
}

// Without an account service the tool bar's account tile still opens the
// account screen, full screen over the receiver screen.
TEST(AccountWindow, TheAccountTileOpensTheScreenWithoutAService) {
    const std::string bin = std::string(SLATE_BINARY_DIR) + "/bin/";
    if (::access((bin + "receiver").c_str(), X_OK) != 0 || ::access((bin + "samplehost").c_str(), X_OK) != 0)
        GTEST_SKIP() << "the receiver or the sample host is not built";
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
    TempDir dir;
    const auto data = dir / "data";
    std::filesystem::create_directories(data);
    UserDefaults(data / "defaults.json").set("startupRegistrationGuideCompleted.v1", true);
    ProgramRun printing({bin + "samplehost", "--state", (dir / "host").string(), "--print-pairing-code"});
    ASSERT_EQ(printing.wait(), 0) << printing.output();
    const std::string code = printing.output().substr(0, printing.output().find('\n'));

    XvfbDisplay display;
    if (!display.ok()) GTEST_SKIP() << display.problem();
    const auto shot = dir / "account.png";
    ProgramRun receiver(
        {bin + "receiver", "--data-dir", data.string(), "--window", "--port", std::to_string(freeTcpPort()),
         "--lang", "en", "--pair-code", code, "--screenshot", shot.string()},
        {"DISPLAY=" + display.name(), "SDL_VIDEODRIVER=x11", "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(receiver.waitForOutput("window: first frame presented", 1, std::chrono::seconds(90))) << receiver.output();
    // The account tile: the last of the bar's nine tiles, third of its third
    // row (tiles 100 apart, the first row's first at (747, 304)).
    const std::string click =
        "DISPLAY=" + display.name() +
        " xdotool search --sync --name 'Slate Receiver' sleep 0.6 mousemove --sync --window %1 "
        "947 504 click 1";
    ASSERT_EQ(std::system(click.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(receiver.stop(SIGTERM), 0) << receiver.output();

    cairo_surface_t* image = cairo_image_surface_create_from_png(shot.c_str());
    ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
    cairo_surface_flush(image);
    const auto pixel = [&](int x, int y) {
        const auto* row =
            cairo_image_surface_get_data(image) + std::size_t(y) * cairo_image_surface_get_stride(image);
        return reinterpret_cast<const std::uint32_t*>(row)[x] & 0xFFFFFF;
    };
    // The account page's background in the corners the receiver screen's
    // views never reach, and the sign-in panel's surface in its middle.
    const int height = cairo_image_surface_get_height(image);
    EXPECT_EQ(pixel(10, height - 10), 0x101827u);
    int panel = 0;
    for (int y = 0; y < height; ++y)
        panel += pixel(cairo_image_surface_get_width(image) / 2 - 250, y) == 0x1b2638u;
    EXPECT_GT(panel, 40) << "the sign-in panel";
    cairo_surface_destroy(image);
}

TEST(AccountProgramOptions, OnlyAnHttpsAccountServiceIsTaken) {
    const std::string program = std::string(SLATE_BINARY_DIR) + "/bin/receiver";
    if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "the receiver program is not built";
    TempDir dir;
    const std::vector<std::string> refused[] = {
        {"--account-service", "http://127.0.0.1:8443"},
        {"--account-service", "127.0.0.1:8443"},
        {"--account-ca", "ca.pem"},
        {"--headless", "--show-account"},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(args.front() + " " + args.back());
        std::vector<std::string> argv{program, "--data-dir", (dir / "data").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        ProgramRun child(argv);
        EXPECT_NE(child.wait(), 0);
        EXPECT_TRUE(child.printed("usage")) << child.output();
    }
}

}  // namespace
}  // namespace slate::test
