/*
 * Builds the About popover: the application's name, version and build read from the info plist,
 * with a heading and a close button, on a rounded dark card. The constructor fills the labels,
 * loadView puts them on the card inside a backdrop, and viewDidLayoutSubviews places the card and
 * sizes the name to its width. Both a touch outside the card and the close button end in
 * closeCard.
 */
#include "screen/AppAboutController.h"

#include <algorithm>

#include "platform/ui/CairoPainter.h"
#include "platform/ui/Window.h"
#include "screen/PopoverCard.h"

namespace slate {

AppAboutController::AppAboutController(const InfoPlist& info, bool chinese)
    : card_(std::make_shared<PopoverCard>()),
      heading_(std::make_shared<ui::Label>()),
      nameLabel_(std::make_shared<ui::Label>()),
      versionLabel_(std::make_shared<ui::Label>()),
      close_(std::make_shared<ui::Button>()) {
    modalPresentationStyle = ui::ModalPresentationStyle::popover;
    heading_->setText(chinese ? "关于我们" : "About Us");
    heading_->setFont(ui::Font::system(18, ui::FontWeight::semibold));
    heading_->setTextColor(ui::Color::white(1));

    // The display name from the plist, or the built-in name when the plist has none.
    nameLabel_->setText(info.string("CFBundleDisplayName").value_or("澄川副屏助手"));
    nameLabel_->setFont(ui::Font::system(kNameSize, ui::FontWeight::semibold));
    nameLabel_->setTextColor(ui::Color::white(1));
    nameLabel_->setTextAlignment(ui::TextAlignment::center);
    nameLabel_->setNumberOfLines(1);

    const std::string version = info.string("CFBundleShortVersionString").value_or("—");
    const std::string build = info.string("CFBundleVersion").value_or("—");
    // Version and build take two lines, so the label allows exactly two.
    versionLabel_->setText(chinese ? "版本 " + version + "\n构建号 " + build : "Version " + version + "\nBuild " + build);
    versionLabel_->setNumberOfLines(2);
    versionLabel_->setTextAlignment(ui::TextAlignment::center);
    versionLabel_->setTextColor(ui::Color::white(1, 0.7));
    versionLabel_->setFont(ui::Font::monospacedDigitSystem(15));

    close_->setTitle("×");
    close_->setTitleColor(ui::Color::white(1));
    close_->setTitleFont(ui::Font::system(28, ui::FontWeight::regular));
    close_->setAccessibilityLabel(chinese ? "关闭" : "Close");
}

void AppAboutController::closeCard() {
    // Dismisses only while something presents this card, so a second close does nothing.
    if (presentingViewController()) dismiss(true);
}

void AppAboutController::loadView() {
    auto backdrop = std::make_shared<PopoverBackdrop>();
    // The closures hold the controller weakly so the backdrop and button they belong to do not
    // keep it alive.
    std::weak_ptr<AppAboutController> weak = weakSelf(this);
    backdrop->onTouchOutside = [weak] {
        if (auto self = weak.lock()) self->closeCard();
    };
    setView(backdrop);
    // The dark blurred card.
    card_->setBackgroundColor(popoverCardColor());
    card_->setCornerRadius(24);
    card_->setClipsToBounds(true);
    backdrop->addSubview(card_);
    close_->addAction(ui::ControlEvent::touchUpInside, [weak] {
        if (auto self = weak.lock()) self->closeCard();
    });
    card_->addSubview(heading_);
    card_->addSubview(nameLabel_);
    card_->addSubview(versionLabel_);
    card_->addSubview(close_);
}

void AppAboutController::viewDidLayoutSubviews() {
    const ui::Rect area = view()->bounds();
    dimBeneathPopover(*view(), *this);
    const double w = kPreferredContentSize.width;
    const double h = kPreferredContentSize.height;
    // Below the help tile, or above it when it does not fit below.
    const ui::Point origin = popoverCardOrigin(area, {w, h}, popoverSource);
    card_->setFrame({origin.x, origin.y, w, h});
    // The heading stops 4 points short of the close button, which starts at w − 54 and is 44 wide.
    heading_->setFrame({18, 12, w - 76, 32});
    close_->setFrame({w - 54, 6, 44, 44});
    nameLabel_->setFrame({18, 76, w - 36, 36});
    // A long name shrinks to fit the width, down to 0.7 of its size.
    const double natural = ui::measureText(nameLabel_->text(), ui::Font::system(kNameSize, ui::FontWeight::semibold),
                                           -1, 1)
                               .width;
    // With w = 324 the name has 288 points. A natural width of 360 gives 288 / 360 = 0.8, so the
    // font is 18.4. A width of 500 gives 0.576, which is raised to 0.7, a 16.1-point font.
    const double scale = natural > w - 36 ? std::max(kMinimumNameScale, (w - 36) / natural) : 1.0;
    nameLabel_->setFont(ui::Font::system(kNameSize * scale, ui::FontWeight::semibold));
    versionLabel_->setFrame({18, 126, w - 36, 58});
}

}  // namespace slate
