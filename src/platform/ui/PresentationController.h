#pragma once
// Custom presentations: a controller presented with the custom style asks
// its transitioning delegate for a presentation controller (which owns the
// container view the presentation lives in, and may put its own views
// around the presented one) and for animators that bring the presented view
// in and take it out.
//
// The model runs transitions at once: an animator sets the final state,
// may leave an animation record for the renderer, and completes the
// transition before present() or dismiss() returns. Main queue only.

#include <functional>
#include <memory>
#include <optional>

#include "platform/ui/Geometry.h"
#include "platform/ui/View.h"

namespace slate::ui {

class ViewController;
enum class ModalPresentationStyle;

// Places the presented controller's view in the window for one
// presentation. The base class shows the presented view over the whole
// container.
class PresentationController {
public:
    PresentationController(const std::shared_ptr<ViewController>& presented,
                           const std::shared_ptr<ViewController>& presenting);
    virtual ~PresentationController() = default;
    PresentationController(const PresentationController&) = delete;
    PresentationController& operator=(const PresentationController&) = delete;

    std::shared_ptr<ViewController> presentedViewController() const { return presented_.lock(); }
    std::shared_ptr<ViewController> presentingViewController() const { return presenting_.lock(); }
    // The window-filling view the presentation lives in; null before the
    // presentation begins and after it ends.
    const std::shared_ptr<View>& containerView() const { return container_; }

    // The view that goes into the container: by default the presented
    // controller's own view.
    virtual std::shared_ptr<View> presentedView() const;
    // Where presentedView() goes in the container: by default all of it.
    virtual Rect frameOfPresentedViewInContainerView() const;
    // Whether the presenter's views leave the window while this is shown.
    virtual bool shouldRemovePresentersView() const { return false; }
    // The style to use in a compact size class instead; none keeps it.
    virtual std::optional<ModalPresentationStyle> adaptivePresentationStyle() const { return std::nullopt; }

    virtual void presentationTransitionWillBegin() {}
    virtual void presentationTransitionDidEnd(bool /*completed*/) {}
    virtual void dismissalTransitionWillBegin() {}
    virtual void dismissalTransitionDidEnd(bool /*completed*/) {}
    // The container is about to place its subviews (after a size change or
    // a request for layout).
    virtual void containerViewWillLayoutSubviews() {}

private:
    friend class ViewController;

    std::weak_ptr<ViewController> presented_;
    std::weak_ptr<ViewController> presenting_;
    std::shared_ptr<View> container_;
};

// What an animator works with during one transition.
class TransitionContext {
public:
    TransitionContext(std::shared_ptr<View> container, std::shared_ptr<View> from, std::shared_ptr<View> to)
        : container_(std::move(container)), from_(std::move(from)), to_(std::move(to)) {}

    const std::shared_ptr<View>& containerView() const { return container_; }
    // The view leaving (dismissal) or arriving (presentation); may be null.
    const std::shared_ptr<View>& fromView() const { return from_; }
    const std::shared_ptr<View>& toView() const { return to_; }
    // The model never cancels a transition.
    bool transitionWasCancelled() const { return false; }
    void completeTransition(bool finished) {
        completed_ = true;
        finished_ = finished;
    }
    bool isCompleted() const { return completed_; }
    bool isFinished() const { return finished_; }

private:
    std::shared_ptr<View> container_;
    std::shared_ptr<View> from_;
    std::shared_ptr<View> to_;
    bool completed_ = false;
    bool finished_ = false;
};

class AnimatedTransitioning {
public:
    virtual ~AnimatedTransitioning() = default;
    virtual double transitionDuration(const TransitionContext& context) const = 0;
    // Must call context.completeTransition() before it returns.
    virtual void animateTransition(TransitionContext& context) = 0;
};

class TransitioningDelegate {
public:
    virtual ~TransitioningDelegate() = default;
    virtual std::shared_ptr<PresentationController> presentationController(
        const std::shared_ptr<ViewController>& presented, const std::shared_ptr<ViewController>& presenting,
        const std::shared_ptr<ViewController>& source) = 0;
    virtual std::shared_ptr<AnimatedTransitioning> animationControllerForPresented(
        const std::shared_ptr<ViewController>& /*presented*/,
        const std::shared_ptr<ViewController>& /*presenting*/,
        const std::shared_ptr<ViewController>& /*source*/) {
        return nullptr;
    }
    virtual std::shared_ptr<AnimatedTransitioning> animationControllerForDismissed(
        const std::shared_ptr<ViewController>& /*dismissed*/) {
        return nullptr;
    }
};

// The window-filling view of a custom presentation: before placing its
// subviews it lets the presentation controller lay out.
class PresentationContainerView final : public View {
public:
    std::weak_ptr<PresentationController> owner;
    void layoutSubviews() override;
};

}  // namespace slate::ui
