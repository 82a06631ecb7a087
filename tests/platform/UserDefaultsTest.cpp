/*
 * Exercises UserDefaults, a typed key-value store kept in a JSON file, by reopening the same path
 * with new instances. Typed setters write values, and typed getters return an empty optional for a
 * missing key or for a key holding another type. Each successful setter persists at once, so a
 * later instance on the file sees the change. A damaged or over-nested file is moved aside under a
 * name stamped from the injected clock, and the store starts empty. A failed write keeps the old
 * file on disk and the new value in memory until synchronize() succeeds.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/BoundedJson.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace slate {
namespace {

namespace fs = std::filesystem;

// Reads a whole file as text, so a moved-aside copy can be compared byte for byte with what was
// written.
std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(UserDefaults, EveryTypeRoundTripsThroughANewInstance) {
    test::TempDir dir;
    fs::path file = dir / "defaults.json";
    Bytes blob = {0x00, 0xff, 0x10, 'a'};
    nlohmann::json record = {{"ids", {1, 2, 3}}, {"name", "Desk"}};
    nlohmann::json list = {"a", {{"b", true}}};
    {
        UserDefaults defaults(file);
        EXPECT_TRUE(defaults.set("SlateViewerPanel.remoteEnabled", true));
        // This value is one below -2^53, which a double cannot hold exactly, so an exact round
        // trip shows integers are not stored as doubles.
        EXPECT_TRUE(defaults.set("count", std::int64_t{-9'007'199'254'740'993}));
        EXPECT_TRUE(defaults.set("ratio", 0.1));
        // 3.0 stays a number and is read back through number(), not turned into an integer.
        EXPECT_TRUE(defaults.set("whole", 3.0));
        EXPECT_TRUE(defaults.set("SlateViewerPanel.installID", "0F4C2E1A-1111-4222-8333-444455556666"));
        EXPECT_TRUE(defaults.setData("blob", blob));
        EXPECT_TRUE(defaults.setJson("record", record));
        EXPECT_TRUE(defaults.setJson("list", list));
        EXPECT_TRUE(defaults.set("gone", "soon"));
        EXPECT_TRUE(defaults.remove("gone"));
    }
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The file is written readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    UserDefaults reopened(file);
    EXPECT_EQ(reopened.boolean("SlateViewerPanel.remoteEnabled"), true);
    EXPECT_EQ(reopened.integer("count"), -9'007'199'254'740'993);
    EXPECT_EQ(reopened.number("ratio"), 0.1);
    EXPECT_EQ(reopened.number("whole"), 3.0);
    EXPECT_EQ(reopened.string("SlateViewerPanel.installID"), "0F4C2E1A-1111-4222-8333-444455556666");
    EXPECT_EQ(reopened.data("blob"), blob);
    EXPECT_EQ(reopened.dictionary("record"), record);
    EXPECT_EQ(reopened.array("list"), list);
    EXPECT_FALSE(reopened.contains("gone"));
    // With nothing pending, synchronize() succeeds.
    EXPECT_TRUE(reopened.synchronize());
}

TEST(UserDefaults, AGetterOfAnotherTypeFindsNothing) {
    test::TempDir dir;
    UserDefaults defaults(dir / "defaults.json");
    defaults.set("flag", true);
    defaults.set("n", std::int64_t{1});
    defaults.set("x", 1.0);
    defaults.set("text", "AAEC");  // valid base64, still a string
    defaults.setData("bytes", Bytes{1, 2});
    defaults.setJson("dict", nlohmann::json::object());
    defaults.setJson("list", nlohmann::json::array());

    // Getters never convert between types: a boolean is not an integer, an integer is not a
    // number, and an array is not a dictionary.
    EXPECT_EQ(defaults.integer("flag"), std::nullopt);
    EXPECT_EQ(defaults.boolean("n"), std::nullopt);
    EXPECT_EQ(defaults.number("n"), std::nullopt);
    EXPECT_EQ(defaults.integer("x"), std::nullopt);
    EXPECT_EQ(defaults.data("text"), std::nullopt);
    EXPECT_EQ(defaults.string("bytes"), std::nullopt);
    EXPECT_EQ(defaults.array("dict"), std::nullopt);
    EXPECT_EQ(defaults.dictionary("list"), std::nullopt);
    EXPECT_EQ(defaults.string("missing"), std::nullopt);

    // NaN is refused, and setJson refuses the scalar 5; neither call stores anything.
    EXPECT_EQ(defaults.set("nan", std::nan("")).error(), UserDefaultsError::invalidValue);
    EXPECT_EQ(defaults.setJson("scalar", 5).error(), UserDefaultsError::invalidValue);
    EXPECT_FALSE(defaults.contains("nan"));
}

TEST(UserDefaults, ADamagedFileIsMovedAsideNotOverwritten) {
    // 100,000 opening brackets followed by 100,000 closing ones, far past any nesting limit.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const std::string damaged[] = {
        "{\"a\": {\"bool\": tru",                // cut short
        "[1, 2]",                                // not an object
        "{\"a\": true}",                         // untyped entry
        "{\"a\": {\"data\": \"not base64!\"}}",  // bad data
        "{\"a\": {\"int\": 1.5}}",               // wrong type under its tag
        "",                                      // empty
        "{\"a\": {\"array\": " + deep + "}}",    // nested far too deep to read or rewrite safely
        deep,                                    // the same, as the whole file
    };
    for (const std::string& text : damaged) {
        test::TempDir dir;
        fs::path file = dir / "defaults.json";
        std::ofstream(file) << text;
        // The clock's second value is the one that appears in the aside file's name below.
        auto clock = std::make_shared<VirtualClock>(1000.0, 1'700'000'000'123);
        log::CaptureSink capture(false);

        UserDefaults defaults(file, clock);
        EXPECT_FALSE(defaults.contains("a")) << text;
        fs::path aside = dir / "defaults.json.corrupt-1700000000123";
        ASSERT_TRUE(fs::exists(aside)) << text;
        // The damaged bytes are moved, not rewritten, so the aside copy equals the original text.
        EXPECT_EQ(slurp(aside), text);
        // Each damaged file yields exactly one log line, and that line names the aside file.
        EXPECT_EQ(capture.lines().size(), 1u) << text;
        EXPECT_TRUE(capture.contains("defaults.json.corrupt-1700000000123")) << text;

        EXPECT_TRUE(defaults.set("fresh", true));
        // After recovery a write creates a fresh file that a new instance reads back.
        EXPECT_EQ(UserDefaults(file, clock).boolean("fresh"), true);
        EXPECT_EQ(slurp(aside), text) << "the damaged copy stays as it was";
    }
}

// A settings file may nest kMaxJsonNesting levels, the file's own object
// and each entry's type tag included; whatever the store agrees to write it
// must read back at the next start, so a deeper value is refused when set.
TEST(UserDefaults, NestingIsLimitedOnReadAndOnWrite) {
    // nested(n) builds arrays n levels deep: nested(1) is [] and nested(2) is [[]].
    const auto nested = [](int levels) {
        nlohmann::json value = nlohmann::json::array();
        for (int i = 1; i < levels; ++i) value = nlohmann::json::array({value});
        return value;
    };
    test::TempDir dir;
    const fs::path file = dir / "defaults.json";
    auto clock = std::make_shared<VirtualClock>(1000.0, 1'700'000'000'123);
    {
        UserDefaults defaults(file, clock);
        // Stored, this array would sit under the file's object and its type tag, giving 2 +
        // (kMaxJsonNesting - 1) levels, one past the limit, so setJson refuses it.
        EXPECT_EQ(defaults.setJson("deep", nested(kMaxJsonNesting - 1)).error(),
                  UserDefaultsError::invalidValue);
        EXPECT_FALSE(defaults.contains("deep"));
        // One level shallower, the total is exactly kMaxJsonNesting, so the value is accepted.
        ASSERT_TRUE(defaults.setJson("deepest", nested(kMaxJsonNesting - 2)));
    }
    log::CaptureSink capture(false);
    UserDefaults reread(file, clock);
    EXPECT_EQ(reread.array("deepest"), nested(kMaxJsonNesting - 2));
    EXPECT_TRUE(capture.lines().empty());

    // The same too-deep value written straight to disk, without the setter, is refused on read and
    // moved aside with the same stamp.
    std::ofstream(file) << R"({"a": {"array": )" << nested(kMaxJsonNesting - 1).dump() << "}}";
    UserDefaults refused(file, clock);
    EXPECT_FALSE(refused.contains("a"));
    EXPECT_TRUE(fs::exists(dir / "defaults.json.corrupt-1700000000123"));
    EXPECT_TRUE(capture.contains("nested too deep"));
}

TEST(UserDefaults, AFailedWriteKeepsTheFileAndIsRetriedBySynchronize) {
    test::TempDir dir;
    fs::path file = dir / "defaults.json";
    log::CaptureSink capture(false);
    UserDefaults defaults(file);
    ASSERT_TRUE(defaults.set("kept", "old"));
    // The injector fails every write at the rename stage, so the new copy never replaces the file.
    defaults.setWriteFailureInjector(
        [](file::WriteStage stage) { return stage == file::WriteStage::rename; });
    EXPECT_EQ(defaults.set("kept", "new").error(), UserDefaultsError::io);
    EXPECT_EQ(defaults.string("kept"), "new");  // memory has it
    // A fresh instance still reads "old", so the failed write left the file intact.
    EXPECT_EQ(UserDefaults(file).string("kept"), "old");
    EXPECT_EQ(defaults.synchronize().error(), UserDefaultsError::io);

    defaults.setWriteFailureInjector({});
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_EQ(UserDefaults(file).string("kept"), "new");
    // Only the settings file remains in the directory; nothing from the failed writes is left
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(UserDefaults, ConcurrentWritersLoseNothing) {
    test::TempDir dir;
    fs::path file = dir / "defaults.json";
    {
        UserDefaults defaults(file);
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            // Keys are k0 to k24, k100 to k124 and so on, unique per thread and index, so all 100
            // must survive the interleaved writes.
            writers.emplace_back([&defaults, t] {
                for (int i = 0; i < 25; ++i) defaults.set("k" + std::to_string(t * 100 + i), std::int64_t{i});
            });
        }
        for (auto& writer : writers) writer.join();
    }
    UserDefaults reopened(file);
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 25; ++i) EXPECT_EQ(reopened.integer("k" + std::to_string(t * 100 + i)), i);
    }
}

}  // namespace
}  // namespace slate
