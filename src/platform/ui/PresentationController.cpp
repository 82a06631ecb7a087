/*
 * Runs ViewController's custom presentations and gives PresentationController its defaults.
 * Presenting asks the transitioning delegate for a presentation controller, or else uses the base
 * one. It then loads the presented view, builds a window-sized container, and calls willBegin.
 * Next it either lets the delegate's animator run or inserts the view itself at
 * frameOfPresentedViewInContainerView, then calls didEnd and asks for layout. Dismissing mirrors
 * this and finally detaches the container and clears both links. The container reaches its
 * presentation only through a weak owner.
 */
#include "platform/ui/PresentationController.h"

#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace slate::ui {

// Both controllers are held weakly, so a presentation does not keep them alive.
PresentationController::PresentationController(const std::shared_ptr<ViewController>& presented,
                                               const std::shared_ptr<ViewController>& presenting)
    : presented_(presented), presenting_(presenting) {}

std::shared_ptr<View> PresentationController::presentedView() const {
    auto presented = presented_.lock();
    return presented ? presented->view() : nullptr;
}

Rect PresentationController::frameOfPresentedViewInContainerView() const {
    // An empty rectangle before the presentation begins and after it ends, when there is no
    // container.
    return container_ ? container_->bounds() : Rect{};
}

void PresentationContainerView::layoutSubviews() {
    // Once the presentation is gone, layout proceeds without the callback.
    if (auto presentation = owner.lock()) presentation->containerViewWillLayoutSubviews();
}

void ViewController::beginCustomPresentation(ViewController& controller, Window& host) {
    auto presented = controller.shared_from_this();
    auto self = shared_from_this();
    auto delegate = controller.transitioningDelegate.lock();
    std::shared_ptr<PresentationController> presentation;
    // The presenting controller is also passed as the source.
    if (delegate) presentation = delegate->presentationController(presented, self, self);
    if (!presentation) presentation = std::make_shared<PresentationController>(presented, self);
    controller.presentation_ = presentation;

    controller.view();  // loaded before the presentation places it
    auto container = std::make_shared<PresentationContainerView>();
    // Weak, because the presentation holds the container strongly. A strong link back would keep
    // both alive.
    container->owner = presentation;
    container->setFrame(host.bounds());
    container->setWindow(&host);
    // Set before presentationTransitionWillBegin, so an override can already add views to
    // containerView().
    presentation->container_ = container;

    presentation->presentationTransitionWillBegin();
    auto shown = presentation->presentedView();
    auto animator = delegate ? delegate->animationControllerForPresented(presented, self, self) : nullptr;
    bool finished = true;
    if (animator) {
        TransitionContext context(container, nullptr, shown);
        animator->animateTransition(context);
        // finished stays false unless the animator called completeTransition(true).
        finished = context.isFinished();
    } else if (shown) {
        container->addSubview(shown);
        // Without an animator the view goes in directly, at the frame the presentation chooses.
        shown->setFrame(presentation->frameOfPresentedViewInContainerView());
    }
    presentation->presentationTransitionDidEnd(finished);
    // Layout is only requested here, so containerViewWillLayoutSubviews runs on the next layout
    // pass rather than now.
    container->setNeedsLayout();
}

void ViewController::endCustomPresentation(ViewController& leaving) {
    // Requires that a custom presentation is in progress for leaving, since presentation_ is
    // dereferenced without a check.
    auto presentation = leaving.presentation_;
    auto container = presentation->container_;
    presentation->dismissalTransitionWillBegin();
    auto shown = presentation->presentedView();
    auto delegate = leaving.transitioningDelegate.lock();
    auto animator =
        delegate ? delegate->animationControllerForDismissed(leaving.shared_from_this()) : nullptr;
    bool finished = true;
    if (animator) {
        TransitionContext context(container, shown, nullptr);
        animator->animateTransition(context);
        finished = context.isFinished();
    } else if (shown) {
        shown->removeFromSuperview();
    }
    presentation->dismissalTransitionDidEnd(finished);
    // The controller's view leaves whatever the presentation put it in, so
    // a later presentation starts from a free view.
    if (leaving.isViewLoaded()) leaving.view()->removeFromSuperview();
    // Unhooking the container from the window and dropping both references ends the presentation.
    // containerView() then returns null.
    if (container) container->setWindow(nullptr);
    presentation->container_.reset();
    leaving.presentation_.reset();
}

}  // namespace slate::ui
