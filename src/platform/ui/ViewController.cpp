/*
 * Loads a controller's root view lazily and keeps the modal presentation chain. view() loads the
 * root view once; while loading_ is set, a nested call returns the view as it stands instead of
 * loading again. setView keeps the view's controller_ back-pointer on its current owner. present
 * links the two controllers (strong down, weak up) and attaches the presented one to the window or
 * to a custom presentation. dismiss unwinds the chain from the innermost controller outward.
 */
#include "platform/ui/ViewController.h"

#include "platform/Log.h"
#include "platform/ui/PresentationController.h"
#include "platform/ui/Window.h"

namespace slate::ui {

ViewController::~ViewController() {
    // The pointer is cleared only if it is still this controller, since the view may have been
    // given to another one.
    if (view_ && view_->controller_ == this) view_->controller_ = nullptr;
}

const std::shared_ptr<View>& ViewController::view() {
    if (!view_ && !loading_) {
        loading_ = true;
        loadView();
        // This keeps a loadView override that sets no view from leaving the root null.
        if (!view_) setView(std::make_shared<View>());
        loading_ = false;
        // This runs after loading_ is cleared, so view() called inside viewDidLoad returns the
        // loaded view.
        viewDidLoad();
    }
    return view_;
}

void ViewController::loadView() {
    setView(std::make_shared<View>());
}

void ViewController::setView(std::shared_ptr<View> view) {
    if (view_ && view_->controller_ == this) view_->controller_ = nullptr;
    view_ = std::move(view);
    if (view_) view_->controller_ = this;
}

void ViewController::appear(bool animated) {
    view();
    viewWillAppear(animated);
    // Layout runs between the will and did appear callbacks, so the presented view is laid out
    // when viewDidAppear runs.
    view_->layoutIfNeeded();
    viewDidAppear(animated);
}

void ViewController::disappear(bool animated) {
    viewWillDisappear(animated);
    viewDidDisappear(animated);
}

bool ViewController::present(std::shared_ptr<ViewController> controller, bool animated,
                             std::function<void()> completion) {
    Window* host = window();
    if (!controller || !host) {
        log::warning("UI", "present refused: the presenting view is not in a window");
        return false;
    }
    if (presented_) {
        log::warning("UI", "present refused: a controller is already presented");
        return false;
    }
    presented_ = controller;
    controller->presenting_ = weak_from_this();
    if (controller->modalPresentationStyle == ModalPresentationStyle::custom) {
        beginCustomPresentation(*controller, *host);
    } else {
        host->attachPresented(*controller);
    }
    controller->appear(animated);
    if (completion) completion();
    return true;
}

void ViewController::dismiss(bool animated, std::function<void()> completion) {
    if (!presented_) {
        // On a controller that presents nothing, the presenter dismisses it. With no presenter,
        // only the completion runs.
        if (auto presenter = presenting_.lock()) {
            presenter->dismiss(animated, std::move(completion));
        } else if (completion) {
            completion();
        }
        return;
    }
    // The innermost goes first, as it is the one on top.
    auto leaving = presented_;
    // Deeper controllers are dismissed first, without a completion.
    if (leaving->presented_) leaving->dismiss(animated);
    Window* host = window();
    leaving->disappear(animated);
    // A presentation controller means the presentation was custom; other styles were attached
    // directly to the window.
    if (leaving->presentation_) {
        endCustomPresentation(*leaving);
    } else if (host) {
        host->detachPresented(*leaving);
    }
    leaving->presenting_.reset();
    presented_.reset();
    if (completion) completion();
}

}  // namespace slate::ui
