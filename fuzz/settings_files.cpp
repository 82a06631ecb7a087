// The files the program reads at start, as it reads them: the settings file
// ("defaults.json"), the info file ("Info.json") and the saved computer
// profiles kept inside the settings. The first input byte chooses the file;
// the rest is its content. A settings file that is refused must be moved
// aside, never left to be overwritten; one that is taken must be written
// back and read again to the same values.

#include <fstream>

#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/InfoPlist.h"
#include "platform/UserDefaults.h"
#include "receiver/RemoteHostProfiles.h"
#include "support/FuzzInput.h"

using namespace slate;
namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& path, ByteView bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::size_t entriesIn(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

void readProfiles(ByteView document) {
    auto state = RemoteHostProfiles::decode(document);
    if (!state) return;
    auto again = RemoteHostProfiles::decode(RemoteHostProfiles::encode(*state));
    SLATE_FUZZ_CHECK(again && *again == *state);
}

void readSettings(ByteView content) {
    const fs::path folder = fuzz::scratchFolder() / "settings";
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
    const fs::path file = folder / "defaults.json";
    writeFile(file, content);

    auto clock = std::make_shared<VirtualClock>();
    UserDefaults defaults(file, clock);
    if (!fs::exists(file)) {
        SLATE_FUZZ_CHECK(entriesIn(folder) == 1);  // moved aside, not deleted
        return;
    }
    if (auto profiles = defaults.data(RemoteHostProfiles::kDefaultsKey)) readProfiles(*profiles);
    // Writing rewrites the whole file; it must read back as what was held.
    SLATE_FUZZ_CHECK(defaults.set("fuzz.written", true).has_value());
    UserDefaults reread(file, clock);
    SLATE_FUZZ_CHECK(fs::exists(file));
    SLATE_FUZZ_CHECK(reread.boolean("fuzz.written") == std::optional<bool>(true));
    SLATE_FUZZ_CHECK(reread.data(RemoteHostProfiles::kDefaultsKey) ==
                     defaults.data(RemoteHostProfiles::kDefaultsKey));
}

void readInfo(ByteView content) {
    const fs::path file = fuzz::scratchFolder() / "Info.json";
    writeFile(file, content);
    const InfoPlist info = InfoPlist::load(file);
    const auto port = info.signalingPort();
    SLATE_FUZZ_CHECK(port >= 1);
    (void)info.iceServers();
    (void)info.relayMeteringEnabled();
    (void)info.string("CFBundleShortVersionString");
    (void)info.integer("P2PSignalingPort", 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    switch (input.byte() % 3) {
        case 0:
            readSettings(input.rest());
            break;
        case 1:
            readInfo(input.rest());
            break;
        default:
            readProfiles(input.rest());
            break;
    }
    return 0;
}
