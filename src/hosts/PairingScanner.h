#pragma once
// The full-screen code scanner: reads QR codes from the camera, tells the
// four kinds of pairing code apart by prefix ("QLPAIR1." unified, "QLLAN1."
// LAN, "LF1." relay invitation, anything else tried as a Windows sign-in
// code), asks the user to confirm in an alert, then hands the code to the
// screen's callbacks (LAN and remote pairing) or stores the sign-in key
// itself, reports the outcome in an alert and closes.
//
// Headless model: the view is its title and hint line, alerts are records
// that a presenter shows and the user answers with choose(). Everything but
// the camera runs on the main queue; the camera's configuration, starting
// and stopping run on the scanner's own queue "quill.qr.camera", and frames
// are decoded there too. Deferred steps hold the scanner weakly and check
// `finished`/`closing` before they store anything or present an alert.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pairing/SecureLoginPairing.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/camera/CameraCapture.h"

namespace slate {

struct ScannerAction {
    enum class Style { normal, cancel };
    std::string title;
    Style style = Style::normal;
    std::function<void()> handler;
};

struct ScannerAlert {
    std::string title;
    std::string message;
    std::vector<ScannerAction> actions;
};

class PairingScanner : public std::enable_shared_from_this<PairingScanner> {
public:
    static constexpr std::string_view kQueueLabel = "quill.qr.camera";
    static constexpr std::string_view kTitle = "扫一扫";
    static constexpr std::string_view kHintRemote = "扫描电脑助手显示的局域网、远程连接或解锁配对二维码";
    static constexpr std::string_view kHintLocal = "扫描电脑助手显示的局域网或解锁配对二维码";
    static constexpr std::string_view kHintPaused = "相机已暂停，请取消后重新扫码。";
    static constexpr std::string_view kHintDenied = "相机未获授权，请在系统设置允许相机后重新扫码。";
    static constexpr std::string_view kHintUnknown = "无法识别此二维码，请扫描电脑助手显示的配对二维码。";
    static constexpr std::string_view kHintUnified = "统一配对码无效或已过期，请在电脑上重新生成。";
    static constexpr std::string_view kHintLAN = "局域网配对码无效或已过期，请在电脑上重新生成。";
    static constexpr std::string_view kHintLANStoreFailed = "无法保存配对，请重新扫码。";
    static constexpr std::string_view kHintRemoteNotAllowed =
        "此 iPad 尚未启用远程测试。请先与已登录指定测试账户的电脑在局域网连接一次。";
    static constexpr std::string_view kHintRemoteInvalid = "远程连接码无效，请重新扫描电脑助手显示的二维码。";

    struct Services {
        std::shared_ptr<DispatchQueue> mainQueue;
        std::shared_ptr<const Clock> clock;  // wall time for the codes' validity windows
        std::shared_ptr<camera::CameraCapture> camera;
        std::shared_ptr<SecureLoginPairing> secureLogin;
        // Shows an alert the scanner presents (main queue); the user answers
        // through choose().
        std::function<void(const ScannerAlert&)> presentAlert;
        // The hint line changed (main queue).
        std::function<void(const std::string&)> hintChanged;
        // The scanner has closed (main queue).
        std::function<void()> closed;
        // Opens the system's settings where the user allows the camera
        // (main queue); empty: the button only closes the alert.
        std::function<void()> openSettings;
    };

    static std::shared_ptr<PairingScanner> create(Services services);
    ~PairingScanner();

    // Set by the screen before the scanner appears (main queue). Each
    // callback stores a code and tells whether that worked.
    std::function<bool(const std::string& code)> onLANPairing;
    std::function<bool(const std::string& code)> onRemotePairing;
    void setRemotePairingAllowed(bool allowed);
    bool remoteFlow() const { return remoteFlow_; }

    // The view: loaded (title, hint), then its first appearance starts the
    // camera.
    void viewDidLoad();
    void viewDidAppear();

    // Codes the camera saw in one frame, first one looked at (main queue).
    void metadataOutput(const std::vector<std::string>& texts);
    // The camera session stopped by itself (main queue).
    void interrupted();
    // Closes the scanner; from any thread.
    void cancel();
    // The application went to the background: the scanner closes.
    void applicationDidEnterBackground() { cancel(); }

    // The user picks an action of the presented alert by its title; false
    // when no alert is up or it has no such action.
    bool choose(std::string_view title);

    const std::string& title() const { return title_; }
    const std::string& hint() const { return hint_; }
    const std::optional<ScannerAlert>& presentedAlert() const { return alert_; }
    bool finished() const { return finished_; }
    bool closing() const { return closing_; }
    bool isClosed() const { return closed_; }

private:
    explicit PairingScanner(Services services);

    void start();
    void failure();
    void denied();
    void stop();
    void resume();
    void accept(const std::string& text);
    void acceptUnified(const std::string& text);
    void acceptLAN(const std::string& text);
    void acceptRemote(const std::string& text);
    void confirmSecureLogin(const std::string& text, const std::string& host);
    void addUnified(const std::string& lan, const std::optional<std::string>& secureLogin, bool withSignIn);
    void showUnifiedResult(std::string title, std::string message);
    void present(ScannerAlert alert);
    void setHint(std::string_view text);
    // Runs `action` once on the main queue after the presented alert has
    // gone (dismissing it first when it is still up).
    void afterModalDismissed(std::function<void()> action);
    // Wraps a handler so it runs only while the scanner exists.
    std::function<void()> weakly(std::function<void(PairingScanner&)> work);

    const Services services_;
    const std::shared_ptr<ThreadQueue> queue_;  // the camera's configuration and frames
    bool remotePairingAllowed_ = false;
    bool remoteFlow_ = false;
    bool finished_ = false;
    bool closing_ = false;
    bool closed_ = false;
    bool permissionChecked_ = false;
    bool cameraRunning_ = false;  // camera queue only
    std::string title_;
    std::string hint_;
    std::optional<ScannerAlert> alert_;
};

}  // namespace slate
