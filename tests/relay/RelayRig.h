#pragma once
// The relay client's test rig: the test relay program on 127.0.0.1 with a
// test CA made at test time, and a probe that runs one SecureRelayClient and
// records everything it reports.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pairing/RelayInvitation.h"
#include "platform/Crypto.h"
#include "platform/DispatchQueue.h"
#include "relay/SecureRelayClient.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

namespace slate::test {

using namespace std::chrono_literals;

// build/bin/testrelay serving `certificate` of the shared test CA, with
// extra knob options.
class TestRelay {
public:
    TestRelay(const TestCertificates& certificates, std::vector<std::string> knobs = {},
              const std::string& certificate = "server")
        : transcript_(dir_ / "transcript.jsonl") {
        std::vector<std::string> args = {std::string(SLATE_BINARY_DIR) + "/bin/testrelay",
                                         "--cert",
                                         certificates.certificate(certificate).string(),
                                         "--key",
                                         certificates.key(certificate).string(),
                                         "--transcript",
                                         transcript_.string()};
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
    std::filesystem::path transcript() const { return transcript_; }
    // What the relay printed and its transcript, for failure messages.
    std::string output() {
        std::ifstream in(transcript_);
        std::stringstream lines;
        lines << in.rdbuf();
        return process_->output() + lines.str();
    }

    // Ends the relay at once, as a crash would: every room's connections
    // drop without a goodbye.
    void kill() { process_->stop(SIGKILL); }

    // Ends both connections of every signalling room paired now; media
    // rooms and signalling rooms paired later go on.
    void endSignalRooms() { ::kill(process_->pid(), SIGUSR1); }

    // Whether the transcript has, within `timeout`, an entry of `event`
    // whose "who" is `who` (e.g. "close", "signal/ipad": the relay ended
    // that connection).
    bool waitTranscript(const std::string& event, const std::string& who,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        const std::string eventText = "\"event\":\"" + event + "\"";
        const std::string whoText = "\"who\":\"" + who + "\"";
        while (true) {
            std::ifstream in(transcript_);
            for (std::string line; std::getline(in, line);) {
                if (line.find(eventText) != std::string::npos && line.find(whoText) != std::string::npos)
                    return true;
            }
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // A fresh invitation to this relay's media port.
    RelayInvitation invitation(const std::string& host = "127.0.0.1") const {
        auto made = RelayInvitation::generate(host, media_);
        EXPECT_TRUE(made);
        // Without a relay (it failed to start) there is no port to invite
        // to: abandon the test here rather than read an empty result.
        if (!made) throw std::runtime_error("no invitation: the test relay did not start");
        return *made;
    }

private:
    TempDir dir_;
    std::filesystem::path transcript_;
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t media_ = 0;
    std::uint16_t signal_ = 0;
};

// A suite whose tests share one set of test certificates.
class CertificateSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certificates_ = new TestCertificates(); }
    static void TearDownTestSuite() {
        delete certificates_;
        certificates_ = nullptr;
    }
    inline static TestCertificates* certificates_ = nullptr;
};

// Runs one client and records its callbacks, which arrive on the probe's own
// callbacks queue.
class ClientProbe {
public:
    ClientProbe(RelayRole role, const RelayInvitation& invitation, std::optional<std::filesystem::path> caFile,
                std::shared_ptr<::slate::Clock> clock = ::slate::Clock::system())
        : callbacks_(std::make_shared<ThreadQueue>("test.relay.callbacks")) {
        SecureRelayClientOptions options;
        options.clock = std::move(clock);
        options.extraCaFile = std::move(caFile);
        client = SecureRelayClient::create(role, invitation, callbacks_, options);
        client->onPhase = [this](const std::string& text) { record([&] { phases_.push_back(text); }); };
        client->onReady = [this] { record([&] { ++readyCalls_; }); };
        client->onData = [this](Bytes data) {
            record([&] {
                ++dataCalls_;
                received_.insert(received_.end(), data.begin(), data.end());
                if (onData) onData(data);
            });
        };
        client->onTraffic = [this](const RelayTrafficSnapshot& snapshot) {
            record([&] { snapshots_.push_back(snapshot); });
        };
        client->onClosed = [this](std::optional<RelayClientError> error) {
            record([&] {
                ++closedCalls_;
                closedError_ = error;
            });
        };
    }
    ~ClientProbe() {
        client->stop();
        waitFor([&] { return closedCalls_ > 0; }, 10s);
        // Work on the client's queue may still hold it for a moment; the
        // client goes here, not on its own queue's thread.
        for (int i = 0; i < 2000 && client.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
        client.reset();
        callbacks_->stop();
    }

    void start() { client->start(); }

    // Waits until `done` holds (checked under the probe's lock).
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, done);
    }
    bool waitForPhase(const std::string& text, std::chrono::milliseconds timeout = 30s) {
        return waitFor([&] { return std::find(phases_.begin(), phases_.end(), text) != phases_.end(); }, timeout);
    }
    bool waitReady(std::chrono::milliseconds timeout = 30s) {
        return waitFor([&] { return readyCalls_ > 0; }, timeout);
    }
    bool waitClosed(std::chrono::milliseconds timeout = 30s) {
        return waitFor([&] { return closedCalls_ > 0; }, timeout);
    }
    bool waitReceived(std::size_t bytes, std::chrono::milliseconds timeout = 60s) {
        return waitFor([&] { return received_.size() >= bytes; }, timeout);
    }

    // Sends and waits for the completion.
    std::optional<RelayClientError> send(Bytes data) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::optional<RelayClientError> result;
        client->sendPlainData(std::move(data), [&](std::optional<RelayClientError> error) {
            std::lock_guard lock(m);
            result = error;
            done = true;
            cv.notify_all();
        });
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return done; })) << "no completion";
        return result;
    }

    std::vector<std::string> phases() {
        std::lock_guard lock(mutex_);
        return phases_;
    }
    Bytes received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::vector<RelayTrafficSnapshot> snapshots() {
        std::lock_guard lock(mutex_);
        return snapshots_;
    }
    int readyCalls() {
        std::lock_guard lock(mutex_);
        return readyCalls_;
    }
    int dataCalls() {
        std::lock_guard lock(mutex_);
        return dataCalls_;
    }
    int closedCalls() {
        std::lock_guard lock(mutex_);
        return closedCalls_;
    }
    std::optional<RelayClientError> closedError() {
        std::lock_guard lock(mutex_);
        return closedError_;
    }

    // Called on the callbacks queue with each record, under the probe's lock.
    std::function<void(const Bytes&)> onData;
    std::shared_ptr<SecureRelayClient> client;

private:
    void record(const std::function<void()>& change) {
        std::lock_guard lock(mutex_);
        change();
        changed_.notify_all();
    }

    std::shared_ptr<ThreadQueue> callbacks_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> phases_;
    Bytes received_;
    std::vector<RelayTrafficSnapshot> snapshots_;
    int readyCalls_ = 0;
    int dataCalls_ = 0;
    int closedCalls_ = 0;
    std::optional<RelayClientError> closedError_;
};

inline Bytes pattern(std::size_t size, std::uint32_t seed) {
    Bytes out(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

inline std::vector<std::string> successPhases() {
    return {"connecting", "tls-ready-waiting-peer", "peer-ready-waiting-header", "header-accepted-waiting-auth",
            "authenticated"};
}

}  // namespace slate::test
