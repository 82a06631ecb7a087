// The receiver program's real window on a virtual X display (Xvfb), showing
// the signed-in account screen with the test service's devices listed.

#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "TestAccountService.h"
#include "support/FreePort.h"

extern char** environ;

namespace slate::test {
namespace {

// A child process with its output in a file; ended with SIGTERM, then
// SIGKILL, when still running at destruction.
struct Child {
    pid_t pid = -1;
    Child(std::vector<std::string> args, const std::vector<std::string>& extraEnv, const std::string& output,
          int keepFd = -1) {
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        // The extra entries replace variables of the same name (a duplicate
        // would be shadowed by the inherited one, e.g. the suite's ASAN_OPTIONS).
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const auto& extra : extraEnv) replaced = replaced || extra.substr(0, extra.find('=')) == name;
            if (!replaced) env.push_back(entry);
        }
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        (void)keepFd;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // The exit status, or none when it did not end within `seconds`.
    std::optional<int> wait(double seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }
    ~Child() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        if (!wait(5)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(AccountWindow, TheSignedInScreenListsTheServicesDevices) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    const std::string program = std::string(SLATE_BINARY_DIR) + "/bin/receiver";
    if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "the receiver program is not built";
    TempDir dir;
    auto certificates = TestCertificates::make(dir.path());
    TestAccountService service(dir.path(), certificates, {});
    ASSERT_TRUE(service.running());

    // Sign in and register into the data folder's secret store, as an
    // earlier run of the program would have.
    const auto data = dir / "data";
    {
        AccountHarness h(service.url(), certificates.ca, data / "secrets");
        ASSERT_TRUE(h.client->restore());
        ASSERT_TRUE(h.signIn(service, "window@example.test"));
        ASSERT_TRUE(h.await<void>([&](auto done) { h.client->registerThisDevice(done); }));
    }

    // A display of our own: Xvfb picks a free number and writes it to us.
    int display[2];
    ASSERT_EQ(::pipe(display), 0);
    Child xvfb({"/usr/bin/Xvfb", "-displayfd", std::to_string(display[1]), "-screen", "0", "1280x1024x24",
                "-nolisten", "tcp"},
               {}, (dir / "xvfb.log").string());
    ::close(display[1]);
    std::string number;
    pollfd p{display[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
        if (::poll(&p, 1, 200) > 0) {
            char c[16];
            ssize_t n = ::read(display[0], c, sizeof c);
            if (n <= 0) break;
            number.append(c, std::size_t(n));
        }
    }
    ::close(display[0]);
    if (number.find('\n') == std::string::npos) GTEST_SKIP() << "Xvfb could not start a display";

    const auto shot = std::filesystem::path(SLATE_BINARY_DIR) / "tests" / "account-signed-in.png";
    std::filesystem::remove(shot);
    const auto before = service.count("GET devices");
    Child receiver({program, "--data-dir", data.string(), "--window", "--port", std::to_string(freeTcpPort()),
                    "--lang", "en", "--account-service", service.url(), "--account-ca",
                    certificates.ca.string(), "--show-account", "--screenshot", shot.string()},
                   {"DISPLAY=:" + number.substr(0, number.find('\n')), "SDL_VIDEODRIVER=x11",
                    "ASAN_OPTIONS=detect_leaks=0"},
                   (dir / "receiver.log").string());
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (service.count("GET devices") <= before && std::chrono::steady_clock::now() < deadline &&
           ::waitpid(receiver.pid, nullptr, WNOHANG) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GT(service.count("GET devices"), before) << readFile(dir / "receiver.log");
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the reply drawn
    ::kill(receiver.pid, SIGTERM);
    auto status = receiver.wait(30);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << readFile(dir / "receiver.log");
    EXPECT_NE(readFile(dir / "receiver.log").find("screenshot: "), std::string::npos);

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
        Child child(argv, {}, (dir / "out.log").string());
        auto status = child.wait(30);
        ASSERT_TRUE(status);
        EXPECT_NE(*status, 0);
        EXPECT_NE(readFile(dir / "out.log").find("usage"), std::string::npos) << readFile(dir / "out.log");
    }
}

}  // namespace
}  // namespace slate::test
