#pragma once
// The tablet's own battery in the action bar's header: a small battery
// drawing (its charge green while charging, a lightning stroke through it)
// and the level in percent, "--%" when the machine has no battery or its
// charge is unknown. It reads the battery when made and every 30 seconds
// while it exists.
//
// Main queue only.

#include <memory>
#include <string>

#include "platform/DispatchQueue.h"
#include "platform/PowerSupplyBattery.h"
#include "platform/ui/Image.h"
#include "platform/ui/Label.h"
#include "platform/ui/View.h"

namespace slate {

class LocalBatteryView final : public ui::View {
public:
    static constexpr double kRefreshSeconds = 30;

    // Reads `battery` now and, on `queue`, every 30 s.
    static std::shared_ptr<LocalBatteryView> create(const ui::Rect& frame, PowerSupplyBattery battery,
                                                    DispatchQueue& queue, double scale);

    // Reads the battery again and shows what it says.
    void refresh();
    const PowerSupplyBattery::Reading& reading() const { return reading_; }
    const std::shared_ptr<ui::Label>& value() const { return value_; }
    // "37%", or "--%" without a known level.
    static std::string percentText(double level);

    void layoutSubviews() override;
    void draw(ui::Painter& painter) const override;

    LocalBatteryView(PowerSupplyBattery battery, double scale);  // through create()

private:
    // The battery drawing for the current reading, 26 × 13 points: the
    // 11-point body with half a point of room above and below for its line.
    ui::Image drawing() const;

    const PowerSupplyBattery battery_;
    const double scale_;
    PowerSupplyBattery::Reading reading_;
    std::shared_ptr<ui::Label> value_;
    ui::Image drawing_;
    std::unique_ptr<DispatchTimer> timer_;
};

}  // namespace slate
