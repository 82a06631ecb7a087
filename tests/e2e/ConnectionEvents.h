#pragma once
// The connection events a receiver program run with `--data-dir DATA`
// records in DATA/Documents/connection-events.jsonl, read while it runs, and
// the application's trips between background and foreground that the
// program takes from SIGUSR1 (resign active, enter the background with a
// 30-second budget) and SIGUSR2 (enter the foreground, become active).

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/ProgramRun.h"

namespace slate::test {

class ConnectionEvents {
public:
    explicit ConnectionEvents(std::filesystem::path data)
        : file_(std::move(data) / "Documents" / "connection-events.jsonl") {}

    // The "stage" of each event recorded so far, in order.
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        std::ifstream in(file_);
        for (std::string line; std::getline(in, line);) {
            const auto event = nlohmann::json::parse(line, nullptr, false);
            if (event.is_object()) out.push_back(event.value("stage", ""));
        }
        return out;
    }
    std::size_t count(const std::string& stage) const {
        const auto all = stages();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), stage));
    }
    // Waits (polling, bounded) until `stage` was recorded `times` times.
    bool waitFor(const std::string& stage, std::size_t times = 1,
                 std::chrono::seconds timeout = std::chrono::seconds(20)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (count(stage) >= times) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The "timestamp" (the receiver's wall clock, in seconds) of the first
    // event of `stage`; NaN when there is none.
    double timestamp(const std::string& stage) const {
        std::ifstream in(file_);
        for (std::string line; std::getline(in, line);) {
            const auto event = nlohmann::json::parse(line, nullptr, false);
            if (event.is_object() && event.value("stage", "") == stage && event.contains("timestamp") &&
                event["timestamp"].is_number())
                return event["timestamp"].get<double>();
        }
        return std::numeric_limits<double>::quiet_NaN();
    }
    // The stages one a line, for failure messages.
    std::string text() const {
        std::string out;
        for (const auto& stage : stages()) out += stage + "\n";
        return out;
    }

    // Away and back, as the system would move the application; each waits
    // until the receiver recorded the move.
    void sendAway(ProgramRun& receiver) const { move(receiver, SIGUSR1, "background"); }
    void bringBack(ProgramRun& receiver) const { move(receiver, SIGUSR2, "foreground"); }

private:
    void move(ProgramRun& receiver, int signal, const std::string& stage) const {
        const std::size_t before = count(stage);
        ::kill(receiver.pid(), signal);
        ASSERT_TRUE(waitFor(stage, before + 1)) << text() << receiver.output();
    }

    std::filesystem::path file_;
};

}  // namespace slate::test
