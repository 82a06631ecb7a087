// The receiver program's --scan-image: codes rendered with qrencode (and
// read back by zbarimg as a cross-check) are shown to the pairing scanner as
// if its camera saw them, and what they carry reaches the program: a LAN
// pairing the sample host then connects with, a sign-in key its sign-in
// channel then uses, a saved remote computer that the computers list shows
// after a restart.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "e2e/ProgramsTest.h"
#include "pairing/RelayInvitation.h"
#include "platform/Encoding.h"
#include "platform/UserDefaults.h"
#include "support/ShellScript.h"

namespace slate::test {
namespace {

using Json = nlohmann::json;

class ScanImageEndToEnd : public ProgramsTest {
protected:
    void SetUp() override {
        ProgramsTest::SetUp();
        if (IsSkipped()) return;
        if (runShellScript("command -v qrencode >/dev/null && command -v zbarimg >/dev/null").status != 0)
            GTEST_SKIP() << "qrencode or zbarimg not installed";
    }

    // The code as a PNG image, checked with zbarimg, which is told to look
    // for QR codes only: its other readers sometimes find a short bar code
    // in a QR code's modules as well.
    std::filesystem::path image(const std::string& name, const std::string& code) {
        const auto text = dir / (name + ".txt");
        const auto png = dir / (name + ".png");
        std::ofstream(text, std::ios::binary) << code;
        EXPECT_EQ(runShellScript("qrencode -8 -o '" + png.string() + "' < '" + text.string() + "'").status,
                  0);
        EXPECT_EQ(runShellScript("zbarimg -q --raw -Sdisable -Sqrcode.enable '" + png.string() + "'").output,
                  code + "\n");
        std::filesystem::remove(text);
        return png;
    }

    std::unique_ptr<ProgramRun> scan(const std::filesystem::path& png) {
        auto receiver = std::make_unique<ProgramRun>(
            std::vector<std::string>{"receiver", "--data-dir", data.string(), "--port", std::to_string(port),
                                     "--headless", "--scan-image", png.string()});
        EXPECT_TRUE(receiver->waitForOutput("scan: closed")) << receiver->output();
        return receiver;
    }

    std::string secureLoginCode() {
        ProgramRun printing({"samplehost", "--state", hostState.string(), "--print-secure-login-code"});
        EXPECT_EQ(printing.wait(), 0);
        const std::string out = printing.output();
        return out.substr(0, out.find('\n'));
    }

    std::string listComputers() {
        ProgramRun list({"receiver", "--data-dir", data.string(), "--list-computers"});
        EXPECT_EQ(list.wait(), 0);
        return list.output();
    }
};

TEST_F(ScanImageEndToEnd, AScannedLANCodePairsTheReceiverWithTheSampleHost) {
    const std::string code = pairingCode();
    auto receiver = scan(image("lan", code));
    EXPECT_TRUE(receiver->printed("scan: alert 配对局域网电脑 | Sample Host\\n请确认二维码来自自己的电脑。"))
        << receiver->output();
    EXPECT_TRUE(receiver->printed("scan: choose 配对"));
    ASSERT_TRUE(receiver->waitForOutput("receiver listener stage=ready")) << receiver->output();
    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect",
                     "127.0.0.1:" + std::to_string(port), "--seconds", "1", "--report",
                     (dir / "report.json").string()});
    EXPECT_EQ(host.wait(), 0) << host.output();
    std::ifstream in(dir / "report.json");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(Json::parse(text.str())["handshake"], "ok");
    receiver->stop();
    // The code text itself (it holds the pairing key) never reached the output.
    EXPECT_EQ(receiver->output().find(code.substr(10)), std::string::npos);
}

TEST_F(ScanImageEndToEnd, ASignInKeyScannedOnceOpensTheSampleHostsSignInChannelLater) {
    const std::string signIn = secureLoginCode();
    {
        auto receiver = scan(image("signin", signIn));
        EXPECT_TRUE(receiver->printed("scan: alert 确认 Windows 解锁配对 | 电脑标识："))
            << receiver->output();
        EXPECT_TRUE(receiver->printed("scan: alert 配对成功 | Windows 解锁配对已安全保存。"))
            << receiver->output();
        receiver->stop();
    }
    // A unified code then adds the computer itself (first button: LAN only).
    const std::string unified =
        "QLPAIR1." +
        encoding::base64Url(viewOf(
            Json{{"v", 1}, {"lan", pairingCode({"--os", "windows"})}, {"secureLogin", signIn}}.dump()));
    auto receiver = scan(image("unified", unified));
    EXPECT_TRUE(receiver->printed("scan: choose 仅添加局域网电脑")) << receiver->output();
    EXPECT_TRUE(receiver->printed("scan: alert 电脑已添加 | 局域网电脑已添加。\\nWindows 解锁配对未更改。"));
    ASSERT_TRUE(receiver->waitForOutput("receiver listener stage=ready"));
    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect",
                     "127.0.0.1:" + std::to_string(port), "--seconds", "2", "--secure-login", "--report",
                     (dir / "report.json").string()});
    EXPECT_EQ(host.wait(), 0) << host.output();
    receiver->stop();
    std::ifstream in(dir / "report.json");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(Json::parse(text.str())["secureLogin"], "proof ok") << text.str();
}

TEST_F(ScanImageEndToEnd, AScannedRelayCodeBecomesASavedComputerThatSurvivesARestart) {
    {
        std::filesystem::create_directories(data);
        UserDefaults defaults(data / "defaults.json");
        ASSERT_TRUE(defaults.set("SlateViewerPanel.ownerRemotePreview", true));
    }
    const auto invitation = RelayInvitation::generate("relay.example.net", 9443);
    auto receiver = scan(image("relay", invitation->encodedCode()));
    EXPECT_TRUE(receiver->printed("scan: alert 确认远程连接 | 服务器：relay.example.net:9443"))
        << receiver->output();
    EXPECT_TRUE(receiver->printed("scan: alert 已保存远程配对")) << receiver->output();
    receiver->stop();
    // Listed as the window's list shows it: the identifier --select takes,
    // the name and caption of its row.
    const std::string rows = listComputers();
    EXPECT_EQ(rows, invitation->room() + "\tsaved\t电脑 1\t历史配对 · 点按连接 | 跨网可用\n");
    // Its code is in the secret store, nowhere in the settings file.
    std::ifstream settings(data / "defaults.json");
    const std::string all((std::istreambuf_iterator<char>(settings)), {});
    EXPECT_EQ(all.find(invitation->encodedCode().substr(4)), std::string::npos);
}

TEST_F(ScanImageEndToEnd, AnUnknownCodeOnlyChangesTheHint) {
    auto png = image("unknown", "hello scanner");
    ProgramRun receiver({"receiver", "--data-dir", data.string(), "--port", std::to_string(port),
                         "--headless", "--scan-image", png.string()});
    EXPECT_TRUE(receiver.waitForOutput("scan: hint 无法识别此二维码，请扫描电脑助手显示的配对二维码。"))
        << receiver.output();
    receiver.stop();
    EXPECT_FALSE(receiver.printed("scan: alert"));
    ProgramRun bad(
        {"receiver", "--data-dir", data.string(), "--headless", "--scan-image", (dir / "none.png").string()});
    EXPECT_NE(bad.wait(), 0);
}

}  // namespace
}  // namespace slate::test
