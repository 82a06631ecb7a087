/*
 * Starts the test account service as a child process and lets tests drive it over its admin
 * endpoints. The constructor spawns the binary with its data, code, port and grant files in the
 * per-test folder and its output in service.log, then polls the port file. If spawning fails, or
 * the port does not appear within 20 s, port_ stays 0 and running() reports false. knob, release
 * and count each make one blocking HTTPS call through admin(), which trusts the run's CA.
 * AccountHarness wires a client the way the program does, and signIn completes a login by reading
 * the code the service writes to its code file.
 */
#include "TestAccountService.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/HttpClient.h"

// Declared so posix_spawn can hand the test's own environment to the service.
extern char** environ;

namespace slate::test {

namespace {

// A missing or unreadable file yields an empty string, which the port poll treats as "not yet".
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TestAccountService::TestAccountService(const std::filesystem::path& folder,
                                       const TestCertificates& certificates, Options options)
    : folder_(folder), ca_(certificates.caFile()) {
    std::string program = std::string(SLATE_BINARY_DIR) + "/bin/testaccount";
    std::vector<std::string> args = {program,
                                     "--cert",
                                     certificates.certificate("server").string(),
                                     "--key",
                                     certificates.key("server").string(),
                                     "--data",
                                     (folder / "accounts.json").string(),
                                     "--code-file",
                                     (folder / "codes.jsonl").string(),
                                     "--port-file",
                                     (folder / "port").string(),
                                     "--token-lifetime",
                                     std::to_string(options.tokenLifetime),
                                     "--grant-file",
                                     grantFile().string()};
    if (options.tls11Only) {
        args.push_back("--tls-max");
        args.push_back("1.1");
    }
    std::vector<char*> argv;
    // argv points into the strings in `args`, so `args` must outlive the spawn call.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string log = (folder / "service.log").string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // stderr is duplicated onto the log's descriptor, so both streams land in one truncated
    // service.log.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // Reset to -1 so the destructor neither signals nor waits on a process that was never
        // started.
        pid_ = -1;
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 20 ms; the first non-empty read of the port file is taken as the port.
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = readFile(folder / "port");
        if (!text.empty()) {
            port_ = std::stoi(text);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TestAccountService::~TestAccountService() {
    // The guard skips failed spawns. waitpid blocks until the service exits; the fixture destroys
    // `service` before `dir`, so the process is gone before its folder is removed.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

nlohmann::json TestAccountService::admin(const std::string& method, const std::string& path,
                                         const std::string& body) {
    HttpClient::Options options;
    options.caFile = ca_;
    HttpClient http(options);
    // The promise turns the callback into a blocking call. The lambda captures it by reference,
    // which holds because future.get() waits for it.
    std::promise<Result<HttpResponse, HttpError>> promise;
    auto future = promise.get_future();
    http.send(HttpRequest{method, url() + path, {}, body, 20},
              [&](Result<HttpResponse, HttpError> result) { promise.set_value(std::move(result)); });
    auto result = future.get();
    // A transport error or any non-200 status gives null. Parsing without exceptions gives a
    // non-object on a bad body, so callers check is_object().
    if (!result || result->status != 200) return nullptr;
    return nlohmann::json::parse(result->body, nullptr, false);
}

void TestAccountService::knob(const nlohmann::json& knob) {
    // An ASSERT inside a helper records the failure but returns only from this function, not from
    // the calling test.
    ASSERT_TRUE(admin("POST", "/test/knobs", knob.dump()).is_object());
}

void TestAccountService::release(const std::string& hold) {
    ASSERT_TRUE(admin("POST", "/test/release", nlohmann::json{{"hold", hold}}.dump()).is_object());
}

std::int64_t TestAccountService::count(const std::string& request) {
    auto stats = admin("GET", "/test/stats", "");
    // -1 means the stats could not be read; a request the service never saw counts 0.
    if (!stats.is_object()) return -1;
    return stats["requests"].value(request, std::int64_t(0));
}

nlohmann::json TestAccountService::lastCode() {
    std::ifstream in(folder_ / "codes.jsonl");
    std::string line, last;
    while (std::getline(in, line)) {
        // Blank lines are skipped, so a trailing newline still yields the last real entry. With no
        // lines at all, the result is not an object.
        if (!line.empty()) last = line;
    }
    return nlohmann::json::parse(last, nullptr, false);
}

// `now` is shared with the client's clock lambda, so a test moves the client's time by writing
// *now.
AccountHarness::AccountHarness(const std::string& serviceURL, const std::filesystem::path& ca,
                               const std::filesystem::path& storeFolder, account::AccountTimeLimits limits)
    : main(std::make_shared<MainQueue>()),
      secrets(std::make_shared<SecretStore>(storeFolder)),
      now(std::make_shared<double>(800'000'000.0)) {
    auto base = account::ProductAccountClient::baseURLFrom(serviceURL);
    // EXPECT instead of ASSERT, since a constructor cannot return early; construction continues
    // with an empty base.
    EXPECT_TRUE(base.has_value());
    auto store = std::make_unique<account::KeychainProductAccountStore>(
        account::KeychainProductAccountStore::Operations::over(secrets));
    client = account::ProductAccountClient::create(
        base.value_or(""), std::make_unique<account::CurlProductAccountTransport>(main, ca, limits), std::move(store),
        [clock = now] { return *clock; });
}

bool AccountHarness::runUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (main->drain() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

account::AccountResult<void> AccountHarness::signIn(TestAccountService& service, const std::string& email) {
    auto challenge =
        await<account::ProductAccountChallenge>([&](auto done) { client->requestCode(email, done); });
    // A failed code request is returned as is, before the code file is read.
    if (!challenge) return std::unexpected(challenge.error());
    auto code = service.lastCode();
    // Checks that the file's newest code belongs to this challenge; a stale line from an earlier
    // request would fail here.
    EXPECT_EQ(code.value("challenge_id", ""), challenge->challengeID);
    return await<void>(
        [&](auto done) { client->login(email, challenge->challengeID, code.value("code", ""), done); });
}

}  // namespace slate::test
