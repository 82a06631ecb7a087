#pragma once
// A vertical stack for the account screen: its arranged views one below the
// other with a fixed spacing and margins, each as high as it asks for;
// optionally over a rounded background (a panel). The column grows to fit
// its content; a scrolling wheel moves a column that is taller than its
// superview.

#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/Label.h"
#include "platform/ui/View.h"

namespace slate::account::ui {

class ColumnView : public slate::ui::View {
public:
    struct Margins {
        double top = 0, left = 0, bottom = 0, right = 0;
    };
    ColumnView(double spacing, Margins margins) : spacing_(spacing), margins_(margins) {}

    // Adds `view` at the bottom; `height` fixes its height, otherwise it is
    // measured (labels by their text, columns by their content).
    void addArranged(std::shared_ptr<slate::ui::View> view, double height = 0);
    void removeAllArranged();
    const std::vector<std::shared_ptr<slate::ui::View>>& arranged() const { return order_; }

    // The height the column needs at `width`.
    double heightFor(double width) const;
    void layoutSubviews() override;

    // The height a view asks for at `width`.
    static double measure(const slate::ui::View& view, double width);

private:
    double spacing_;
    Margins margins_;
    std::vector<std::shared_ptr<slate::ui::View>> order_;
    std::vector<double> heights_;
};

// A horizontal row: a label that takes the width left and a fixed-size
// button at its end.
class RowView : public slate::ui::View {
public:
    RowView(std::shared_ptr<slate::ui::Label> label, std::shared_ptr<slate::ui::View> accessory,
            double accessorySize);
    void layoutSubviews() override;
    double heightFor(double width) const;

private:
    std::shared_ptr<slate::ui::Label> label_;
    std::shared_ptr<slate::ui::View> accessory_;
    double accessorySize_;
};

// Scrolls its one content column with the wheel, within the content's height.
class ScrollContainer : public slate::ui::View {
public:
    explicit ScrollContainer(std::shared_ptr<ColumnView> content, double maxWidth);
    void layoutSubviews() override;
    bool handlePointer(const slate::ui::PointerEvent& event) override;
    double offset() const { return offset_; }

private:
    std::shared_ptr<ColumnView> content_;
    double maxWidth_;
    double offset_ = 0;
};

}  // namespace slate::account::ui
