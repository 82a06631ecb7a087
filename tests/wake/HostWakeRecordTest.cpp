// The "hostWake" message parse, the address rules, and what a record says
// about waking from a given network.

#include <gtest/gtest.h>

#include <functional>

#include "hosts/wake/HostWakeRecord.h"
#include "wake/WakeFixtures.h"

namespace slate {
namespace {

using Json = nlohmann::json;

// Serialises the JSON and parses the text, so every case goes through the same string path as a
// received message.
std::optional<HostWakeRecord> parse(const Json& json) {
    return HostWakeRecord::parse(std::string_view(json.dump()));
}

// Pads an unknown "pad" key so the whole document is exactly `size` bytes.
std::string ofSize(std::size_t size) {
    // The pad is first set to an empty string to measure the rest of the document. It is then
    // filled with `size - base` copies of 'x', and each one adds exactly one byte because 'x'
    // needs no escaping. For example, if the base is 300 bytes, ofSize(4096) pads 3796 x's. `size`
    // must be at least that base.
    Json json = test::wakeMessage();
    json["pad"] = "";
    const std::size_t base = json.dump().size();
    json["pad"] = std::string(size - base, 'x');
    return json.dump();
}

// Each case changes one field of the fixture message and expects the whole parse to succeed or
// fail. The limits it pins are: a name of 1 to 80 characters with no line breaks, line separators
// or joiners; a reason of at most 64 characters that may be unknown or missing but contains no
// tab; and 0 to 4 targets. Addresses must be private dotted-quad with no leading zeros. Hardware
// addresses must be colon-separated, non-zero and not group addresses. The host id must be a
// non-zero UUID, and `version` must be the number 1.
TEST(HostWakeRecordParse, AcceptsAndRefusesWholeMessages) {
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        bool accepted;
    };
    // The three UTF-8 bytes of U+2028, line separator. It is refused in a name but accepted in a
    // reason.
    const std::string u2028 = "\xE2\x80\xA8";
    const Case cases[] = {
        {"the host's message as sent", [](Json&) {}, true},
        {"80-character name", [](Json& j) { j["name"] = std::string(80, 'n'); }, true},
        {"80 Chinese characters",
         [](Json& j) {
             // Each of these characters takes three bytes in UTF-8, so the name is 240 bytes long.
             // It is accepted, which shows the 80 limit counts characters, not bytes.
             std::string s;
             for (int i = 0; i < 80; ++i) s += "电";
             j["name"] = s;
         },
         true},
        {"81-character name", [](Json& j) { j["name"] = std::string(81, 'n'); }, false},
        {"empty name", [](Json& j) { j["name"] = ""; }, false},
        {"line feed in name", [](Json& j) { j["name"] = "Study\nPC"; }, false},
        {"U+2028 in name", [u2028](Json& j) { j["name"] = "Study" + u2028 + "PC"; }, false},
        {"zero-width joiner in name", [](Json& j) { j["name"] = "Study\xE2\x80\x8DPC"; }, false},
        {"U+2028 in reason", [u2028](Json& j) { j["reason"] = "ready" + u2028; }, true},
        {"tab in reason", [](Json& j) { j["reason"] = "re\tady"; }, false},
        {"65-character reason", [](Json& j) { j["reason"] = std::string(65, 'r'); }, false},
        {"unrecognised reason", [](Json& j) { j["reason"] = "lunar-eclipse"; }, true},
        {"no reason", [](Json& j) { j.erase("reason"); }, true},
        {"no targets", [](Json& j) { j["targets"] = Json::array(); }, true},
        {"five targets",
         [](Json& j) {
             // Four copies of the first target added to the one already present make five, one
             // over the limit.
             for (int i = 0; i < 4; ++i) j["targets"].push_back(j["targets"][0]);
         },
         false},
        {"four targets",
         [](Json& j) {
             // Three copies make four targets, the largest count accepted.
             for (int i = 0; i < 3; ++i) j["targets"].push_back(j["targets"][0]);
         },
         true},
        {"leading zero in address", [](Json& j) { j["targets"][0]["address"] = "192.168.001.5"; }, false},
        {"three-part address", [](Json& j) { j["targets"][0]["address"] = "192.168.1"; }, false},
        {"empty address part", [](Json& j) { j["targets"][0]["address"] = "192.168..5"; }, false},
        {"public address", [](Json& j) { j["targets"][0]["address"] = "8.8.8.8"; }, false},
        {"public broadcast", [](Json& j) { j["targets"][0]["broadcast"] = "255.255.255.255"; }, false},
        {"group hardware address", [](Json& j) { j["targets"][0]["mac"] = "01:00:5e:00:00:01"; }, false},
        {"zero hardware address", [](Json& j) { j["targets"][0]["mac"] = "00:00:00:00:00:00"; }, false},
        {"hyphens in hardware address", [](Json& j) { j["targets"][0]["mac"] = "52-54-00-12-34-56"; }, false},
        {"dotted hardware address", [](Json& j) { j["targets"][0]["mac"] = "5254.0012.3456"; }, false},
        {"capital hardware address", [](Json& j) { j["targets"][0]["mac"] = "52:54:00:AB:CD:EF"; }, true},
        {"zero host identifier", [](Json& j) { j["hostId"] = "00000000-0000-0000-0000-000000000000"; },
         false},
        {"host identifier not a UUID", [](Json& j) { j["hostId"] = "study-pc"; }, false},
        {"version 2", [](Json& j) { j["version"] = 2; }, false},
        {"version as text", [](Json& j) { j["version"] = "1"; }, false},
        {"other type", [](Json& j) { j["type"] = "hostWakeV2"; }, false},
        {"other OS", [](Json& j) { j["os"] = "linux"; }, false},
        {"other mode", [](Json& j) { j["mode"] = "lan"; }, false},
        {"enabled missing", [](Json& j) { j.erase("enabled"); }, false},
        {"enabled as number", [](Json& j) { j["enabled"] = 1; }, false},
        {"unknown key ignored",
         [](Json& j) {
             // Keys the parser does not know are ignored rather than refused.
             j["extra"] = {1, 2};
         },
         true},
        {"hardware tested kept", [](Json& j) { j["actualHardwareTested"] = false; }, true},
    };
    // A fresh fixture for every case, so one case's change never leaks into the next.
    for (const auto& c : cases) {
        Json json = test::wakeMessage();
        c.change(json);
        EXPECT_EQ(parse(json).has_value(), c.accepted) << c.what;
    }
}

// 4096 bytes is the largest accepted document and one byte more is refused. A truncated document
// is refused too.
TEST(HostWakeRecordParse, SizeLimitIs4096Bytes) {
    EXPECT_TRUE(HostWakeRecord::parse(std::string_view(ofSize(4096))));
    EXPECT_FALSE(HostWakeRecord::parse(std::string_view(ofSize(4097))));
    EXPECT_FALSE(HostWakeRecord::parse(std::string_view("{\"type\":")));
}

// With `actualHardwareTested` set, toJson must give back the very JSON that was parsed. The
// encoded text must then parse to an equal record.
TEST(HostWakeRecordParse, RoundTripsThroughItsJson) {
    Json json = test::wakeMessage();
    json["actualHardwareTested"] = true;
    const auto record = parse(json);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->toJson(), json);
    const auto again = HostWakeRecord::parse(std::string_view(record->encoded()));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *record);
}

