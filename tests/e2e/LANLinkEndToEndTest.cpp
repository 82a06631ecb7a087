// The receiver program and the sample host, as separate processes, on
// 127.0.0.1 of the suite's private network namespace: pairing by code, the
// handshake, the host link both ways, refusals, and the announcement seen
// by avahi-browse (in a namespace of its own, see receiver-announce.sh).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "e2e/ProgramsTest.h"
#include "support/ShellScript.h"
#include "support/FileAndTime.h"

namespace slate::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

using Program = ProgramRun;

// The exact status line the receiver prints when a host's handshake fails to authenticate; the
// refused-key test waits for it.
const std::string kAuthFailed = "status: 局域网认证失败：请更新电脑助手并重新扫码配对";

// Adds one helper to the shared fixture: a single, blocking sample host connection to the
// receiver's port, whose output is kept for failure messages.
class LANLinkEndToEnd : public ProgramsTest {
protected:
    // Runs the sample host to its end with the fixture's host state and returns its exit status: 0
    // where the tests expect a completed handshake, 1 where they expect a refusal. `seconds`
    // becomes the host's run length through std::to_string, e.g. 2 gives "2.000000".
    int connectSampleHost(const std::filesystem::path& report, double seconds = 2) {
        Program host({"samplehost", "--state", hostState.string(), "--connect",
                      "127.0.0.1:" + std::to_string(port), "--seconds", std::to_string(seconds), "--report",
                      report.string()});
        const int status = host.wait();
        // The host process is gone once this returns, so its output is copied out for the callers'
        // assertion messages.
        lastHostOutput = host.output();
        return status;
    }

    std::string lastHostOutput;
};

TEST_F(LANLinkEndToEnd, TheSampleHostPairsAndTheHostLinkRunsBothWays) {
    const std::string code = pairingCode();
    auto receiver = startPairedReceiver(code);
    // The code carries the pairing key; other local users can read the
    // command line, so the program blanks it there.
    {
        // Reads the running receiver's own argument list from /proc, NUL-separated as the kernel
        // keeps it.
        std::ifstream in("/proc/" + std::to_string(receiver->pid()) + "/cmdline", std::ios::binary);
        std::stringstream cmdline;
        cmdline << in.rdbuf();
        // Searches for the code from its eighth character on; the flag must still be there, so
        // only its value was blanked and the flag was not dropped.
        EXPECT_EQ(cmdline.str().find(code.substr(7)), std::string::npos);
        EXPECT_NE(cmdline.str().find("--pair-code"), std::string::npos);
    }

    // The first connection uses the invitation token; the report describes the handshake, the
    // token kind and the receiver's hello.
    ASSERT_EQ(connectSampleHost(dir / "first.json"), 0) << lastHostOutput << receiver->output();
    const Json report = readJSONFile(dir / "first.json");
    EXPECT_EQ(report["handshake"], "ok");
    EXPECT_EQ(report["token"], "invitation");
    ASSERT_TRUE(report["hello"].is_object()) << report.dump(2);
    const Json& hello = report["hello"];
    EXPECT_EQ(hello["type"], "hello");
    EXPECT_EQ(hello["device"], "iPad");
    EXPECT_EQ(hello["id"], report["receiver"]);
    EXPECT_EQ(hello["pixelsWide"], 2732);
    EXPECT_EQ(hello["pixelsHigh"], 2048);
    EXPECT_EQ(hello["scale"], 2.0);
    EXPECT_EQ(report["hellosReceived"], 1);
    // The host's pings came back as pongs: frames flowed both ways.
    EXPECT_GE(report["pingsSent"].get<int>(), 1);
    // Equal counts mean every ping the host sent within its run was answered.
    EXPECT_EQ(report["pongsReceived"], report["pingsSent"]);
    EXPECT_TRUE(receiver->waitForOutput("status: Connected"));
    EXPECT_TRUE(receiver->printed("connected: yes"));

    // "welcome" recorded the pairing's first use: the next run proves the
    // used pairing, without the invitation token.
    ASSERT_TRUE(receiver->waitForOutput("receiver lan link released"));
    // Starts only after the receiver has logged the first link's release; half a second is enough
    // to see which token the host presented.
    ASSERT_EQ(connectSampleHost(dir / "second.json", 0.5), 0) << lastHostOutput << receiver->output();
    EXPECT_EQ(readJSONFile(dir / "second.json")["token"], "used");

    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
    EXPECT_TRUE(receiver->printed("receiver stopping"));
}

