// Paths, the information property list and the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <thread>

#include "platform/InfoPlist.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "support/FileAndTime.h"
#include "support/TempDir.h"

namespace slate {
namespace {

namespace fs = std::filesystem;

using test::fileMode;

TEST(Paths, RootComesFromTheOptionThenXdgThenHome) {
    // lookup answers from this map and returns nullptr for an unset name, so each step below
    // controls exactly which variables fromOptions sees.
    std::map<std::string, std::string> env;
    auto lookup = [&env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    env["HOME"] = "/home/ann";
    EXPECT_EQ(Paths::fromOptions(std::nullopt, lookup).root(), "/home/ann/.local/share/slate-receiver");
    // A relative XDG_DATA_HOME is ignored, and the root stays under HOME.
    env["XDG_DATA_HOME"] = "relative/ignored";
    EXPECT_EQ(Paths::fromOptions(std::nullopt, lookup).root(), "/home/ann/.local/share/slate-receiver");
    env["XDG_DATA_HOME"] = "/data/xdg";
    EXPECT_EQ(Paths::fromOptions(std::nullopt, lookup).root(), "/data/xdg/slate-receiver");
    // An explicit option wins over both variables and is returned as given, trailing slash
    // included.
    EXPECT_EQ(Paths::fromOptions(fs::path("/srv/recv/"), lookup).root(), "/srv/recv/");
    // An empty option counts as no option, so the root falls back to XDG_DATA_HOME.
    EXPECT_EQ(Paths::fromOptions(fs::path(""), lookup).root(), "/data/xdg/slate-receiver");
    // A relative option is made absolute; only that is checked, not the directory it is resolved
    // against.
    EXPECT_TRUE(Paths::fromOptions(fs::path("rel/dir"), lookup).root().is_absolute());
}

TEST(Paths, FoldersAreCreatedOnDemandAndSecretsStayOwnerOnly) {
    test::TempDir dir;
    Paths paths(dir / "deep" / "root");
    // Constructing Paths creates nothing on disk; each folder appears when its accessor is first
    // called, as the next lines show.
    EXPECT_FALSE(fs::exists(paths.root()));
    EXPECT_EQ(paths.documents(), paths.root() / "Documents");
    EXPECT_TRUE(fs::is_directory(paths.root() / "Documents"));
    EXPECT_TRUE(fs::is_directory(paths.applicationSupport()));
    EXPECT_EQ(paths.applicationSupport().filename(), "Application Support");
    EXPECT_EQ(paths.userDefaultsFile().parent_path(), paths.root());

    fs::path secrets = paths.secrets();
    EXPECT_EQ(fileMode(secrets), 0700u);
    ::chmod(secrets.c_str(), 0755);
    EXPECT_EQ(fileMode(paths.secrets()), 0700u);
}

TEST(InfoPlist, SwitchesTakeTheirDefaultsUnlessWellTyped) {
    struct Case {
        const char* json;
        std::uint16_t port;
        std::vector<std::string> servers;
        bool metering;
    };
    // Only well-typed values in range replace the defaults of port 9444, no ICE servers and
    // metering off. Port 0 and 65536 fall back while 65535 is kept. A fractional, string or
    // boolean port falls back. An ICE list with one non-string entry is dropped whole rather than
    // filtered. Metering needs a real JSON boolean, not 1 or "true".
    const Case cases[] = {
        {"{}", 9444, {}, false},
        {R"({"P2PSignalingPort": 7000, "P2PICEServers": ["stun:a:3478", "turn:b"], "RelayMeteringEnabled": true})",
         7000,
         {"stun:a:3478", "turn:b"},
         true},
        {R"({"P2PSignalingPort": 0})", 9444, {}, false},
        {R"({"P2PSignalingPort": 65536})", 9444, {}, false},
        {R"({"P2PSignalingPort": 65535})", 65535, {}, false},
        {R"({"P2PSignalingPort": 7000.5})", 9444, {}, false},
        {R"({"P2PSignalingPort": "7000"})", 9444, {}, false},
        {R"({"P2PSignalingPort": true})", 9444, {}, false},
        {R"({"P2PICEServers": ["stun:a", 5]})", 9444, {}, false},
        {R"({"P2PICEServers": "stun:a"})", 9444, {}, false},
        {R"({"RelayMeteringEnabled": 1})", 9444, {}, false},
        {R"({"RelayMeteringEnabled": "true"})", 9444, {}, false},
    };
    for (const auto& c : cases) {
        InfoPlist plist(nlohmann::json::parse(c.json));
        EXPECT_EQ(plist.signalingPort(), c.port) << c.json;
        EXPECT_EQ(plist.iceServers(), c.servers) << c.json;
        EXPECT_EQ(plist.relayMeteringEnabled(), c.metering) << c.json;
    }
    InfoPlist plist(nlohmann::json::parse(R"({"P2PDiagnosticLongICEProbe": true, "P2PX": false})"));
    EXPECT_TRUE(plist.boolean("P2PDiagnosticLongICEProbe"));
    EXPECT_FALSE(plist.boolean("P2PX"));
    EXPECT_FALSE(plist.boolean("P2PAbsent"));
    // integer() on a key that holds a boolean returns the supplied fallback, 3, rather than
    // turning true into 1.
    EXPECT_EQ(plist.integer("P2PDiagnosticLongICEProbe", 3), 3);
}

TEST(InfoPlist, LoadsAFileAndFallsBackWithOneLineOnABadOne) {
    test::TempDir dir;
    // Log lines emitted while capture exists are collected so the test can count and search them.
    log::CaptureSink capture(false);
    EXPECT_EQ(InfoPlist::load(dir / "missing.json").signalingPort(), 9444);
    EXPECT_TRUE(capture.lines().empty()) << "a missing file is normal";

    std::ofstream(dir / "good.json") << R"({"P2PSignalingPort": 9555})";
    EXPECT_EQ(InfoPlist::load(dir / "good.json").signalingPort(), 9555);

    // Without its closing brace the text fails to parse, so load falls back to the defaults and
    // logs exactly one line naming the file.
    std::ofstream(dir / "bad.json") << R"({"P2PSignalingPort": 9555)";
    EXPECT_EQ(InfoPlist::load(dir / "bad.json").signalingPort(), 9444);
    EXPECT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.contains("bad.json"));
}

TEST(Log, LinesCarryTheirComponentAndArriveWhole) {
    log::CaptureSink capture(false);
    log::info("QLDisplay", "frame=%dx%d", 1920, 1080);
    log::stream(log::Level::warning, "Relay") << "closed after " << 3 << " s";
    // A 2000-character argument shows that formatting does not truncate a long message.
    std::string longText(2000, 'x');
    log::error("Long", "%s!", longText.c_str());

    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].component, "QLDisplay");
    EXPECT_EQ(lines[0].message, "frame=1920x1080");
    EXPECT_EQ(lines[1].level, log::Level::warning);
    EXPECT_EQ(lines[1].message, "closed after 3 s");
    EXPECT_EQ(lines[2].message, longText + "!");
    // contains() matches the rendered line, with the component in brackets before the message.
    EXPECT_TRUE(capture.contains("[QLDisplay] frame=1920x1080"));

    capture.clear();
    std::vector<std::thread> writers;
    // Four threads log 50 lines each; a count of 200 shows that no line is lost or merged with
    // another under concurrent writes.
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < 50; ++i) log::info("T", "%d-%d", t, i);
        });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(capture.lines().size(), 200u);
}

}  // namespace
}  // namespace slate