TEST(HostWakeRecordAddresses, PrivateIPv4Only) {
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"10.0.0.1", 0x0A000001},      {"172.16.0.1", 0xAC100001},      {"172.31.255.255", 0xAC1FFFFF},
        {"192.168.77.2", 0xC0A84D02},  {"172.32.0.1", std::nullopt},    {"127.0.0.1", std::nullopt},
        {"169.254.1.1", std::nullopt}, {"0.0.0.0", std::nullopt},       {"255.255.255.255", std::nullopt},
        {"8.8.8.8", std::nullopt},     {"192.168.1.256", std::nullopt}, {"192.168.1.1.", std::nullopt},
        {"+10.0.0.1", std::nullopt},   {"10.0.0.1 ", std::nullopt},     {"", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(HostWakeRecord::ipv4(text), value) << text;
}

// Hex digits are accepted in either case. Refused are five or seven groups, a one-digit group, a
// non-hex digit and an empty string. So is 03:..., whose first octet has the group bit (the lowest
// bit) set.
TEST(HostWakeRecordAddresses, HardwareAddress) {
    EXPECT_EQ(HostWakeRecord::macBytes("52:54:00:Ab:cD:ef"),
              (std::array<std::uint8_t, 6>{0x52, 0x54, 0x00, 0xAB, 0xCD, 0xEF}));
    for (const char* bad : {"52:54:00:ab:cd", "52:54:00:ab:cd:ef:01", "52:54:00:ab:cd:e", "52:54:00:ab:cd:eg",
                            "52:54:00:ab:cd:e:f", "03:00:00:00:00:01", ""})
        EXPECT_FALSE(HostWakeRecord::macBytes(bad)) << bad;
}

