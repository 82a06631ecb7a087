#pragma once
// The pairing scanner on screen: the "扫一扫" title and a "取消" button in
// the navigation bar, the camera's picture filling the view behind a hint
// line, and the scanner's alerts. All code handling is the PairingScanner
// model's; this controller shows what it says and passes the user's answers
// back through choose().
//
// The receiver screen puts it in a navigation controller and presents that
// full screen; alerts are presented by that container, and the scanner's
// closing dismisses it. Main queue only, except cancel().

#include <memory>
#include <string>

#include "hosts/PairingScanner.h"
#include "hosts/ui/PairingScannerPreview.h"
#include "hosts/ui/PairingScannerScreen.h"
#include "platform/Clock.h"
#include "platform/SecretStore.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/Runtime.h"

namespace slate {

class PairingScannerViewController final : public PairingScannerScreen {
public:
    static constexpr double kHintInset = 20;
    static constexpr double kHintHeight = 70;

    struct Services {
        ui::Runtime& runtime;
        std::shared_ptr<const Clock> clock;             // wall time for the codes' validity
        std::shared_ptr<camera::CameraCapture> camera;  // the pictures scanned
        std::shared_ptr<SecretStore> secrets;           // where Windows sign-in keys go
    };

    static std::shared_ptr<PairingScannerViewController> create(Services services, Hooks hooks);
    // Made through create().
    PairingScannerViewController(Services services, Hooks hooks);
    ~PairingScannerViewController() override;

    void setRemotePairingAllowed(bool allowed) override;
    bool remoteFlow() const override;
    void setHint(const std::string& hint) override;
    void cancel() override;

    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidLayoutSubviews() override;

    const std::shared_ptr<PairingScanner>& scanner() const { return scanner_; }
    const std::shared_ptr<ui::Label>& hintLabel() const { return hint_; }
    const std::shared_ptr<ui::Label>& titleLabel() const { return title_; }
    const std::shared_ptr<ui::Button>& cancelButton() const { return cancelButton_; }
    const std::shared_ptr<ui::ImageView>& previewView() const { return preview_; }
    // The alert now shown for the scanner, if any.
    std::shared_ptr<ui::AlertController> shownAlert() const { return alert_.lock(); }

private:
    void makeScanner();
    void installBarItems();
    // The navigation controller this screen is the root of, when presented.
    std::shared_ptr<ui::ViewController> container() const;
    void presentAlert(const ScannerAlert& alert);
    void scannerClosed();
    void showPicture(ui::Image picture);

    Services services_;
    Hooks hooks_;
    std::shared_ptr<PairingScannerPreview> camera_;
    std::shared_ptr<PairingScanner> scanner_;
    std::shared_ptr<ui::Label> title_;
    std::shared_ptr<ui::Button> cancelButton_;
    std::shared_ptr<ui::Label> hint_;
    std::shared_ptr<ui::ImageView> preview_;
    std::weak_ptr<ui::AlertController> alert_;
    ui::Application::Subscription backgroundObserver_;
    bool barInstalled_ = false;
    bool closed_ = false;
};

}  // namespace slate
