#pragma once
// The test account service (tools/testaccount) running on 127.0.0.1 behind a
// certificate authority made for this run, and an account client wired to
// it the way the program wires its own.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "account/ProductAccountClient.h"
#include "account/ProductAccountTransport.h"
#include "platform/DispatchQueue.h"
#include "platform/SecretStore.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

namespace slate::test {

// Serves with the "server" certificate of `certificates`.
class TestAccountService {
public:
    struct Options {
        bool tls11Only = false;
        std::int64_t tokenLifetime = 3600;
    };
    TestAccountService(const std::filesystem::path& folder, const TestCertificates& certificates,
                       Options options);
    ~TestAccountService();

    bool running() const { return port_ > 0; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // Adds a knob (see tools/testaccount); blocks until the service has it.
    void knob(const nlohmann::json& knob);
    // Sends the replies a knob's "hold" keeps back (and any later ones under
    // that name); blocks until the service has let them go.
    void release(const std::string& hold);
    // How many times the service answered `method path` ("POST sessions/refresh").
    std::int64_t count(const std::string& request);
    // The last code the service "mailed", with its challenge id.
    nlohmann::json lastCode();
    // The relay grants it issued, one JSON line each (the test relay's
    // --grants file).
    std::filesystem::path grantFile() const { return folder_ / "grants.jsonl"; }

private:
    nlohmann::json admin(const std::string& method, const std::string& path, const std::string& body);

    std::filesystem::path folder_;
    std::filesystem::path ca_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// An account client on a main queue that the test drains, over a secret
// store in `storeFolder`, with a clock the test moves.
struct AccountHarness {
    AccountHarness(const std::string& serviceURL, const std::filesystem::path& ca,
                   const std::filesystem::path& storeFolder, account::AccountTimeLimits limits = {});

    // Drains the main queue until `done` holds (or 30 s pass).
    bool runUntil(const std::function<bool()>& done);

    // Runs one operation to its completion and returns its result.
    template <class T, class Start>
    account::AccountResult<T> await(Start start) {
        std::optional<account::AccountResult<T>> result;
        start([&](account::AccountResult<T> value) { result = std::move(value); });
        runUntil([&] { return result.has_value(); });
        if (!result) return std::unexpected(account::ProductAccountError::network);
        return std::move(*result);
    }

    // Signs `email` in through the code the service printed.
    account::AccountResult<void> signIn(TestAccountService& service, const std::string& email);

    std::shared_ptr<MainQueue> main;
    std::shared_ptr<SecretStore> secrets;
    std::shared_ptr<double> now;  // seconds since 2001
    std::shared_ptr<account::ProductAccountClient> client;
};

// A fixture with the test account service running for each test, behind a
// certificate authority made for it, in a temporary folder.
class AccountServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        service = std::make_unique<TestAccountService>(dir.path(), certificates, TestAccountService::Options{});
        ASSERT_TRUE(service->running());
    }

    TempDir dir;
    TestCertificates certificates;
    std::unique_ptr<TestAccountService> service;
};

}  // namespace slate::test
