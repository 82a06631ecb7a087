/*
 * Shows a modal controller turned with the workspace. The transition hands each presentation a
 * fresh presentation controller and a fade animator. The presentation builds surface, plane and
 * backdrop once and adds the presented view in `presentationTransitionWillBegin`. `layoutContent`
 * runs again on each container layout, reading the transform anew each time and placing the
 * presented view through `contentFrame`.
 */
#include "screen/ReceiverRotatedTransition.h"

#include <algorithm>

namespace slate {

namespace {

constexpr double kDefaultWidth = 490;
constexpr double kDefaultHeight = 600;
// Both the minimum distance from a plane edge and half the 24 points taken from the plane's size
// for the card's largest size.
constexpr double kEdge = 12;
constexpr double kSourceGap = 8;

}  // namespace

ReceiverRotatedPresentation::ReceiverRotatedPresentation(
    const std::shared_ptr<ui::ViewController>& presented,
    const std::shared_ptr<ui::ViewController>& presenting, std::function<ui::AffineTransform()> transform,
    std::weak_ptr<ui::View> sourceView, ui::ModalPresentationStyle originalStyle)
    : PresentationController(presented, presenting),
      surface(std::make_shared<ui::View>()),
      plane(std::make_shared<ui::View>()),
      backdrop(std::make_shared<ui::Button>()),
      transform_(std::move(transform)),
      sourceView_(std::move(sourceView)),
      originalStyle_(originalStyle) {
    // An overFullScreen controller keeps what lies beneath visible; every other style is dimmed
    // with black at 0.35.
    backdrop->setBackgroundColor(originalStyle_ == ui::ModalPresentationStyle::overFullScreen
                                     ? ui::Color::clear()
                                     : ui::Color::white(0, 0.35));
    if (originalStyle_ == ui::ModalPresentationStyle::popover) {
        // A touch beside a popover closes it.
        backdrop->addAction(ui::ControlEvent::touchUpInside, [weak = std::weak_ptr(presented)] {
            if (auto controller = weak.lock()) controller->dismiss(true);
        });
    }
    // The backdrop goes on the plane first, so the presented view added later lies above it.
    plane->addSubview(backdrop);
    surface->addSubview(plane);
}

ui::Rect ReceiverRotatedPresentation::contentFrame(ui::ModalPresentationStyle originalStyle,
                                                   ui::Size preferred, ui::Size plane,
                                                   std::optional<ui::Rect> source) {
    const double e = plane.width;
    const double f = plane.height;
    if (originalStyle != ui::ModalPresentationStyle::popover &&
        originalStyle != ui::ModalPresentationStyle::formSheet) {
        return {0, 0, e, f};
    }
    // A non-positive preferred side takes the default; the card never exceeds the plane less 24,
    // and never drops below 1 point. For a 1024 × 768 plane with no preference: 490 × 600 at (267,
    // 84).
    const double w =
        std::max(std::min(preferred.width > 0 ? preferred.width : kDefaultWidth, e - 2 * kEdge), 1.0);
    const double h =
        std::max(std::min(preferred.height > 0 ? preferred.height : kDefaultHeight, f - 2 * kEdge), 1.0);
    double x = (e - w) / 2;
    double y = (f - h) / 2;
    if (originalStyle == ui::ModalPresentationStyle::popover && source) {
        // Open to the side of the source that has more room.
        x = source->midX() < e / 2 ? source->maxX() + kSourceGap : source->minX() - w - kSourceGap;
        y = source->midY() - h / 2;
    }
    // The max comes last, so on a plane too small for the card the left and top 12-point margins
    // win.
    x = std::max(std::min(x, e - w - kEdge), kEdge);
    y = std::max(std::min(y, f - h - kEdge), kEdge);
    return {x, y, w, h};
}

ui::Rect ReceiverRotatedPresentation::frameOfPresentedViewInContainerView() const {
    // Matches `presentedView`, the surface, which fills the container; a zero rectangle before
    // there is a container.
    return containerView() ? containerView()->bounds() : ui::Rect{};
}

void ReceiverRotatedPresentation::presentationTransitionWillBegin() {
    if (auto presented = presentedViewController()) plane->addSubview(presented->view());
    layoutContent();
}

void ReceiverRotatedPresentation::containerViewWillLayoutSubviews() {
    layoutContent();
}

void ReceiverRotatedPresentation::layoutContent() {
    const auto& container = containerView();
    if (!container) return;
    surface->setFrame(container->bounds());

    // A quarter turn has a zero `a` entry, so the plane's bounds swap width and height and then
    // fill the surface once turned: a 768 × 1024 surface gets a 1024 × 768 plane.
    const ui::AffineTransform t = transform_ ? transform_() : ui::AffineTransform::identity();
    const ui::Size size = surface->bounds().size();
    plane->setTransform(t);
    plane->setBoundsSize(t.a == 0 ? ui::Size{size.height, size.width} : size);
    plane->setCenter(surface->bounds().center());
    const ui::Rect area = plane->bounds();
    backdrop->setFrame(area);

    auto presented = presentedViewController();
    if (!presented) return;
    std::optional<ui::Rect> source;
    if (auto view = sourceView_.lock(); view && view->window()) {
        // The source's bounds in the plane's coordinates.
        const auto toPlane = plane->transformToWindow().inverted();
        // A plane transform with no inverse leaves no source, and the popover is centred.
        if (toPlane) source = toPlane->apply(view->rectToWindow(view->bounds()));
    }
    // Clears any transform on the presented view so the frame set next is placed on the plane as
    // it stands.
    presented->view()->setTransform(ui::AffineTransform::identity());
    presented->view()->setFrame(
        contentFrame(originalStyle_, presented->preferredContentSize(), area.size(), source));
}

void ReceiverRotatedPresentation::dismissFromBackdrop() {
    if (auto presented = presentedViewController()) presented->dismiss(true);
}

void ReceiverRotatedAnimator::animateTransition(ui::TransitionContext& context) {
    // Presenting animates the arriving view and dismissing the leaving one; without that view the
    // transition completes as failed.
    auto view = presenting_ ? context.toView() : context.fromView();
    if (!view) {
        context.completeTransition(false);
        return;
    }
    if (presenting_) {
        // An arriving view fills the container and starts transparent before it is added.
        view->setFrame(context.containerView()->bounds());
        view->setAlpha(0);
        context.containerView()->addSubview(view);
    }
    // The model completes at once; the renderer plays the fade from the
    // record. A leaving view is gone at once, so only arrivals show it.
    ui::Animation fade;
    fade.property = ui::AnimatedProperty::opacity;
    fade.from = presenting_ ? 0 : 1;
    fade.to = presenting_ ? 1 : 0;
    fade.duration = kDuration;
    fade.timing = ui::AnimationTiming::easeInEaseOut;
    if (presenting_) view->addAnimation("fade", fade);
    const bool cancelled = context.transitionWasCancelled();
    // A cancelled dismissal keeps the view in place.
    if (!presenting_ && !cancelled) view->removeFromSuperview();
    view->setAlpha(1);
    context.completeTransition(!cancelled);
}

std::shared_ptr<ui::PresentationController> ReceiverRotatedTransition::presentationController(
    const std::shared_ptr<ui::ViewController>& presented,
    const std::shared_ptr<ui::ViewController>& presenting, const std::shared_ptr<ui::ViewController>&) {
    // The delegate's current transform, source view and style are handed over by value, so later
    // changes to these fields reach only later presentations.
    return std::make_shared<ReceiverRotatedPresentation>(presented, presenting, transform, sourceView,
                                                         originalStyle);
}

std::shared_ptr<ui::AnimatedTransitioning> ReceiverRotatedTransition::animationControllerForPresented(
    const std::shared_ptr<ui::ViewController>&, const std::shared_ptr<ui::ViewController>&,
    const std::shared_ptr<ui::ViewController>&) {
    return std::make_shared<ReceiverRotatedAnimator>(true);
}

std::shared_ptr<ui::AnimatedTransitioning> ReceiverRotatedTransition::animationControllerForDismissed(
    const std::shared_ptr<ui::ViewController>&) {
    return std::make_shared<ReceiverRotatedAnimator>(false);
}

}  // namespace slate