TEST_F(LANLinkEndToEnd, AHostWithAnotherKeyIsRefusedAndNeverGetsTheHostLink) {
    auto receiver = startPairedReceiver(pairingCode());
    {
        // Truncates and replaces the host's pairing key with 32 random bytes, so the host proves a
        // key that the receiver never paired.
        std::ofstream key(hostState / "pairing.key", std::ios::trunc);
        key << encoding::base64(crypto::randomBytes(32)) << "\n";
    }
    // The refused host exits with 1 and its report names the failed verification, with no hello
    // and no control message.
    EXPECT_EQ(connectSampleHost(dir / "report.json"), 1) << lastHostOutput;
    const Json report = readJSONFile(dir / "report.json");
    EXPECT_NE(report["handshake"].get<std::string>().find("does not verify"), std::string::npos)
        << report.dump(2);
    EXPECT_TRUE(report["hello"].is_null());
    EXPECT_EQ(report["controlReceived"].size(), 0u);
    EXPECT_TRUE(receiver->waitForOutput(kAuthFailed)) << receiver->output();
    EXPECT_FALSE(receiver->printed("connected: yes"));
    EXPECT_EQ(receiver->stop(), 0);
}

TEST_F(LANLinkEndToEnd, WithoutAPairingCodeItAsksForAComputerAndDoesNotListen) {
    // No --pair-code, so the receiver has no computer to serve.
    Program receiver({"receiver", "--data-dir", data.string(), "--port", std::to_string(port), "--headless"});
    ASSERT_TRUE(receiver.waitForOutput("status: 请选择要连接的电脑")) << receiver.output();
    pairingCode();  // a host identity to dial with
    EXPECT_EQ(connectSampleHost(dir / "report.json"), 1);
    EXPECT_EQ(readJSONFile(dir / "report.json")["handshake"].get<std::string>().find("ok"), std::string::npos);
    // The listener never reached its create stage, so nothing was listening on the port.
    EXPECT_FALSE(receiver.printed("receiver listener stage=create"));
    EXPECT_EQ(receiver.stop(), 0) << receiver.output();
}

TEST_F(LANLinkEndToEnd, ARefusedPairingCodeEndsTheProgram) {
    // Two codes the receiver must refuse; each run has to end by itself with status 1 and print
    // the refusal.
    for (const std::string code : {"QLLAN1.bm90IGEgY29kZQ", "LF1.abc"}) {
        Program receiver({"receiver", "--data-dir", data.string(), "--port", std::to_string(port),
                          "--headless", "--pair-code", code});
        EXPECT_EQ(receiver.wait(), 1) << receiver.output();
        EXPECT_TRUE(receiver.printed("the pairing code was refused (invalid)")) << receiver.output();
    }
}

TEST_F(LANLinkEndToEnd, TheAnnouncementCarriesTheHostAndTheSelection) {
    // Creating namespaces and running daemons needs real root, so the test is skipped without it.
    if (!isolation().realRoot) GTEST_SKIP() << "needs root to create network namespaces and run daemons";
    const std::string command =
        std::string(SLATE_SOURCE_DIR "/tests/e2e/receiver-announce.sh ") + SLATE_BINARY_DIR + " 2>&1";
    // The script's stderr is folded into the output that the assertions print.
    const ShellScriptRun run = runShellScript(command);
    ASSERT_TRUE(run.exited) << run.output;
    // The script signals its own skip with a reserved status, checked before the status is
    // required to be 0.
    if (run.status == ShellScriptRun::kSkipStatus) GTEST_SKIP() << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace
}  // namespace slate::test
