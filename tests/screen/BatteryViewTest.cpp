// The tablet's battery in the action bar's header, read from a folder
// shaped like the kernel's power-supply class: which supply counts, its
// level and state, the percentage and spoken label, "--%" without a
// battery, and the refresh every 30 s.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/PowerSupplyBattery.h"
#include "screen/LocalBatteryView.h"
#include "screen/ScreenRig.h"

namespace slate::test {
namespace {

namespace fs = std::filesystem;
using BatteryState = PowerSupplyBattery::State;

// One supply folder with its attribute files.
void writeSupply(const fs::path& root, const std::string& name,
                 const std::vector<std::pair<std::string, std::string>>& attributes) {
    // Creating the directories also accepts a folder that already exists, so a later call can
    // rewrite attributes of a supply written before.
    fs::create_directories(root / name);
    // Each attribute is a one-line file, as in the kernel's class; the stream truncates, so a
    // rewritten file holds only its new value, while files not named keep their earlier contents.
    for (const auto& [file, value] : attributes) std::ofstream(root / name / file) << value << "\n";
}

// A level of -1 with the unknown state is how each case expects "no battery" to read.
TEST(BatteryView, TheSystemBatteryOfThePowerSupplyClassIsRead) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> supplies;
        PowerSupplyBattery::Reading expected;
    };
    // Expected levels trace as capacity / 100 (37 gives 0.37), or as energy_now / energy_full when
    // no capacity file exists (30000000 / 40000000 gives 0.75); the Device-scoped battery is
    // passed over, so BAT1's 55 is read.
    const std::vector<Case> cases = {
        {"no supplies at all", {}, {-1, BatteryState::unknown}},
        {"mains only", {{"AC", {{"type", "Mains"}, {"online", "1"}}}}, {-1, BatteryState::unknown}},
        {"discharging",
         {{"AC", {{"type", "Mains"}}},
          {"BAT0", {{"type", "Battery"}, {"capacity", "37"}, {"status", "Discharging"}}}},
         {0.37, BatteryState::unplugged}},
        {"a mouse's battery is not the machine's",
         {{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "90"}}},
          {"BAT1", {{"type", "Battery"}, {"capacity", "55"}, {"status", "Charging"}}}},
         {0.55, BatteryState::charging}},
        {"full",
         {{"BAT0", {{"type", "Battery"}, {"capacity", "100"}, {"status", "Full"}}}},
         {1, BatteryState::full}},
        {"not charging while plugged in",
         {{"BAT0", {{"type", "Battery"}, {"capacity", "80"}, {"status", "Not charging"}}}},
         {0.8, BatteryState::unplugged}},
        {"energy without a percentage",
         {{"BAT0", {{"type", "Battery"}, {"energy_now", "30000000"}, {"energy_full", "40000000"}}}},
         {0.75, BatteryState::unknown}},
        {"an unreadable charge",
         {{"BAT0", {{"type", "Battery"}, {"capacity", "lots"}}}},
         {-1, BatteryState::unknown}},
        {"an absent battery",
         {{"BAT0", {{"type", "Battery"}, {"present", "0"}, {"capacity", "50"}}}},
         {-1, BatteryState::unknown}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case keeps one case's supplies out of the next.
        TempDir dir;
        for (const auto& [name, attributes] : c.supplies) writeSupply(dir.path(), name, attributes);
        const auto reading = PowerSupplyBattery(dir.path()).read();
        // The level is a computed double, so it is compared within 1e-9 rather than exactly.
        EXPECT_NEAR(reading.level, c.expected.level, 1e-9);
        EXPECT_EQ(reading.state, c.expected.state);
    }
    // A root that does not exist: no battery.
    EXPECT_EQ(PowerSupplyBattery("/nonexistent/power_supply").read(), PowerSupplyBattery::Reading{});
}

TEST(BatteryView, ThePercentageRoundsHalvesUpAndShowsDashesWhenUnknown) {
    EXPECT_EQ(LocalBatteryView::percentText(-1), "--%");
    EXPECT_EQ(LocalBatteryView::percentText(0.374), "37%");
    EXPECT_EQ(LocalBatteryView::percentText(0.375), "38%");
    EXPECT_EQ(LocalBatteryView::percentText(1.0), "100%");
    EXPECT_EQ(LocalBatteryView::percentText(0), "0%");
}

TEST(BatteryView, TheBarsHeaderShowsTheBatteryAndFollowsItEveryThirtySeconds) {
    ScreenRig rig;
    writeSupply(rig.powerSupplyRoot, "BAT0",
                {{"type", "Battery"}, {"capacity", "37"}, {"status", "Discharging"}});
    rig.show();
    const auto& battery = rig.screen->batteryView();
    ASSERT_TRUE(battery);
    const auto& bar = rig.screen->floatingBar();
    // In the panel's header, left of the collapse button.
    EXPECT_EQ(battery->superview(), bar->panel().get());
    // The frame's x is the panel width minus 126 and its width is 66, so its right edge sits 60
    // points inside the panel's right edge.
    EXPECT_EQ(battery->frame(), (ui::Rect{bar->panel()->bounds().width - 126, 6, 66, 44}));
    EXPECT_EQ(battery->value()->text(), "37%");
    EXPECT_EQ(battery->accessibilityLabel(), "iPad 电量 37%");

    // Only capacity and status change; the type file from the first write still says Battery.
    writeSupply(rig.powerSupplyRoot, "BAT0", {{"capacity", "100"}, {"status", "Charging"}});
    // The refresh period is 30 s on the rig's virtual clock, so 29 s still shows the old value and
    // one more second brings the new one.
    rig.time.advance(29);
    EXPECT_EQ(battery->value()->text(), "37%");
    rig.time.advance(1);
    EXPECT_EQ(battery->value()->text(), "100%");
    EXPECT_EQ(battery->accessibilityLabel(), "iPad 电量 100%，正在充电");
    // Capacity stays 100 from the previous write; another full period is needed before the label
    // follows.
    writeSupply(rig.powerSupplyRoot, "BAT0", {{"status", "Full"}});
    rig.time.advance(30);
    EXPECT_EQ(battery->accessibilityLabel(), "iPad 电量 100%，已充满");
}

// The rig's supply folder is left empty, so the reading is -1 and both text and label show dashes.
TEST(BatteryView, WithoutABatteryTheHeaderShowsDashes) {
    ScreenRig rig;
    rig.show();
    EXPECT_EQ(rig.screen->batteryView()->value()->text(), "--%");
    EXPECT_EQ(rig.screen->batteryView()->accessibilityLabel(), "iPad 电量 --%");
}

}  // namespace
}  // namespace slate::test
