/*
 * Reads the machine's battery from the kernel's power-supply folders. read() lists the supply
 * folders, sorts them and takes the first that passes the type, scope and present checks. The
 * helpers then read level and state from that folder's one-line attribute files. A missing file
 * gives none, and the helpers fall back or answer unknown.
 */
#include "platform/PowerSupplyBattery.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace slate {

namespace {

// The first line of a small attribute file, without surrounding blanks.
std::optional<std::string> supplyAttribute(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line, '\n');
    const auto first = line.find_first_not_of(" \t\r");
    // A blank first line gives an empty string, not none, so a file that exists stays apart from a
    // missing one.
    if (first == std::string::npos) return std::string();
    const auto last = line.find_last_not_of(" \t\r");
    return line.substr(first, last - first + 1);
}

std::optional<double> supplyNumber(const std::filesystem::path& file) {
    const auto text = supplyAttribute(file);
    if (!text || text->empty()) return std::nullopt;
    long long value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The whole text must be a decimal integer: "85%" or "1.5" gives none.
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return double(value);
}

// The charge as a fraction: the percentage, else the stored energy or
// charge against the full one.
double supplyLevel(const std::filesystem::path& supply) {
    // capacity 42 gives 0.42 and 150 is held at 1.0. A negative or missing value falls through to
    // the ratios.
    if (const auto percent = supplyNumber(supply / "capacity"); percent && *percent >= 0)
        return std::min(*percent, 100.0) / 100;
    // Energy is tried before charge. The first pair that is readable, with a stored value of at
    // least 0 and a full value above 0, wins: 30000000 against 50000000 gives 0.6. A full value of
    // 0 is skipped rather than divided by.
    for (const auto& [now, full] :
         {std::pair{"energy_now", "energy_full"}, std::pair{"charge_now", "charge_full"}}) {
        const auto stored = supplyNumber(supply / now);
        const auto most = supplyNumber(supply / full);
        if (stored && most && *stored >= 0 && *most > 0) return std::min(*stored / *most, 1.0);
    }
    return -1;
}

PowerSupplyBattery::State supplyState(const std::filesystem::path& supply) {
    const auto status = supplyAttribute(supply / "status");
    if (!status) return PowerSupplyBattery::State::unknown;
    if (*status == "Charging") return PowerSupplyBattery::State::charging;
    if (*status == "Full") return PowerSupplyBattery::State::full;
    if (*status == "Discharging" || *status == "Not charging") return PowerSupplyBattery::State::unplugged;
    // Any other text, including an empty one, is unknown.
    return PowerSupplyBattery::State::unknown;
}

}  // namespace

PowerSupplyBattery::Reading PowerSupplyBattery::read() const {
    std::error_code error;
    std::vector<std::filesystem::path> supplies;
    // Listing stops at the first error and keeps the folders already read. A missing root gives no
    // supplies and so the default reading.
    for (std::filesystem::directory_iterator it(root_, error), end; !error && it != end; it.increment(error))
        supplies.push_back(it->path());
    // The same battery every time, whatever order the folder lists them in.
    std::sort(supplies.begin(), supplies.end());
    for (const auto& supply : supplies) {
        // A missing file compares unequal to the text. A supply without "type" is skipped, one
        // without "scope" or "present" is kept.
        if (supplyAttribute(supply / "type") != "Battery") continue;
        if (supplyAttribute(supply / "scope") == "Device") continue;
        if (supplyAttribute(supply / "present") == "0") continue;
        return {supplyLevel(supply), supplyState(supply)};
    }
    // Level -1 and state unknown.
    return {};
}

}  // namespace slate
