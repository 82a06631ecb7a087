// The computers list's content, block by block, for the states the user
// meets: nothing saved, an ordinary list with the current connection, two
// computers connected at once, and account marks.

#include <gtest/gtest.h>

#include "hosts/RemoteHostsContent.h"

namespace slate {
namespace {

using Kind = RemoteHostsBlock::Kind;
const std::string kMac = "7b6c1f3a-8a8b-4c39-9d6e-2b7f0e4a9c11";
const std::string kPC = std::string(64, 'a');
const std::string kOld = "0c2d3e4f-8a8b-4c39-9d6e-2b7f0e4a9c11";

const std::string kLead = "打开应用只显示电脑列表。点按连接后，自动选择连接方式；断线只重连本次选中的电脑。";
const std::string kLockedLead = "双机协同期间，请用蓝色小电脑图标切换。连接其他电脑前会提示结束协同。";
const std::string kFinal =
    "扫描电脑助手的配对二维码，或输入 Mac 局域网 IP "
    "并在电脑授权添加。优先使用局域网；已完成跨网配对的电脑在外出时自动使用 P2P "
    "或中继。局域网配对连续七天未成功使用需重新扫码。";

// Three computers: the Mac is active and connected, the PC is ready across networks, and the old
// entry has no OS and default readiness.
RemoteHostsCallbacks threeComputers() {
    RemoteHostsCallbacks cb;
    cb.profiles = [] {
        RemoteHostProfile mac, pc, old;
        mac.id = kMac;
        mac.name = "Studio Mac";
        mac.hostOS = "macos";
        pc.id = kPC;
        pc.name = "Office PC";
        pc.hostOS = "windows";
        old.id = kOld;
        old.name = "已配对电脑";
        return std::vector<RemoteHostProfile>{mac, pc, old};
    };
    // The second field true gives the Mac "已连接"; the connecting test sets it false for the PC and
    // gets "正在连接 / 重试".
    cb.active = [] { return ComputerConnectionState{kMac, true}; };
    cb.keepsSelection = [](const std::string& id) { return id == kMac; };
    cb.currentRoute = [] { return std::optional<std::string>("局域网直连"); };
    cb.actualRoute = [](const std::string& id) {
        return id == kMac ? std::optional<std::string>("局域网直连") : std::nullopt;
    };
    // The readiness values become the caption's second line. A ready PC with no detail reads
    // "跨网可用". The Mac's detail text is used as given. The old entry's default reads "仅局域网 ·
    // 尚未完成跨网配对".
    cb.remoteReadiness = [](const std::string& id) {
        if (id == kPC) return ComputerReadiness{true, std::nullopt};
        if (id == kMac) return ComputerReadiness{false, std::string("已配对 · 同一局域网连接")};
        return ComputerReadiness{};
    };
    // In the locked list this replaces the status part of each caption, using the first four id
    // characters: "7b6c", "aaaa" and "0c2d".
    cb.coworkStatus = [](const std::string& id) { return "协同 " + id.substr(0, 4); };
    // Only the PC may connect while locked, and in the locked test it is the only enabled row.
    cb.canConnectWhileLocked = [](const std::string& id) { return id == kPC; };
    return cb;
}

// Only the row fields the tests compare; the defaulted == lets whole row lists be checked at once.
struct RowView {
    std::string name, caption;
    bool enabled;
    double alpha;
    bool manage;
    bool operator==(const RowView&) const = default;
};

std::vector<RowView> rowsOf(const RemoteHostsContent& c) {
    std::vector<RowView> out;
    for (const auto& b : c.blocks)
        if (b.kind == Kind::row) out.push_back({b.name, b.caption, b.enabled, b.alpha, b.manageEnabled});
    return out;
}

// Each block's kind and height in order; this pins the order of blocks and their layout heights.
std::vector<std::pair<Kind, double>> shape(const RemoteHostsContent& c) {
    std::vector<std::pair<Kind, double>> out;
    for (const auto& b : c.blocks) out.emplace_back(b.kind, b.height);
    return out;
}

// Empty callbacks give a count of 0 and exactly three notes: the lead, the empty hint and the
// final note, 66, 86 and 100 high.
TEST(RemoteHostsContent, NothingSaved) {
    RemoteHostsCallbacks cb;
    const auto c = RemoteHostsContent::build(cb, std::nullopt, {});
    EXPECT_EQ(c.title, "电脑列表（0 台）");
    EXPECT_TRUE(c.addEnabled);
    ASSERT_EQ(shape(c),
              (std::vector<std::pair<Kind, double>>{{Kind::note, 66}, {Kind::note, 86}, {Kind::note, 100}}));
    EXPECT_EQ(c.blocks[0].text, kLead);
    EXPECT_EQ(c.blocks[1].text, "还没有保存电脑。点右上角“添加”，扫描自己 Mac 或 Windows 的配对二维码。");
    EXPECT_EQ(c.blocks[2].text, kFinal);
}

TEST(RemoteHostsContent, UnlockedListWithTheCurrentConnection) {
    // kOld is passed as the pending connect, which disables its row, as the expected rows note.
    const auto c = RemoteHostsContent::build(threeComputers(), kOld, {});
    EXPECT_EQ(c.title, "电脑列表（3 台）");
    EXPECT_TRUE(c.addEnabled);
    // The 44-high note is the route line built from currentRoute; the disconnect block follows it.
    ASSERT_EQ(shape(c), (std::vector<std::pair<Kind, double>>{{Kind::note, 66},
                                                              {Kind::note, 44},
                                                              {Kind::disconnect, 52},
                                                              {Kind::row, 142},
                                                              {Kind::row, 142},
                                                              {Kind::row, 142},
                                                              {Kind::note, 100}}));
    EXPECT_EQ(c.blocks[1].text, "当前实际链路：局域网直连");
    EXPECT_EQ(c.blocks[2].text, "断开当前电脑");
    EXPECT_TRUE(c.blocks[2].enabled);
    // Disabled rows are drawn at alpha 0.55 and enabled ones at 1. The Mac caption joins the OS,
    // the state and the actual route, then adds the readiness detail on a new line.
    EXPECT_EQ(rowsOf(c),
              (std::vector<RowView>{
                  {"Studio Mac", "Mac · 已连接 · 局域网直连\n已配对 · 同一局域网连接", false, 0.55, true},
                  {"Office PC", "Windows · 点按连接\n跨网可用", true, 1, true},
                  // A connect request runs for it: not tappable twice.
                  {"历史配对电脑", "历史配对 · 点按连接\n仅局域网 · 尚未完成跨网配对", false, 0.55, true},
              }));
    // blocks[5] is the third row; its manage label quotes the stored name "已配对电脑", not the shown
    // "历史配对电脑".
    EXPECT_EQ(c.blocks[5].manageLabel, "管理“已配对电脑”");
}

TEST(RemoteHostsContent, ConnectingShowsCancelAndRetryStatus) {
    auto cb = threeComputers();
    // With no route callbacks there is no route note, so the disconnect block moves up to
    // blocks[1] and offers to cancel instead.
    cb.active = [] { return ComputerConnectionState{kPC, false}; };
    cb.actualRoute = {};
    cb.currentRoute = {};
    const auto c = RemoteHostsContent::build(cb, std::nullopt, {});
    EXPECT_EQ(c.blocks[1].kind, Kind::disconnect);
    EXPECT_EQ(c.blocks[1].text, "取消连接");
    EXPECT_EQ(rowsOf(c)[1].caption, "Windows · 正在连接 / 重试\n跨网可用");
}

TEST(RemoteHostsContent, TwoComputersConnectedLocksTheList) {
    auto cb = threeComputers();
    // When locked, adding is off, the locked lead replaces the normal one, disconnect and every
    // manage button are off, and only rows allowed while locked stay enabled.
    cb.connectionLocked = [] { return true; };
    const auto c = RemoteHostsContent::build(cb, std::nullopt, {});
    EXPECT_FALSE(c.addEnabled);
    EXPECT_EQ(c.blocks[0].text, kLockedLead);
    EXPECT_FALSE(c.blocks[2].enabled) << "disconnect";
    EXPECT_EQ(rowsOf(c),
              (std::vector<RowView>{
                  {"Studio Mac", "Mac · 协同 7b6c\n已配对 · 同一局域网连接", false, 0.55, false},
                  {"Office PC", "Windows · 协同 aaaa\n跨网可用", true, 1, false},
                  {"历史配对电脑", "历史配对 · 协同 0c2d\n仅局域网 · 尚未完成跨网配对", false, 0.55, false},
              }));
}

TEST(RemoteHostsContent, AccountMarks) {
    // The third argument marks only the PC, which inserts "本账号已登记" after the OS in its caption.
    const auto c = RemoteHostsContent::build(threeComputers(), std::nullopt,
                                             [](const std::string& id) { return id == kPC; });
    EXPECT_EQ(rowsOf(c)[1].caption, "Windows · 本账号已登记 · 点按连接\n跨网可用");
    EXPECT_EQ(rowsOf(c)[0].caption.find("本账号已登记"), std::string::npos);

    // accountDeviceFor is true only when exactly one computer device carries the reference.
    // "ref-b" appears twice, "ref-c" is an ios device, and "ref-d" is absent.
    const std::vector<ProductAccountDevice> devices = {
        {"macos", "ref-a"}, {"windows", "ref-b"}, {"windows", "ref-b"}, {"ios", "ref-c"}};
    EXPECT_TRUE(accountDeviceFor(devices, "ref-a"));
    EXPECT_FALSE(accountDeviceFor(devices, "ref-b")) << "two devices with one reference give no mark";
    EXPECT_FALSE(accountDeviceFor(devices, "ref-c")) << "only computers count";
    EXPECT_FALSE(accountDeviceFor(devices, "ref-d"));
}

}  // namespace
}  // namespace slate
