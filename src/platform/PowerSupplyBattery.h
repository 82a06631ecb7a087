#pragma once
// The machine's own battery, as the kernel's power-supply class shows it
// (one folder per supply, normally /sys/class/power_supply): the first
// supply of type "Battery" that powers the system (peripherals such as a
// wireless mouse say so with the scope "Device" and are skipped), its
// charge and whether it is charging or full.
//
// Reads files on every call; any thread. A machine without a battery, or
// a battery whose charge cannot be read, gives the level -1.

#include <filesystem>

namespace slate {

class PowerSupplyBattery {
public:
    enum class State { unknown, unplugged, charging, full };
    struct Reading {
        double level = -1;  // 0...1; negative when unknown
        State state = State::unknown;
        friend bool operator==(const Reading&, const Reading&) = default;
    };

    static constexpr const char* kSystemRoot = "/sys/class/power_supply";

    explicit PowerSupplyBattery(std::filesystem::path root = kSystemRoot) : root_(std::move(root)) {}

    Reading read() const;

private:
    std::filesystem::path root_;
};

}  // namespace slate
