#pragma once
// The About card: the application's name, version and build on a dark
// card beside the help tile, closed by its "×" or a touch outside it.
//
// Main queue only.

#include <memory>
#include <optional>
#include <string>

#include "platform/InfoPlist.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/ViewController.h"

namespace slate {

class AppAboutController : public ui::ViewController {
public:
    static constexpr ui::Size kPreferredContentSize{324, 230};
    static constexpr double kNameSize = 23;
    static constexpr double kMinimumNameScale = 0.7;

    // `info`: "CFBundleDisplayName", "CFBundleShortVersionString" and
    // "CFBundleVersion"; `chinese`: the user's language.
    AppAboutController(const InfoPlist& info, bool chinese);

    const std::shared_ptr<ui::Label>& heading() const { return heading_; }
    const std::shared_ptr<ui::Label>& nameLabel() const { return nameLabel_; }
    const std::shared_ptr<ui::Label>& versionLabel() const { return versionLabel_; }
    const std::shared_ptr<ui::Button>& closeButton() const { return close_; }
    const std::shared_ptr<ui::View>& card() const { return card_; }

    void closeCard();

    void loadView() override;
    void viewDidLayoutSubviews() override;

private:
    std::shared_ptr<ui::View> card_;
    std::shared_ptr<ui::Label> heading_;
    std::shared_ptr<ui::Label> nameLabel_;
    std::shared_ptr<ui::Label> versionLabel_;
    std::shared_ptr<ui::Button> close_;
};

}  // namespace slate