// Dereferences the result of ipv4, so only private addresses may be passed here.
HostWakeRecord::LAN lan(const char* address, std::uint32_t mask) {
    return {*HostWakeRecord::ipv4(address), mask};
}

TEST(HostWakeRecordUsability, TargetsReachableFromTheTabletNetwork) {
    struct Case {
        const char* what;
        const char* address;
        const char* broadcast;
        std::vector<HostWakeRecord::LAN> networks;
        bool usable;
    };
    const Case cases[] = {
        {"same /24", "192.168.1.20", "192.168.1.255", {lan("192.168.1.7", 0xFFFFFF00)}, true},
        {"second network matches",
         "192.168.1.20",
         "192.168.1.255",
         {lan("192.168.9.7", 0xFFFFFF00), lan("192.168.1.7", 0xFFFFFF00)},
         true},
        {"other broadcast", "192.168.1.20", "192.168.1.127", {lan("192.168.1.7", 0xFFFFFF00)}, false},
        {"/31 network", "192.168.1.20", "192.168.1.255", {lan("192.168.1.7", 0xFFFFFFFE)}, false},
        {"/32 network", "192.168.1.20", "192.168.1.255", {lan("192.168.1.7", 0xFFFFFFFF)}, false},
        {"no network", "192.168.1.20", "192.168.1.255", {}, false},
        {"non-contiguous mask", "192.168.1.20", "192.168.1.255", {lan("192.168.1.7", 0xFFFF0F00)}, false},
        {"target is the network address",
         "192.168.1.0",
         "192.168.1.255",
         {lan("192.168.1.7", 0xFFFFFF00)},
         false},
        {"target is the broadcast",
         "192.168.1.255",
         "192.168.1.255",
         {lan("192.168.1.7", 0xFFFFFF00)},
         false},
        {"other subnet", "192.168.2.20", "192.168.2.255", {lan("192.168.1.7", 0xFFFFFF00)}, false},
        {"/30 network", "192.168.1.5", "192.168.1.7", {lan("192.168.1.6", 0xFFFFFFFC)}, true},
    };
    for (const auto& c : cases) {
        // The fixture is built from one address and broadcast, so each case expects one usable
        // target or none. whyUnavailable must give a reason exactly when none is usable.
        const auto record = parse(test::wakeMessage(c.address, c.broadcast));
        ASSERT_TRUE(record) << c.what;
        EXPECT_EQ(record->usableTargets(c.networks).size(), c.usable ? 1u : 0u) << c.what;
        EXPECT_EQ(record->whyUnavailable(c.networks).has_value(), !c.usable) << c.what;
    }
}

