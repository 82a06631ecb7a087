#include "screen/ScreenAssets.h"

#include "platform/ui/CairoPainter.h"
#include "screen/ConnectionWaitingView.h"

namespace slate {

namespace {

// A second screen on a blue tile: a light frame, a dark display and a stand.
ui::Image drawWaitingLogo(double scale) {
    return ui::renderImage({84, 84}, scale, [](ui::Painter& p) {
        p.fillLinearGradient({0, 0, 84, 84},
                             {{0, ui::Color::rgb(0.20, 0.45, 0.95)}, {1, ui::Color::rgb(0.10, 0.22, 0.55)}},
                             {0, 0}, {1, 1});
        p.fillRoundedRect({16, 20, 52, 36}, 5, ui::Color::white(1, 0.92));
        p.fillRoundedRect({20, 24, 44, 28}, 3, ui::Color::rgb(0.07, 0.10, 0.18));
        p.fillRect({38, 56, 8, 6}, ui::Color::white(1, 0.92));
        p.fillRoundedRect({30, 62, 24, 4}, 2, ui::Color::white(1, 0.92));
    });
}

}  // namespace

void registerScreenAssets(ui::ImageCatalog& catalog, double scale) {
    catalog.add(std::string(ConnectionWaitingView::kLogoImageName), drawWaitingLogo(scale));
}

}  // namespace slate
