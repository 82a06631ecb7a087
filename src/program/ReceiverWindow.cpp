#include "ReceiverWindow.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "HeadlessReceiverDelegate.h"
#include "ProgramAudio.h"
#include "app/Launch.h"
#include "app/NoProductAccount.h"
#include "app/ProductAccountDevices.h"
#include "app/ProductAccountStartup.h"
#include "app/VideoReceiverPort.h"
#include "hosts/ui/PairingScannerViewController.h"
#include "platform/ui/ApplicationFollower.h"
#include "platform/ui/PresentationController.h"
#include "platform/video/SdlVideoSink.h"
#include "platform/video/TeeFrameSink.h"
#include "screen/ReceiverViewController.h"
#include "screen/ScreenAssets.h"
#include "screen/VideoContainerView.h"

namespace slate::program {

namespace {

constexpr int kWindowWidth = 1024;  // points
constexpr int kWindowHeight = 768;

// The window sink's current picture, drawn where the screen's video surface
// lies.
class SinkUnderlay final : public ui::VideoUnderlay {
public:
    explicit SinkUnderlay(std::shared_ptr<SdlVideoSink> sink) : sink_(std::move(sink)) {}
    bool drawVideo(SDL_Renderer*, const SDL_Rect& destination) override {
        // A failed upload or draw leaves the last picture (or black); the
        // next picture tries again.
        (void)sink_->drawInto(destination);
        return sink_->hasPicture();
    }
    bool drawVideoUnder(SDL_Renderer*, const SDL_Rect& destination, const BandOverlay& overlay,
                        bool& overlaid) override {
        (void)sink_->drawInto(destination, overlay, overlaid);
        return sink_->hasPicture();
    }
    // A picture delivered while the video view was covered is still waiting
    // (the sink asks for no refresh until one takes it).
    bool hasPicture() const override { return sink_->hasPicture() || sink_->pictureWaiting(); }

private:
    const std::shared_ptr<SdlVideoSink> sink_;
};


// The video view in `views` (and below) that feeds `layer`; null when none.
const VideoContainerView* videoViewOf(const std::vector<std::shared_ptr<ui::View>>& views, const DisplayLayer* layer) {
    for (const auto& view : views) {
        if (const auto* video = dynamic_cast<const VideoContainerView*>(view.get());
            video && video->displayLayer().get() == layer)
            return video;
        if (const auto* found = videoViewOf(view->subviews(), layer)) return found;
    }
    return nullptr;
}

// Whether the window shows the picture `layer` draws: its video view is
// shown and no full-screen presentation covers the screen that holds it
// (such a presentation takes the covered screens out of the window).
bool pictureShown(const ui::Window& window, const DisplayLayer* layer) {
    const VideoContainerView* view = nullptr;
    for (const auto& controller : window.presentationStack()) {
        if (!controller->isViewLoaded()) continue;
        if (view) {
            if (controller->modalPresentationStyle == ui::ModalPresentationStyle::fullScreen) return false;
            continue;
        }
        std::shared_ptr<ui::View> root = controller->view();
        if (const auto& presentation = controller->presentationController();
            presentation && presentation->containerView())
            root = presentation->containerView();
        view = videoViewOf({root}, layer);
    }
    return view && view->isShown();
}

}  // namespace

std::unique_ptr<ReceiverWindow> ReceiverWindow::open(std::shared_ptr<MainQueue> main, bool mouseAsFinger) {
    std::unique_ptr<ReceiverWindow> window(new ReceiverWindow(std::move(main)));
    ui::SdlWindowOptions options{"Slate Receiver", kWindowWidth, kWindowHeight};
    options.mouseAsFinger = mouseAsFinger;
    auto opened = ui::SdlWindowBackend::open(window->runtime_, window->window_, options);
    if (!opened) return nullptr;
    window->backend_ = std::move(*opened);
    return window;
}

ReceiverWindow::~ReceiverWindow() {
    if (backend_) backend_->stop();
    window_.setRootViewController(nullptr);
    backend_.reset();
}

int ReceiverWindow::run(ReceiverWindowSetup setup) {
    registerScreenAssets(runtime_.images(), window_.scale());

    // Pictures arrive on the video queue; the window draws the newest one at
    // its next tick.
    auto windowSink = std::make_shared<SdlVideoSink>(
        backend_->renderer(), [backend = backend_.get()] { backend->requestRender(); }, setup.timing);
    backend_->setVideoUnderlay(std::make_shared<SinkUnderlay>(windowSink));
    std::shared_ptr<FrameSink> sink = windowSink;
    if (setup.recorder) sink = std::make_shared<TeeFrameSink>(windowSink, setup.recorder);

    // The console hears what the screen hears, as the headless program
    // prints it.
    app::VideoReceiverPort::Options portOptions;
    portOptions.listenPort = setup.port;
    auto echo = std::make_shared<HeadlessReceiverDelegate>();
    if (setup.audio) {
        // The screen's media panel decides what the audio does; the program
        // passes the host's packets to the controller and its microphone
        // packets and telemetry to the host.
        portOptions.extendCallbacks = [audio = setup.audio](VideoReceiver& receiver,
                                                            VideoReceiverCallbacks& callbacks) {
            audio->wire(receiver.weak_from_this(), callbacks, ProgramAudio::Chooser::screen);
        };
    }
    portOptions.echo = echo;
    portOptions.afterFirstVideoSample = [] { HeadlessReceiverDelegate::print("video: first frame shown"); };
    portOptions.afterListenerFailure = [](const std::string& text) {
        HeadlessReceiverDelegate::print("listener failure: " + text);
    };
    if (setup.printConnectionHUD) {
        portOptions.afterConnectionHUD = [](const std::optional<std::string>& caption) {
            HeadlessReceiverDelegate::print("hud: " + caption.value_or("-"));
        };
    }
    // The product account, when a service is set: its state is kept in the
    // secret store beside the LAN pairings.
    auto languages = app::PreferredLanguages::from(setup.lang, std::getenv("LANG"));
    std::shared_ptr<app::StartupAccount> account = std::make_shared<app::NoProductAccount>();
    std::shared_ptr<app::ProductAccountStartup> productAccount;
    if (setup.accountServiceURL) {
        auto base = account::ProductAccountClient::baseURLFrom(*setup.accountServiceURL);
        if (base && setup.receiver.secrets) {
            auto store = std::make_unique<account::KeychainProductAccountStore>(
                account::KeychainProductAccountStore::Operations::over(setup.receiver.secrets));
            auto client = account::ProductAccountClient::create(
                *base, std::make_unique<account::CurlProductAccountTransport>(main_, setup.accountCA),
                std::move(store));
            productAccount =
                std::make_shared<app::ProductAccountStartup>(std::move(client), runtime_, languages);
            account = productAccount;
        } else {
            std::fprintf(stderr, "receiver: the account service URL is not an https URL; no account\n");
        }
    }
    // The tool bar's account tile opens the account screen in every build;
    // without a service it is bound to a client that keeps nothing and
    // answers every request by naming the missing setting.
    auto accountScreens = productAccount
                              ? productAccount
                              : std::make_shared<app::ProductAccountStartup>(
                                    account::ProductAccountClient::unconfigured(), runtime_, languages);

    // The receiver screen may be made at launch or only once the first-start
    // guide is answered; the computer is chosen right after its receiver
    // started. The screen takes the receiver through the application's life
    // cycle.
    const auto lifecycle = setup.lifecycle ? setup.lifecycle : ApplicationLifecycle::create(main_);
    std::shared_ptr<app::VideoReceiverPort> port;
    int status = 0;
    const auto makeReceiver = [&, services = setup.receiver](std::shared_ptr<DisplayLayer> layer) {
        auto receiverServices = services;
        // The first-frame report counts a picture only while the screen
        // really shows the view it is drawn in; the view is looked up at each
        // poll, as screens come and go.
        receiverServices.videoViewShown = [this, layer = std::weak_ptr<DisplayLayer>(layer)] {
            const auto watched = layer.lock();
            return watched && pictureShown(window_, watched.get());
        };
        receiverServices.displayLayer = std::move(layer);
        // A session committed to the relay is metered with the signed-in
        // account's grant, where the switches turn metering on.
        if (productAccount) {
            receiverServices.metering = RelayMeteringSettings::from(receiverServices.remoteInfo);
            receiverServices.metering.account = productAccount->client();
            receiverServices.metering.accountQueue = main_;
            receiverServices.metering.extraCaFile = receiverServices.relayCaFile;
        }
        port = app::VideoReceiverPort::create(VideoReceiver::create(std::move(receiverServices)), main_,
                                              portOptions);
        if (setup.choose) {
            // After the screen's first appearance, which starts the receiver.
            main_->async([&, receiver = std::weak_ptr<VideoReceiver>(port->receiver())] {
                auto chosen = receiver.lock();
                if (chosen && !setup.choose(*chosen)) {
                    status = 1;
                    main_->quit();
                }
            });
        }
        return std::static_pointer_cast<ReceiverPort>(port);
    };

    // The window's focus and minimising move the receiver's life cycle too.
    std::vector<ui::Application::Subscription> lifecycleSubscriptions;
    const std::pair<ui::ApplicationEvent, ApplicationLifecycle::State> follows[] = {
        {ui::ApplicationEvent::willResignActive, ApplicationLifecycle::State::inactive},
        {ui::ApplicationEvent::didEnterBackground, ApplicationLifecycle::State::background},
        {ui::ApplicationEvent::willEnterForeground, ApplicationLifecycle::State::inactive},
        {ui::ApplicationEvent::didBecomeActive, ApplicationLifecycle::State::active},
    };
    for (const auto& [event, state] : follows) {
        lifecycleSubscriptions.push_back(runtime_.application().observe(
            event, [lifecycle, state] { lifecycle->transition(state); }));
    }
    // And the other way: the signals move the system's life cycle, which the
    // screens hear through the application model. Each side moves only when
    // not already there, so the two never loop.
    auto follower = std::make_shared<ui::ApplicationFollower>(runtime_.application());
    lifecycle->addObserver(follower);
    // The help menu's pages open with the desktop's opener.
    auto pageOpener = std::make_shared<CommandPageOpener>(setup.pageOpener);

    auto delegate = app::launch({
        runtime_.application(),
        window_,
        setup.receiver.defaults,
        account,
        app::ReceiverScreenFactory::fromFunction([&]() -> std::shared_ptr<ui::ViewController> {
            // Weak: the account ends with the window, before the screen.
            std::function<std::shared_ptr<ui::ViewController>()> makeAccountScreen =
                [weak = std::weak_ptr(accountScreens)]() -> std::shared_ptr<ui::ViewController> {
                auto account = weak.lock();
                return account ? account->makeSessionAccountScreen() : nullptr;
            };
            std::shared_ptr<ProductAccountDeviceSource> accountDevices;
            if (productAccount)
                accountDevices = std::make_shared<app::ProductAccountDevices>(productAccount->client());
            ReceiverScreenServices services{runtime_,       setup.receiver.defaults,     sink, makeReceiver, setup.info,
                                            languages.tags, std::move(makeAccountScreen)};
            services.lifecycle = lifecycle;
            services.pageOpener = pageOpener;
            services.signingProfile = setup.signingProfile;
            services.accountDevices = std::move(accountDevices);
            services.cameraBackend = setup.camera;
            services.media = setup.audio ? setup.audio->controller() : nullptr;
            services.speakerTrace = setup.audio ? setup.audio->speakerTrace() : nullptr;
            services.makePairingScanner =
                [&runtime = runtime_, clock = setup.receiver.clock, secrets = setup.receiver.secrets,
                 device = setup.scannerCameraDevice, frame = setup.scanFrame](
                    PairingScannerScreen::Hooks hooks) -> std::shared_ptr<PairingScannerScreen> {
                std::shared_ptr<camera::CameraCapture> camera;
                if (frame) {
                    // Each scanner opened sees the picture once, as a camera
                    // held over the code would.
                    auto synthetic = std::make_shared<camera::SyntheticCamera>();
                    synthetic->feed(*frame);
                    camera = std::move(synthetic);
                } else {
                    camera = camera::makeV4L2Camera(device);
                }
                return PairingScannerViewController::create({runtime, clock, std::move(camera), secrets},
                                                            std::move(hooks));
            };
            return ReceiverViewController::create(std::move(services));
        }),
        setup.analytics,
        languages,
    });
    if (setup.showAccount) {
        // As the tool bar's account tile opens it: over whatever the window
        // shows, full screen.
        main_->async([&] {
            auto stack = window_.presentationStack();
            if (!stack.empty()) stack.back()->present(accountScreens->makeSessionAccountScreen(), false);
        });
    }

    if (status == 0) {
        backend_->onQuit = [main = main_.get()] { main->quit(); };
        // The backend calls a copy of the callback, so the flag lives outside it.
        backend_->onFramePresented = [windowSink,
                                      printed = std::make_shared<bool>(false)](const ui::RenderReport&) {
            windowSink->notePresented();
            if (!*printed) HeadlessReceiverDelegate::print("window: first frame presented");
            *printed = true;
        };
        backend_->start();
        main_->run();
        if (setup.stopped) setup.stopped();
    }

    // Stopping the receiver first ends the pictures, so the screenshot
    // holds the last one shown, under the views as they are now: composed
    // once more, before the receiver's farewell notifications (still
    // queued) change them.
    if (port) port->receiver()->shutdown();
    if (setup.screenshot) {
        backend_->renderNow();
        if (auto shot = backend_->screenshot(*setup.screenshot); shot) {
            std::printf("screenshot: %s\n", setup.screenshot->c_str());
        } else {
            std::fprintf(stderr, "receiver: the screenshot could not be written to %s\n",
                         setup.screenshot->c_str());
            if (status == 0) status = 1;
        }
    }
    // No more ticks: a window that keeps drawing (an animation under a large
    // panel) could otherwise keep the drain below from ever finishing.
    backend_->stop();
    main_->drain();

    // Teardown in reverse: the screen (and with it the receiver and the
    // display layer) before the window sink, the sink's texture before the
    // window's renderer.
    backend_->stop();
    backend_->onQuit = nullptr;
    window_.setRootViewController(nullptr);
    delegate.reset();
    productAccount.reset();
    accountScreens.reset();
    account.reset();
    lifecycleSubscriptions.clear();
    follower.reset();
    port.reset();
    main_->drain();
    backend_->setVideoUnderlay(nullptr);
    sink.reset();
    windowSink.reset();
    return status;
}

}  // namespace slate::program