// The line shown for each record state. Ready, sleeping, and no-target with earlier targets all
// allow waking. Mode "awake" gives its own line even with a bad reason, `enabled` false and no
// network. A disabled record and mode "off" share one line. The tablet's networks are judged only
// after the record itself passes: having no network and being on another subnet give different
// lines.
TEST(HostWakeRecordUsability, ExplainsWhyWakeIsUnavailable) {
    const std::vector<HostWakeRecord::LAN> home = {lan("192.168.77.1", 0xFFFFFF00)};
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        std::vector<HostWakeRecord::LAN> networks;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"ready", [](Json&) {}, home, std::nullopt},
        {"sleeping", [](Json& j) { j["reason"] = "sleeping"; }, home, std::nullopt},
        {"kept awake, whatever else",
         [](Json& j) {
             j["mode"] = "awake";
             j["reason"] = "battery";
             j["enabled"] = false;
         },
         {},
         "电脑设置为常醒；请直接连接电脑。"},
        {"unrecognised reason", [](Json& j) { j["reason"] = "lunar-eclipse"; }, home,
         "电脑报告了尚未识别的唤醒状态，请在电脑端检查并更新客户端。"},
        {"app-disabled", [](Json& j) { j["reason"] = "app-disabled"; }, home,
         "电脑端已关闭网络唤醒，请在助手中开启。"},
        {"battery", [](Json& j) { j["reason"] = "battery"; }, home,
         "电脑当前使用电池，网络唤醒暂不可用；请连接电源。"},
        {"os-disabled", [](Json& j) { j["reason"] = "os-disabled"; }, home,
         "系统网络唤醒设置已关闭，请在电脑端检查系统设置。"},
        {"os-unknown", [](Json& j) { j["reason"] = "os-unknown"; }, home,
         "暂时无法读取电脑的系统网络唤醒设置，请在电脑端重新检测。"},
        {"consent-required", [](Json& j) { j["reason"] = "consent-required"; }, home,
         "请先在电脑端确认并允许网络唤醒。"},
        {"hardware-unknown", [](Json& j) { j["reason"] = "hardware-unknown"; }, home,
         "尚未确认当前 Wi-Fi 或网卡是否支持睡眠唤醒，请在电脑端检查并实测。"},
        {"unsupported", [](Json& j) { j["reason"] = "unsupported"; }, home,
         "当前网卡或睡眠方式不支持已检测到的网络唤醒。"},
        {"no-target without targets",
         [](Json& j) {
             j["reason"] = "no-target";
             j["targets"] = Json::array();
         },
         home, "暂未取得可用网卡地址，请在电脑联网后重新连接一次。"},
        {"no-target with targets", [](Json& j) { j["reason"] = "no-target"; }, home, std::nullopt},
        {"disabled", [](Json& j) { j["enabled"] = false; }, home,
         "尚未确认电脑的网络唤醒状态，请在电脑端检查后重新连接。"},
        {"mode off",
         [](Json& j) {
             j["mode"] = "off";
             j.erase("reason");
         },
         home, "尚未确认电脑的网络唤醒状态，请在电脑端检查后重新连接。"},
        {"no tablet network",
         [](Json&) {},
         {},
         "请将 iPad 连接到电脑所在的 Wi-Fi；当前未取得可用的局域网地址。"},
        {"other network",
         [](Json&) {},
         {lan("192.168.5.1", 0xFFFFFF00)},
         "请将 iPad 连接到电脑所在的同一 Wi-Fi 局域网。"},
    };
    for (const auto& c : cases) {
        Json json = test::wakeMessage();
        c.change(json);
        const auto record = parse(json);
        ASSERT_TRUE(record) << c.what;
        EXPECT_EQ(record->whyUnavailable(c.networks), c.text) << c.what;
        // usableTargets and whyUnavailable must agree: targets exist exactly when no reason text
        // is given.
        EXPECT_EQ(!record->usableTargets(c.networks).empty(), !c.text.has_value()) << c.what;
    }
}

}  // namespace
}  // namespace slate
