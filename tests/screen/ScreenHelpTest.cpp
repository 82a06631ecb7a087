// The help tile's menu and what it opens: the usage guide's signing expiry
// read from the installation profile and worded for the time left, the
// About card, and the official web site's pages, which open only at
// checked addresses and through the opener program with the address as its
// one argument.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/InfoPlist.h"
#include "platform/PageOpener.h"
#include "screen/ActionIcon.h"
#include "screen/AppAboutController.h"
#include "screen/IconMenuController.h"
#include "screen/OfficialPage.h"
#include "screen/ScreenRig.h"
#include "screen/SigningExpiry.h"

namespace slate::test {
namespace {

constexpr double kExpiry = 1800000000;  // 2027-01-15 08:00:00 UTC
// The accepted-address cases are built from whatever host OfficialPage::host() declares, so they
// keep matching if that host changes.
const std::string kHost(OfficialPage::host());

// Keeps each address it is handed instead of opening anything and always returns success, so a
// test can count and compare what the screen tried to open.
class RecordingOpener final : public PageOpener {
public:
    std::vector<std::string> opened;
    Status<Error> open(const std::string& address) override {
        opened.push_back(address);
        return {};
    }
};

// Wraps a plist body in fixed leading and trailing bytes plus an XML header and doctype. The
// explicit lengths 16 and 4 keep embedded zero bytes inside the strings rather than ending them
// early.
std::string profile(std::string_view plistBody) {
    // A signed blob around the list, as the installation profile is.
    return std::string("0\x82\x1f\xa3\x06\t*\x86H\x86\xf7\r\x01\x07\x02\xa0", 16) +
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist SYSTEM \"plist.dtd\">\n" +
           std::string(plistBody) + std::string("\x00\xa0\x82\x0d", 4);
}

// SigningExpiry::description takes the expiry, the current time and a zone name. Every case
// derives "now" as kExpiry minus the seconds left, so the date line stays the same and only the
// remainder wording changes.
TEST(SigningExpiry, TheTimeLeftIsWordedInDaysHoursOrMinutesWithTheRenewalLineInTheLastDay) {
    // The date is shown shifted into the zone passed as the third argument, and that zone's name
    // is appended.
    const std::string date = "签名到期：2027-01-15 16:00:00 GMT+08:00";
    const std::string renewal = "\n需要续期：请连接电脑助手。";
    struct Case {
        double secondsLeft;
        std::string text;
    };
    // Traced from the cases: 3*86400+5*3600+59 = 277259 s reads as 3 days 5 hours, with the 59 s
    // dropped. 90*60 = 5400 s reads as 1 hour 30 minutes. 59.9 s and 45 s both read as under a
    // minute. Exactly 86400 s still carries the renewal line but 86460 s does not, so the line
    // appears at 24 hours or less. Zero or negative time left replaces the remainder with the
    // expired line.
    const Case cases[] = {
        {86400, date + "\n剩余：1天0小时" + renewal},
        {86400 + 60, date + "\n剩余：1天0小时"},
        {3 * 86400 + 5 * 3600 + 59, date + "\n剩余：3天5小时"},
        {45, date + "\n剩余：不足1分钟" + renewal},
        {90 * 60, date + "\n剩余：1小时30分钟" + renewal},
        {59.9, date + "\n剩余：不足1分钟" + renewal},
        {0, date + "\n签名已过期。"},
        {-3600, date + "\n签名已过期。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secondsLeft);
        EXPECT_EQ(SigningExpiry::description(kExpiry, kExpiry - c.secondsLeft, "GMT+08:00"), c.text);
    }
    // A missing expiry and an infinite one give the same could-not-read sentence, with no date
    // line at all.
    EXPECT_EQ(SigningExpiry::description(std::nullopt, kExpiry, "GMT+08:00"),
              "签名期限：未能读取本 App 的签名到期日期。");
    EXPECT_EQ(SigningExpiry::description(std::numeric_limits<double>::infinity(), kExpiry, "GMT+08:00"),
              "签名期限：未能读取本 App 的签名到期日期。");
}

// Builds depth opening tags followed by as many closing tags; for example, nested(2) gives
// "<array><array></array></array>".
std::string nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<array>";
    for (int i = 0; i < depth; ++i) text += "</array>";
    return text;
}

// SigningExpiry::expiration reads the raw profile bytes and returns the ExpirationDate of the
// first plist as seconds, or nullopt when anything in that plist fails to parse.
TEST(SigningExpiry, OnlyTheFirstPropertyListOfTheProfileCounts) {
    const std::string good =
        "<plist version=\"1.0\"><dict><key>AppIDName</key><string>Q &amp; A</string>"
        "<key>Entitlements</key><dict><key>get-task-allow</key><false/></dict>"
        "<key>ExpirationDate</key><date>2027-01-15T08:00:00Z</date>"
        "<key>TimeToLive</key><integer>7</integer><key>Data</key><data>AAEC\n</data>"
        "<key>List</key><array><string>a</string><real>1.5</real></array></dict></plist>";
    struct Case {
        const char* name;
        std::string data;
        std::optional<double> expiry;
    };
    // The broken-then-good case yields nullopt, so a later well-formed plist is never searched
    // for. Depth 200 is refused while depth 60 inside a dict still parses, so the nesting limit
    // lies between them. An impossible day of the month, an unknown element anywhere, a key with
    // no value, or a date held in a string all reject the whole list.
    const Case cases[] = {
        {"a well-formed list", profile(good), kExpiry},
        {"no list at all", profile("no list here"), std::nullopt},
        {"no end of the list", profile("<plist version=\"1.0\"><dict>"), std::nullopt},
        {"a broken first list, a good one later",
         profile("<plist><dict><key>ExpirationDate</key></plist>") + good, std::nullopt},
        {"no ExpirationDate", profile("<plist><dict><key>Name</key><string>x</string></dict></plist>"),
         std::nullopt},
        {"ExpirationDate as a string",
         profile("<plist><dict><key>ExpirationDate</key><string>2027-01-15T08:00:00Z</string></dict></plist>"),
         std::nullopt},
        {"a date that is no date",
         profile("<plist><dict><key>ExpirationDate</key><date>2027-02-30T08:00:00Z</date></dict></plist>"),
         std::nullopt},
        {"an unknown element", profile("<plist><dict><key>ExpirationDate</key><date>2027-01-15T08:00:00Z</date>"
                                       "<key>x</key><script/></dict></plist>"),
         std::nullopt},
        {"a key without its value", profile("<plist><dict><key>ExpirationDate</key></dict></plist>"),
         std::nullopt},
        {"an array, not a dict", profile("<plist><array><date>2027-01-15T08:00:00Z</date></array></plist>"),
         std::nullopt},
        {"nesting past the limit", profile("<plist>" + nested(200) + "</plist>"), std::nullopt},
        {"nesting within the limit", profile("<plist><dict><key>ExpirationDate</key><date>2027-01-15T08:00:00Z"
                                             "</date><key>n</key>" + nested(60) + "</dict></plist>"),
         kExpiry},
    };
    // The trace names the case, so a failure shows which profile shape broke.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SigningExpiry::expiration(std::string_view(c.data)), c.expiry);
    }
}

// OfficialPage::accepts checks an address against the host given as its second argument.
TEST(OfficialPage, OnlyHttpsPagesOfTheOfficialHostAtTheTwoPathsOpen) {
    struct Case {
        std::string address;
        bool accepted;
    };
    // Only lowercase https is accepted, with exactly the host: no user info, no port (not even an
    // empty one), no backslash and no suffix domain. The path must be exactly /display or
    // /display/feedback; a trailing slash, a dot segment or a change of case fails. A query or
    // fragment may follow. Spaces, quotes and a trailing newline are refused.
    const Case cases[] = {
        {"https://" + kHost + "/display", true},
        {"https://" + kHost + "/display/feedback?platform=ipad&lang=zh", true},
        {"https://" + kHost + "/display#top", true},
        {"http://" + kHost + "/display", false},
        {"HTTPS://" + kHost + "/display", false},
        {"https://other.example/display", false},
        {"https://" + kHost + ".evil.example/display", false},
        {"https://user@" + kHost + "/display", false},
        {"https://user:secret@" + kHost + "/display", false},
        {"https://" + kHost + ":443/display", false},
        {"https://" + kHost + ":/display", false},
        {"https://" + kHost + "/display/", false},
        {"https://" + kHost + "/displayx", false},
        {"https://" + kHost + "/display/feedback/../../x", false},
        {"https://" + kHost + "/Display", false},
        {"https://" + kHost, false},
        {"https://" + kHost + "/display?q=a b", false},
        {"https://" + kHost + "/display?q=\"x\"", false},
        {"https://" + kHost + "\\@evil.example/display", false},
        {"https://" + kHost + "/display\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(OfficialPage::accepts(c.address, kHost), c.accepted);
    }
    // With an empty host nothing is accepted, even an address whose host part is also empty.
    EXPECT_FALSE(OfficialPage::accepts("https:///display", ""));
}

// feedbackAddress builds the query in a fixed order: platform, app_version, lang, os_version.
TEST(OfficialPage, TheFeedbackAddressCarriesItsFourQueryItemsEncoded) {
    // The first flag chooses ipad or iphone and the third chooses zh or en. A missing version
    // becomes "unknown".
    OfficialPage::Feedback facts{true, "2.1 beta", true, "6.1.0-18-amd64 #1 SMP"};
    EXPECT_EQ(OfficialPage::feedbackAddress("help.example", facts),
              "https://help.example/display/feedback?platform=ipad&app_version=2.1%20beta&lang=zh"
              "&os_version=6.1.0-18-amd64%20%231%20SMP");
    // Characters that could split the query are escaped: "&" becomes %26 and "=" becomes %3D, so
    // "6.1&x=1" stays one value. Spaces become %20 and "#" becomes %23, as in the first address.
    facts = {false, std::nullopt, false, "6.1&x=1"};
    EXPECT_EQ(OfficialPage::feedbackAddress("help.example", facts),
              "https://help.example/display/feedback?platform=iphone&app_version=unknown&lang=en"
              "&os_version=6.1%26x%3D1");
    // An empty host, a leading hyphen, a space, a slash or a port all make the address nullopt
    // rather than a malformed link.
    for (const char* host : {"", "-x.example", "bad host", "a/b", "x.example:1"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(OfficialPage::feedbackAddress(host, facts), std::nullopt);
    }
}

// The languages, opener and info are set before show(), so the screen built by show() reads them.
struct HelpRig : ScreenRig {
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();

    explicit HelpRig(std::vector<std::string> preferred, std::optional<InfoPlist> given = std::nullopt) {
        languages = std::move(preferred);
        pageOpener = opener;
        // The default version 1.2.3 and build 45 are the values the About test expects on its
        // version label.
        info = given.value_or(
            InfoPlist(nlohmann::json{{"CFBundleShortVersionString", "1.2.3"}, {"CFBundleVersion", "45"}}));
        show();
    }
    // Follows presentedViewController from the screen to the topmost modal and casts it. The
    // result is null when that modal is not a T.
    template <class T>
    std::shared_ptr<T> top() const {
        std::shared_ptr<ui::ViewController> at = screen;
        while (at && at->presentedViewController()) at = at->presentedViewController();
        return std::dynamic_pointer_cast<T>(at);
    }
    // Taps the help tile and returns the menu it shows.
    std::shared_ptr<IconMenuController> openHelp() {
        // Picks the tile label from the first preferred language only. For example, {"en",
        // "zh-Hans"} looks for "Help", and an empty list also falls to "Help".
        const bool chinese = !languages.empty() && languages.front().starts_with("zh");
        auto tile = screen->toolbarButton(chinese ? "帮助" : "Help");
        EXPECT_TRUE(tile);
        if (tile) tile->sendActions(ui::ControlEvent::touchUpInside);
        time.drain();
        return top<IconMenuController>();
    }
};

// The information file the build writes beside the receiver holds the
// project's version and a build number and nothing else, and the About card
// and the connection information show both.
TEST(ScreenHelp, TheBuildsInformationFileGivesAboutAndConnectionInfoTheVersionAndBuild) {
    // Reads the Info.json the build places in the binary directory's bin folder.
    const auto file = std::filesystem::path(SLATE_BINARY_DIR) / "bin" / "Info.json";
    std::ifstream in(file);
    ASSERT_TRUE(in) << file;
    // Passing false disables parse exceptions, so unreadable JSON yields a discarded value that
    // the object check then fails.
    const auto values = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(values.is_object()) << file;
    EXPECT_EQ(values.size(), 2u) << values.dump();
    const std::string version = values.value("CFBundleShortVersionString", "");
    const std::string build = values.value("CFBundleVersion", "");
    EXPECT_EQ(version, SLATE_PROJECT_VERSION);
    ASSERT_FALSE(build.empty());
    // Every character of the build number must be a digit, and it must not be empty.
    EXPECT_EQ(build.find_first_not_of("0123456789"), std::string::npos) << build;

    // Loading that same file into the rig ties the About card and the connection information to
    // the build's real values.
    HelpRig rig({"zh-Hans"}, InfoPlist::load(file));
    auto menu = rig.openHelp();
    ASSERT_TRUE(menu);
    ASSERT_TRUE(menu->choose("关于我们"));
    rig.time.drain();
    auto about = rig.top<AppAboutController>();
    ASSERT_TRUE(about);
    EXPECT_EQ(about->versionLabel()->text(), "版本 " + version + "\n构建号 " + build);
    about->dismiss(false);
    rig.time.drain();

    rig.screen->showConnectionInfo();
    ASSERT_TRUE(rig.topAlert());
    // Unconnected, the message pairs the status and link lines with the version, followed by the
    // build in parentheses.
    EXPECT_EQ(rig.topAlert()->message(),
              "状态：未连接\n实际链路：未建立\n版本：" + version + " (" + build + ")");
}

TEST(ScreenHelp, TheHelpTileOpensFourEntriesInTheUsersLanguageWithTheirIcons) {
    struct Case {
        std::vector<std::string> languages;
        std::string title;
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {{"zh-Hans", "en"}, "帮助", {"操作说明", "检查更新", "关于我们", "反馈"}},
        {{"en", "zh-Hans"}, "Help", {"User Guide", "Check for Updates", "About Us", "Feedback"}},
        {{}, "Help", {"User Guide", "Check for Updates", "About Us", "Feedback"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title + std::to_string(c.languages.size()));
        HelpRig rig(c.languages);
        auto menu = rig.openHelp();
        ASSERT_TRUE(menu);
        EXPECT_EQ(menu->title(), c.title);
        EXPECT_EQ(menu->message(), std::nullopt);
        EXPECT_EQ(menu->bannerPlacementID, "help");
        ASSERT_EQ(menu->actions().size(), 4u);
        // Both languages expect the same indices, so ActionIcon::index gives matching icons for an
        // entry and its translation.
        const int icons[] = {6, 10, 6, 7};
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(menu->actions()[i]->title, c.entries[i]);
            EXPECT_EQ(ActionIcon::index(c.entries[i]), icons[i]) << c.entries[i];
        }
        // Index 1 is the update entry; choosing it shows an alert whose title depends on the
        // language.
        EXPECT_TRUE(menu->choose(std::size_t{1}));
        rig.time.drain();
        auto note = rig.topAlert();
        ASSERT_TRUE(note);
        // Only a first language of exactly "zh-Hans" gets the Chinese title here.
        EXPECT_EQ(note->title(), c.languages.empty() || c.languages[0] != "zh-Hans" ? "iPad Updates" : "iPad 更新");
    }
}

TEST(ScreenHelp, AboutShowsTheNameVersionAndBuildAndTheCloseButtonDismissesIt) {
    HelpRig rig({"zh-Hans"});
    auto menu = rig.openHelp();
    ASSERT_TRUE(menu);
    ASSERT_TRUE(menu->choose("关于我们"));
    rig.time.drain();
    auto about = rig.top<AppAboutController>();
    ASSERT_TRUE(about);
    EXPECT_EQ(about->heading()->text(), "关于我们");
    EXPECT_EQ(about->nameLabel()->text(), "澄川副屏助手");
    EXPECT_EQ(about->versionLabel()->text(), "版本 1.2.3\n构建号 45");
    EXPECT_EQ(about->closeButton()->accessibilityLabel(), "关闭");
    rig.window.layoutIfNeeded();
    // The name label is inset 18 points on each side of the 324-point card: 324 - 2*18 = 288 wide.
    EXPECT_EQ(about->card()->frame().size(), (ui::Size{324, 230}));
    EXPECT_EQ(about->nameLabel()->frame(), (ui::Rect{18, 76, 288, 36}));
    EXPECT_EQ(about->nameLabel()->font().size, AppAboutController::kNameSize);
    about->closeButton()->sendActions(ui::ControlEvent::touchUpInside);
    rig.time.advance(1);
    EXPECT_FALSE(rig.screen->presentedViewController());
}

// The name starts at 23 points and may shrink to 23*0.7 = 16.1. A shorter long name lands
// somewhere in between, and a far longer one stops at exactly 16.1.
TEST(ScreenHelp, ALongNameShrinksToFitDownToSevenTenths) {
    struct Case {
        std::string name;
        double smallest, largest;
    };
    const Case cases[] = {
        {"Slate Display Assistant Pro", 23 * 0.7, 23 - 0.01},
        {"Slate Display Assistant Pro For Every Desk And Every Tablet Anywhere", 23 * 0.7, 23 * 0.7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HelpRig rig({"en"});
        // This info holds only a display name, so the version and build lines show dashes.
        auto about = std::make_shared<AppAboutController>(InfoPlist(nlohmann::json{{"CFBundleDisplayName", c.name}}),
                                                          false);
        ASSERT_TRUE(rig.screen->present(about, false));
        rig.window.layoutIfNeeded();
        EXPECT_EQ(about->nameLabel()->text(), c.name);
        // The 1e-9 margin absorbs floating-point error in the computed font size.
        EXPECT_GE(about->nameLabel()->font().size, c.smallest - 1e-9);
        EXPECT_LE(about->nameLabel()->font().size, c.largest + 1e-9);
        EXPECT_EQ(about->versionLabel()->text(), "Version —\nBuild —");
        EXPECT_EQ(about->heading()->text(), "About Us");
    }
}

TEST(ScreenHelp, TheUsageGuideOpensWithTheProfilesExpiryOrSaysItCouldNotBeRead) {
    HelpRig rig({"en"});  // the guide is in Chinese whatever the language
    rig.screen->showUsageGuide();
    auto guide = rig.topAlert();
    ASSERT_TRUE(guide);
    EXPECT_EQ(guide->title(), "操作说明");
    ASSERT_TRUE(guide->message());
    EXPECT_TRUE(guide->message()->starts_with("签名期限：未能读取本 App 的签名到期日期。\n\n"
                                               "Windows 触屏：单指点按、滑动交给电脑处理。\n"));
    EXPECT_TRUE(guide->message()->ends_with("键盘需搭配 澄川副屏助手。\n\n到期前24小时，电脑后台会尝试无线续签，"
                                             "需要 iPad 与电脑在同一 Wi-Fi，且电脑助手保持运行。"
                                             "若签名已过期，可由电脑恢复，无需打开 iPad App。"));
    ASSERT_TRUE(guide->choose("知道了"));
    rig.time.advance(1);

    // Writes a profile into the rig's directory whose expiry is long past.
    const auto file = rig.dir / "embedded.mobileprovision";
    std::ofstream(file, std::ios::binary) << profile(
        "<plist version=\"1.0\"><dict><key>ExpirationDate</key><date>2001-01-01T00:00:00Z</date></dict></plist>");
    // The constructor already showed a screen without the profile. Resetting the screen and
    // showing again makes a new screen read signingProfile.
    HelpRig placed({"zh-Hans"});
    placed.screen.reset();
    placed.signingProfile = file;
    placed.show();
    placed.screen->showUsageGuide();
    guide = placed.topAlert();
    ASSERT_TRUE(guide && guide->message());
    EXPECT_TRUE(guide->message()->starts_with("签名到期：2001-01-01 ")) << *guide->message();
    // A past expiry gives the date line followed by the expired sentence, then the blank line that
    // separates it from the guide text.
    EXPECT_NE(guide->message()->find("\n签名已过期。\n\n"), std::string::npos) << *guide->message();
}

// "en-GB" still yields lang=en in the feedback address.
TEST(ScreenHelp, FeedbackOpensTheOfficialPageAndNothingElseEverOpens) {
    HelpRig rig({"en-GB"});
    auto menu = rig.openHelp();
    ASSERT_TRUE(menu && menu->choose("Feedback"));
    rig.time.advance(1);
    ASSERT_EQ(rig.opener->opened.size(), 1u);
    const std::string prefix =
        "https://" + kHost + "/display/feedback?platform=ipad&app_version=1.2.3&lang=en&os_version=";
    EXPECT_TRUE(rig.opener->opened[0].starts_with(prefix)) << rig.opener->opened[0];
    // Being longer than the prefix shows that some os_version value was appended.
    EXPECT_GT(rig.opener->opened[0].size(), prefix.size());

    // Of these three calls only the first reaches the opener. The other host and the /account path
    // are refused, so the count goes from 1 to 2.
    rig.screen->presentOfficialPage("https://" + kHost + "/display");
    rig.screen->presentOfficialPage("https://evil.example/display");
    rig.screen->presentOfficialPage("https://" + kHost + "/account");
    ASSERT_EQ(rig.opener->opened.size(), 2u);
    EXPECT_EQ(rig.opener->opened[1], "https://" + kHost + "/display");
}

TEST(ScreenHelp, TheAccountTileDoesNothingWhileAMenuIsShown) {
    ScreenRig rig;
    int made = 0;
    // Counts how many account screens the tile builds, so the test can tell an ignored tap from a
    // handled one.
    rig.makeAccountScreen = [&made] {
        ++made;
        return std::make_shared<ui::ViewController>();
    };
    rig.show();
    rig.screen->showHelp();
    rig.time.drain();
    auto menu = rig.screen->presentedViewController();
    ASSERT_TRUE(std::dynamic_pointer_cast<IconMenuController>(menu));
    rig.screen->toolbarButton("Account")->sendActions(ui::ControlEvent::touchUpInside);
    rig.time.drain();
    EXPECT_EQ(made, 0);
    EXPECT_EQ(rig.screen->presentedViewController(), menu);
    // Closing the menu and letting a second pass lets the next tap build the account screen,
    // exactly once.
    std::dynamic_pointer_cast<IconMenuController>(menu)->closeMenu();
    rig.time.advance(1);
    rig.screen->toolbarButton("Account")->sendActions(ui::ControlEvent::touchUpInside);
    rig.time.drain();
    EXPECT_EQ(made, 1);
}

TEST(ScreenHelp, ThePageOpenerGetsTheAddressAsItsOneArgumentAndNoShellReadsIt) {
    TempDir dir;
    const auto script = dir / "opener.sh";
    const auto record = dir / "argv.txt";
    // The script writes the argument count and then each argument, one per line, to a temporary
    // file and renames it. The test therefore never reads a half-written record.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record.string() << ".tmp'\nmv '"
                          << record.string() << ".tmp' '" << record.string() << "'\n";
    // Marks the script executable so CommandPageOpener can run it.
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);

    ScreenRig rig;
    rig.pageOpener = std::make_shared<CommandPageOpener>(script.string());
    rig.show();
    // The query carries $(…), ";", quotes and "*". Because accepts lets it through, it reaches the
    // opener; if any shell read it, a file named "ran" would appear in the directory.
    const std::string address =
        "https://" + kHost + "/display?q=$(touch%20" + (dir / "ran").string() + ");touch&x='1'&y=*";
    ASSERT_TRUE(OfficialPage::accepts(address, kHost));
    rig.screen->presentOfficialPage(address);

    // Polls for up to 10 s, since the record may appear after presentOfficialPage returns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(record);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Exactly one argument must arrive, equal to the address character for character.
    EXPECT_EQ(lines, (std::vector<std::string>{"1", address}));
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));

    // A program that does not exist reports spawnFailed for a valid address, while an address
    // starting with a hyphen is reported as invalidAddress.
    CommandPageOpener missing((dir / "no-such-opener").string());
    EXPECT_EQ(missing.open("https://" + kHost + "/display"), fail(PageOpener::Error::spawnFailed));
    EXPECT_EQ(missing.open("-display"), fail(PageOpener::Error::invalidAddress));
}

}  // namespace
}  // namespace slate::test
