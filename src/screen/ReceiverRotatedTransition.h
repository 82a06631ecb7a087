#pragma once
// Modal screens shown turned with the receiver's workspace while the user
// has pinned the screen direction. The screen's presentation step switches
// a rotatable controller to the custom style and makes the transition its
// transitioning delegate; the presentation then puts a window-filling
// surface into the container with a turned plane inside it, a dimming
// backdrop on the plane, and the controller's view on the plane: as a card
// for form sheets and popovers (a popover beside its source, both kept
// 12 points inside the plane), else over the whole plane. Presenting and
// dismissing fade over 0.18 s.
//
// Main queue only.

#include <functional>
#include <memory>
#include <optional>

#include "platform/ui/Button.h"
#include "platform/ui/PresentationController.h"
#include "platform/ui/ViewController.h"

namespace slate {

class ReceiverRotatedPresentation final : public ui::PresentationController {
public:
    ReceiverRotatedPresentation(const std::shared_ptr<ui::ViewController>& presented,
                                const std::shared_ptr<ui::ViewController>& presenting,
                                std::function<ui::AffineTransform()> transform,
                                std::weak_ptr<ui::View> sourceView, ui::ModalPresentationStyle originalStyle);

    // Where the presented view goes on a plane of `plane` size: a card of
    // the preferred size (490 × 600 when a side is not positive, at most the
    // plane less 24) for form sheets and popovers, a popover beside its
    // `source` rectangle (plane coordinates) when it has one, never closer
    // than 12 points to an edge; the whole plane for other styles.
    static ui::Rect contentFrame(ui::ModalPresentationStyle originalStyle, ui::Size preferred, ui::Size plane,
                                 std::optional<ui::Rect> source);

    std::shared_ptr<ui::View> presentedView() const override { return surface; }
    ui::Rect frameOfPresentedViewInContainerView() const override;
    bool shouldRemovePresentersView() const override { return false; }
    // Never adapted: a popover stays a popover in compact widths.
    std::optional<ui::ModalPresentationStyle> adaptivePresentationStyle() const override {
        return std::nullopt;
    }
    void presentationTransitionWillBegin() override;
    void containerViewWillLayoutSubviews() override;
    void layoutContent();
    void dismissFromBackdrop();

    const std::shared_ptr<ui::View> surface;
    const std::shared_ptr<ui::View> plane;
    const std::shared_ptr<ui::Button> backdrop;

private:
    std::function<ui::AffineTransform()> transform_;
    std::weak_ptr<ui::View> sourceView_;
    ui::ModalPresentationStyle originalStyle_;
};

class ReceiverRotatedAnimator final : public ui::AnimatedTransitioning {
public:
    static constexpr double kDuration = 0.18;
    explicit ReceiverRotatedAnimator(bool presenting) : presenting_(presenting) {}
    double transitionDuration(const ui::TransitionContext&) const override { return kDuration; }
    void animateTransition(ui::TransitionContext& context) override;

private:
    bool presenting_;
};

class ReceiverRotatedTransition final : public ui::TransitioningDelegate {
public:
    // The transform to use now; called on every layout of a presentation.
    std::function<ui::AffineTransform()> transform;
    // The view a popover points at, and the style the controller had before
    // it was switched to the custom one.
    std::weak_ptr<ui::View> sourceView;
    ui::ModalPresentationStyle originalStyle = ui::ModalPresentationStyle::fullScreen;

    std::shared_ptr<ui::PresentationController> presentationController(
        const std::shared_ptr<ui::ViewController>& presented,
        const std::shared_ptr<ui::ViewController>& presenting,
        const std::shared_ptr<ui::ViewController>& source) override;
    std::shared_ptr<ui::AnimatedTransitioning> animationControllerForPresented(
        const std::shared_ptr<ui::ViewController>& presented,
        const std::shared_ptr<ui::ViewController>& presenting,
        const std::shared_ptr<ui::ViewController>& source) override;
    std::shared_ptr<ui::AnimatedTransitioning> animationControllerForDismissed(
        const std::shared_ptr<ui::ViewController>& dismissed) override;
};

}  // namespace slate
