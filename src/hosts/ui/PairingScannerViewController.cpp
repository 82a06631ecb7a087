/*
 * Builds the scanner screen and wires it to the PairingScanner model. Every callback the model
 * gets holds the screen only weakly, so the model and the preview never keep it alive. The view
 * shows the preview's pictures full screen under a hint label. The title and cancel button go into
 * the navigation controller that has this screen as its root, found through the window's
 * presentation stack. The model's alerts are presented by that container, and each chosen action's
 * title goes back through choose. Closing, whether the model asks for it or the screen disappears,
 * sets closed_, drops the picture handler and cancels the scanner.
 */
#include "hosts/ui/PairingScannerViewController.h"

#include <algorithm>

#include "platform/ui/NavigationController.h"
#include "platform/ui/Window.h"

namespace slate {

namespace {

constexpr double kScannerBarButtonWidth = 56;

}  // namespace

std::shared_ptr<PairingScannerViewController> PairingScannerViewController::create(Services services,
                                                                                   Hooks hooks) {
    // makeScanner runs here, after the screen is owned by a shared_ptr, because it takes
    // weakSelf(this) for its callbacks.
    auto screen = std::make_shared<PairingScannerViewController>(std::move(services), std::move(hooks));
    screen->makeScanner();
    return screen;
}

PairingScannerViewController::PairingScannerViewController(Services services, Hooks hooks)
    : services_(std::move(services)), hooks_(std::move(hooks)) {
    title_ = std::make_shared<ui::Label>();
    title_->setFont(ui::Font::system(17, ui::FontWeight::semibold));
    title_->setTextColor(ui::Color::white(1));
    title_->setTextAlignment(ui::TextAlignment::center);
    cancelButton_ = std::make_shared<ui::Button>();
    cancelButton_->setTitle("取消");
    cancelButton_->setTitleColor(ui::Color::white(1));
    // The button is sized to the bar: 56 points wide and as tall as the navigation bar.
    cancelButton_->setFrame({0, 0, kScannerBarButtonWidth, ui::NavigationController::kBarHeight});
}

PairingScannerViewController::~PairingScannerViewController() {
    // With the handler cleared, a hand-over still queued on the main queue finds none and delivers
    // nothing.
    if (camera_) camera_->setPictureHandler(nullptr);
}

void PairingScannerViewController::makeScanner() {
    std::weak_ptr<PairingScannerViewController> weak = weakSelf(this);
    // The preview wraps the injected camera and is what the model scans, so each frame reaches
    // both the decoding and the picture.
    camera_ = std::make_shared<PairingScannerPreview>(services_.camera, services_.runtime.mainQueue());
    camera_->setPictureHandler([weak](ui::Image picture) {
        if (auto self = weak.lock()) self->showPicture(std::move(picture));
    });

    PairingScanner::Services services;
    services.mainQueue = services_.runtime.mainQueue();
    services.clock = services_.clock;
    services.camera = camera_;
    services.secureLogin = std::make_shared<SecureLoginPairing>(services_.secrets);
    services.presentAlert = [weak](const ScannerAlert& alert) {
        if (auto self = weak.lock()) self->presentAlert(alert);
    };
    services.hintChanged = [weak](const std::string& text) {
        if (auto self = weak.lock()) self->setHint(text);
    };
    services.closed = [weak] {
        if (auto self = weak.lock()) self->scannerClosed();
    };
    scanner_ = PairingScanner::create(std::move(services));

    // The screen's hooks answer with the receiver's error; the scanner only
    // needs to know whether the code was stored.
    const auto stored = [](std::function<RemoteHostsStatus(const std::string&)> hook) {
        // Each hook is reduced to a bool that is true only when the hook exists and its status
        // holds a value; the receiver's error detail is dropped here.
        return [hook = std::move(hook)](const std::string& code) { return hook && hook(code).has_value(); };
    };
    // A hook that is absent leaves the scanner's own handler as it was.
    if (hooks_.onLANPairing) scanner_->onLANPairing = stored(hooks_.onLANPairing);
    if (hooks_.onRemotePairing) scanner_->onRemotePairing = stored(hooks_.onRemotePairing);
    scanner_->setRemotePairingAllowed(hooks_.remotePairingAllowed);
}

void PairingScannerViewController::setRemotePairingAllowed(bool allowed) {
    scanner_->setRemotePairingAllowed(allowed);
}

bool PairingScannerViewController::remoteFlow() const {
    return scanner_->remoteFlow();
}

void PairingScannerViewController::setHint(const std::string& hint) {
    // Before viewDidLoad there is no label, so a hint sent earlier is not kept.
    if (hint_) hint_->setText(hint);
}

void PairingScannerViewController::cancel() {
    // The scanner moves itself to the main queue when called off it.
    scanner_->cancel();
}

void PairingScannerViewController::viewDidLoad() {
    view()->setBackgroundColor(ui::Color::black());
    // The camera's picture lies beneath everything else; black until the
    // first picture arrives.
    preview_ = std::make_shared<ui::ImageView>();
    preview_->setContentMode(ui::ContentMode::aspectFill);
    preview_->setBackgroundColor(ui::Color::black());
    view()->addSubview(preview_);

    hint_ = std::make_shared<ui::Label>();
    hint_->setTextColor(ui::Color::white(1));
    hint_->setTextAlignment(ui::TextAlignment::center);
    hint_->setNumberOfLines(0);
    view()->addSubview(hint_);

    std::weak_ptr<PairingScannerViewController> weak = weakSelf(this);
    cancelButton_->addAction(ui::ControlEvent::touchUpInside, [weak] {
        if (auto self = weak.lock()) self->cancel();
    });
    backgroundObserver_ =
        services_.runtime.application().observe(ui::ApplicationEvent::didEnterBackground, [weak] {
            if (auto self = weak.lock()) self->scanner_->applicationDidEnterBackground();
        });
    scanner_->viewDidLoad();
    // The title is read from the model only after its own viewDidLoad has run.
    title_->setText(scanner_->title());
}

void PairingScannerViewController::viewDidLayoutSubviews() {
    // This is called from both layout and viewDidAppear because the container may only be found
    // once the screen is in a window; barInstalled_ limits the install to one.
    installBarItems();
    const ui::Rect area = view()->bounds();
    preview_->setFrame(area);
    // The hint sits below the safe-area top with a 20-point inset on each side. Its width is
    // floored at 1, so a 30-wide view gives max(30 − 40, 1) = 1.
    hint_->setFrame({kHintInset, view()->safeAreaInsets().top + kHintInset,
                     std::max(area.width - 2 * kHintInset, 1.0), kHintHeight});
}

void PairingScannerViewController::viewDidAppear(bool animated) {
    ui::ViewController::viewDidAppear(animated);
    installBarItems();
    scanner_->viewDidAppear();
}

void PairingScannerViewController::viewWillDisappear(bool animated) {
    ui::ViewController::viewWillDisappear(animated);
    // The screen goes away only by being dismissed, by the scanner's closing
    // or from outside: either way the camera stops and the scanner's late
    // steps do nothing. The dismissal under way is the only one.
    closed_ = true;
    if (camera_) camera_->setPictureHandler(nullptr);
    scanner_->cancel();
}

void PairingScannerViewController::installBarItems() {
    if (barInstalled_) return;
    auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(container());
    // The flag is still false here, so a later layout or appearance tries again.
    if (!navigation) return;
    barInstalled_ = true;
    navigation->setBarItems(title_, {cancelButton_}, {});
}

std::shared_ptr<ui::ViewController> PairingScannerViewController::container() const {
    auto* shown = window();
    if (!shown) return nullptr;
    // Only a navigation controller whose root is this very screen counts as the container.
    for (const auto& controller : shown->presentationStack()) {
        auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(controller);
        if (navigation && navigation->rootViewController().get() == this) return navigation;
    }
    return nullptr;
}

void PairingScannerViewController::presentAlert(const ScannerAlert& alert) {
    auto presenter = container();
    // Shown without a container, the screen presents its alerts itself.
    if (!presenter) presenter = std::static_pointer_cast<ui::ViewController>(shared_from_this());
    // An alert still up from an earlier step goes first.
    if (presenter->presentedViewController()) presenter->dismiss(false);
    auto controller = ui::AlertController::create(alert.title, alert.message);
    // The model is captured weakly so the alert's buttons do not keep it alive after the screen is
    // gone.
    std::weak_ptr<PairingScanner> scanner = scanner_;
    for (const auto& action : alert.actions) {
        const auto style = action.style == ScannerAction::Style::cancel ? ui::AlertActionStyle::cancel
                                                                        : ui::AlertActionStyle::normal;
        controller->addAction({action.title, style, [scanner, title = action.title] {
                                   if (auto model = scanner.lock()) model->choose(title);
                               }});
    }
    // alert_ is set only when presentation succeeds, so shownAlert stays empty if it was refused.
    if (presenter->present(controller, true)) alert_ = controller;
}

void PairingScannerViewController::scannerClosed() {
    // closed_ makes closing happen once, whether the scanner or viewWillDisappear gets here first.
    if (closed_) return;
    closed_ = true;
    if (camera_) camera_->setPictureHandler(nullptr);
    // The container's presenter takes the whole chain down, alerts included;
    // a scanner presented on its own dismisses itself.
    if (auto navigation = container()) {
        if (auto presenter = navigation->presentingViewController()) return presenter->dismiss(true);
    }
    if (auto presenter = presentingViewController()) return presenter->dismiss(true);
    // This is the last resort: nothing presents the screen, but it is still in a window.
    if (window()) dismiss(true);
}

void PairingScannerViewController::showPicture(ui::Image picture) {
    // Pictures that arrive after closing, or before the view has loaded, are dropped.
    if (closed_ || !preview_) return;
    preview_->setImage(std::move(picture));
}

}  // namespace slate
