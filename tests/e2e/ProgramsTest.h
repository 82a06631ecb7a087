#pragma once
// The fixture of the suites that run the receiver program or the sample host
// as child processes: a folder of the test's own, the sample host's state in
// it, and a free port on the suite's private loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/DumpedPictures.h"
#include "e2e/ProgramRun.h"
#include "support/FreePort.h"
#include "support/NetworkIsolation.h"
#include "support/TempDir.h"

namespace slate::test {

class ProgramsTest : public ::testing::Test {
protected:
    void SetUp() override { requirePrograms({"receiver", "samplehost"}); }

    // Skips the test unless it runs in its private namespaces and each of
    // `programs` was built. A derived SetUp that goes on checks IsSkipped().
    void requirePrograms(std::initializer_list<std::string_view> programs) {
        SLATE_REQUIRE_ISOLATION();
        for (const std::string_view program : programs) {
            if (!std::filesystem::exists(std::string(SLATE_BINARY_DIR) + "/bin/" + std::string(program))) {
                GTEST_SKIP() << program << " not built";
            }
        }
    }

    // The sample host's pairing code (its identity made on first use), with
    // `extra` options for the printing run.
    std::string pairingCode(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"samplehost", "--state", hostState.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("--print-pairing-code");
        ProgramRun printing(args);
        EXPECT_EQ(printing.wait(), 0) << printing.output();
        std::string code = printing.output();
        code = code.substr(0, code.find('\n'));
        EXPECT_TRUE(code.starts_with("QLLAN1.")) << code;
        return code;
    }

    // The receiver without a window, paired with `code`, listening on `port`.
    std::unique_ptr<ProgramRun> startPairedReceiver(const std::string& code) {
        auto receiver = std::make_unique<ProgramRun>(
            std::vector<std::string>{"receiver", "--data-dir", data.string(), "--port", std::to_string(port),
                                     "--headless", "--pair-code", code});
        EXPECT_TRUE(receiver->waitForOutput("receiver listener stage=ready")) << receiver->output();
        return receiver;
    }

    // The receiver without a window, connecting to the saved remote computer
    // `room` with the switches in info.json and the relay's CA `relayCa`,
    // writing every picture it shows into `frames`. `program` is its name
    // or path.
    std::vector<std::string> remoteReceiverArgs(const std::string& program, const std::string& room,
                                                const std::filesystem::path& relayCa,
                                                const std::filesystem::path& frames) const {
        return {program,
                "--data-dir",
                data.string(),
                "--port",
                std::to_string(port),
                "--headless",
                "--info",
                (dir / "info.json").string(),
                "--relay-ca",
                relayCa.string(),
                "--select",
                room,
                "--dump-frames",
                frames.string(),
                "--dump-every",
                "1"};
    }

    // The sample host joining the remote session of invitation.txt through
    // the relay at `signalPort` (CA `relayCa`), sending `video` at 10 pictures
    // a second for `seconds`. The caller adds how it takes the direct path.
    std::vector<std::string> remoteHostArgs(const std::string& program, const std::filesystem::path& relayCa,
                                            std::uint16_t signalPort, const std::string& seconds,
                                            const std::filesystem::path& video) const {
        return {program,
                "--state",
                hostState.string(),
                "--remote-invitation",
                (dir / "invitation.txt").string(),
                "--relay-ca",
                relayCa.string(),
                "--signal-port",
                std::to_string(signalPort),
                "--seconds",
                seconds,
                "--video",
                video.string(),
                "--fps",
                "10"};
    }

    // Pictures the receiver has decoded and written to `frames` so far
    // (started with "--dump-frames" there).
    std::size_t pictures() const { return dumpedPictures(frames); }
    bool waitForPictures(std::size_t atLeast, std::chrono::seconds timeout) const {
        return waitForDumpedPictures(frames, atLeast, timeout);
    }

    TempDir dir;
    std::filesystem::path hostState = dir / "host";
    std::filesystem::path data = dir / "data";  // the receiver's data folder
    std::filesystem::path frames = dir / "frames";
    std::uint16_t port = freeTcpPort();
};

}  // namespace slate::test
