#pragma once
// The usage side connection's rig: the test account service and the test
// relay on 127.0.0.1 behind one certificate authority made for the run, the
// relay checking usage grants against the grants the service issued, and a
// signed-in account client on a main queue the test drains.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/TestAccountService.h"
#include "relay/RelayMeteringSideConnection.h"
#include "support/ChildProcess.h"

namespace slate::test {

// build/bin/testrelay with the account service's grant list and `knobs`.
class MeteringRelay {
public:
    MeteringRelay(const TestCertificates& certificates, const std::filesystem::path& folder,
                  const std::filesystem::path& grants, std::vector<std::string> knobs = {})
        : transcript_(folder / ("relay-" + std::to_string(++serial()) + ".jsonl")) {
        std::vector<std::string> args = {std::string(SLATE_BINARY_DIR) + "/bin/testrelay",
                                         "--cert",
                                         certificates.cert.string(),
                                         "--key",
                                         certificates.key.string(),
                                         "--transcript",
                                         transcript_.string(),
                                         "--grants",
                                         grants.string()};
        args.insert(args.end(), knobs.begin(), knobs.end());
        process_ = std::make_unique<ChildProcess>(args);
        auto match = process_->waitForMatch(std::regex("listening media=(\\d+) signal=(\\d+)"));
        EXPECT_FALSE(match.empty()) << process_->output();
        if (!match.empty()) {
            media_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));
            signal_ = static_cast<std::uint16_t>(std::stoi(match[2].str()));
        }
    }

    std::uint16_t mediaPort() const { return media_; }
    std::uint16_t signalPort() const { return signal_; }
    std::string transcriptText() const {
        std::ifstream in(transcript_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The transcript's events of one kind, in order.
    std::vector<nlohmann::json> events(const std::string& kind) const {
        std::vector<nlohmann::json> found;
        std::istringstream lines(transcriptText());
        for (std::string line; std::getline(lines, line);) {
            auto event = nlohmann::json::parse(line, nullptr, false);
            if (event.is_object() && event.value("event", "") == kind) found.push_back(event);
        }
        return found;
    }
    // Whether the relay saw the billing connection close.
    bool billingClosed() const {
        for (const auto& event : events("close")) {
            if (event.value("who", "") == "media/billing") return true;
        }
        return false;
    }

private:
    static int& serial() {
        static int value = 0;
        return value;
    }

    std::filesystem::path transcript_;
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t media_ = 0;
    std::uint16_t signal_ = 0;
};

class RelayMeteringTest : public AccountServiceTest {
protected:
    void SetUp() override {
        AccountServiceTest::SetUp();
        h = std::make_unique<AccountHarness>(service->url(), certificates.ca, dir.path() / "store");
        ASSERT_TRUE(h->client->restore());
        ASSERT_TRUE(h->signIn(*service, "meter@example.com"));
    }

    std::unique_ptr<MeteringRelay> relay(std::vector<std::string> knobs = {}) {
        return std::make_unique<MeteringRelay>(certificates, dir.path(), service->grantFile(), std::move(knobs));
    }

    RelayMeteringSettings settings(const MeteringRelay& relay) {
        RelayMeteringSettings made;
        made.enabled = true;
        made.meteredHost = "127.0.0.1";
        made.meteredPort = relay.mediaPort();
        made.extraCaFile = certificates.ca;
        made.account = h->client;
        made.accountQueue = h->main;
        return made;
    }

    // Drains the main queue for `seconds` of real time.
    void runFor(double seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        h->runUntil([&] { return std::chrono::steady_clock::now() >= until; });
    }

    // Every grant the service issued.
    std::vector<std::string> issuedGrants() {
        std::vector<std::string> grants;
        std::ifstream in(service->grantFile());
        for (std::string line; std::getline(in, line);) {
            auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object()) grants.push_back(entry.value("grant", ""));
        }
        return grants;
    }

    std::unique_ptr<AccountHarness> h;
};

}  // namespace slate::test
