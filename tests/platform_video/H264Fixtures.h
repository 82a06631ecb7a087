#pragma once
// The H.264 test streams made by scripts/make-fixtures (ffmpeg + libx264),
// generated once into the build folder and loaded on first use, with
// ffmpeg's own decode and ffprobe's view of each stream as the reference.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Bytes.h"

namespace slate::test {

struct H264Fixture {
    std::string name;
    std::vector<Bytes> accessUnits;     // four-byte start codes throughout
    std::vector<std::string> frameMd5;  // ffmpeg's decode, one per picture
    int width = 0;
    int height = 0;
    std::string pixelFormat;
};

inline constexpr const char* kFixture720 = "h264-1280x720";
inline constexpr const char* kFixture768 = "h264-1366x768";
inline constexpr const char* kFixture444 = "h264-426x240-444";

inline std::filesystem::path h264FixtureDir() {
    return std::filesystem::path(SLATE_BINARY_DIR) / "fixtures" / "h264";
}

inline Bytes readFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Loads a fixture; fails the calling test (and returns an empty fixture)
// when the streams cannot be made.
inline const H264Fixture& h264Fixture(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, H264Fixture> loaded;
    static bool made = false;
    std::lock_guard lock(mutex);
    if (!made) {
        const std::string command = std::string("\"") + SLATE_SOURCE_DIR + "/scripts/make-fixtures\" \"" +
                                    h264FixtureDir().string() + "\"";
        made = std::system(command.c_str()) == 0;
        if (!made) ADD_FAILURE() << "scripts/make-fixtures failed";
    }
    auto found = loaded.find(name);
    if (found != loaded.end()) return found->second;

    H264Fixture fixture;
    fixture.name = name;
    const auto dir = h264FixtureDir();
    const Bytes stream = readFileBytes(dir / (name + ".h264"));
    std::ifstream sizes(dir / (name + ".au"));
    std::size_t offset = 0;
    for (std::size_t size; sizes >> size;) {
        if (offset + size > stream.size()) break;
        fixture.accessUnits.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(offset),
                                         stream.begin() + static_cast<std::ptrdiff_t>(offset + size));
        offset += size;
    }
    EXPECT_EQ(offset, stream.size()) << name << ": access unit index does not cover the stream";

    std::ifstream md5(dir / (name + ".framemd5"));
    for (std::string line; std::getline(md5, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto comma = line.rfind(',');
        std::string hash = line.substr(comma + 1);
        hash.erase(0, hash.find_first_not_of(' '));
        fixture.frameMd5.push_back(hash);
    }

    std::ifstream probe(dir / (name + ".probe"));
    std::string line;
    std::getline(probe, line);
    std::istringstream fields(line);
    std::string width, height;
    std::getline(fields, width, ',');
    std::getline(fields, height, ',');
    std::getline(fields, fixture.pixelFormat, ',');
    fixture.width = std::atoi(width.c_str());
    fixture.height = std::atoi(height.c_str());
    EXPECT_FALSE(fixture.accessUnits.empty()) << name;
    return loaded.emplace(name, std::move(fixture)).first->second;
}

// NAL units of an access unit (views into it), split on four-byte start
// codes. Test-side reference, kept deliberately naive.
inline std::vector<ByteView> naiveNalUnits(const Bytes& au) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 4 <= au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1) starts.push_back(i);
    }
    std::vector<ByteView> units;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t begin = starts[k] + 4;
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : au.size();
        if (end > begin) units.push_back(ByteView(au).subspan(begin, end - begin));
    }
    return units;
}

// The first unit of the given type in the stream.
inline Bytes firstUnitOfType(const H264Fixture& fixture, int type) {
    for (const Bytes& au : fixture.accessUnits) {
        for (ByteView unit : naiveNalUnits(au)) {
            if ((unit[0] & 0x1F) == type) return Bytes(unit.begin(), unit.end());
        }
    }
    return {};
}

}  // namespace slate::test
