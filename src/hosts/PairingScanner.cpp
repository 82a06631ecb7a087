/*
 * Runs the QR pairing screen. The camera is started and stopped as tasks on the scanner's own
 * ThreadQueue, frames are decoded on the camera's thread, and the found texts go to the main
 * queue. There each text is routed by prefix to one of four flows: unified code, LAN code, relay
 * invitation or Windows sign-in code. A flow sets finished_ so later frames are ignored, stops the
 * camera and presents an alert; choose runs the chosen action, and follow-up alerts go through
 * afterModalDismissed. closing_ makes pending handlers do nothing, and closed_ lets the closed
 * callback fire once.
 */
#include "hosts/PairingScanner.h"

#include "hosts/UnifiedPairingEnvelope.h"
#include "pairing/RelayInvitation.h"
#include "platform/Log.h"
#include "platform/camera/CodeReader.h"
#include "receiver/LANPairingQR.h"

namespace slate {

namespace {

constexpr const char* kLogPairingScanner = "PairingScanner";
constexpr auto kCancel = ScannerAction::Style::cancel;

}  // namespace

// The scanner is built inside a shared_ptr so weak_from_this, used by weakly() and the camera
// callbacks, has an owner to lock.
std::shared_ptr<PairingScanner> PairingScanner::create(Services services) {
    return std::shared_ptr<PairingScanner>(new PairingScanner(std::move(services)));
}

PairingScanner::PairingScanner(Services services)
    : services_(std::move(services)), queue_(std::make_shared<ThreadQueue>(std::string(kQueueLabel))) {}

// Stops the camera on its own queue and waits, then stops the queue. The task captures the camera
// handle rather than this, because the scanner is being destroyed.
PairingScanner::~PairingScanner() {
    queue_->sync([camera = services_.camera] { camera->stop(); });
    queue_->stop();
}

// Wraps work so it runs only while the scanner is alive. Alert actions and deferred main-queue
// tasks built with it turn into no-ops once the scanner is released.
std::function<void()> PairingScanner::weakly(std::function<void(PairingScanner&)> work) {
    return [weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    };
}

// The hint is passed to hintChanged on every call, even when the text is unchanged.
void PairingScanner::setHint(std::string_view text) {
    hint_ = std::string(text);
    if (services_.hintChanged) services_.hintChanged(hint_);
}

void PairingScanner::setRemotePairingAllowed(bool allowed) {
    remotePairingAllowed_ = allowed;
}

// The hint depends on remotePairingAllowed_, so setRemotePairingAllowed must come before this call
// for the hint to match.
void PairingScanner::viewDidLoad() {
    title_ = std::string(kTitle);
    setHint(remotePairingAllowed_ ? kHintRemote : kHintLocal);
}

// This platform asks for no camera permission up front: the first
// appearance starts the camera, and a camera the user may not open is the
// refusal (start() then shows it).
void PairingScanner::viewDidAppear() {
    // The camera is tried once. resume checks permissionChecked_, so nothing starts the camera
    // before the first appearance.
    if (permissionChecked_ || finished_) return;
    permissionChecked_ = true;
    start();
}

// A start queued while cameraRunning_ is set does nothing. cameraRunning_ is read and written only
// in tasks on queue_. The outcome of a failed start goes to the main queue as either denied or any
// other failure.
void PairingScanner::start() {
    std::weak_ptr<PairingScanner> weak = weak_from_this();
    auto main = services_.mainQueue;
    queue_->async([this, weak, main] {
        if (cameraRunning_) return;
        // Frames are decoded on the camera's thread; only texts reach the
        // main queue.
        auto started = services_.camera->start(
            [weak, main](const camera::Frame& frame) {
                auto texts = camera::readQRCodes(frame);
                // Frames without codes post nothing. A frame with codes posts one main-queue task
                // carrying all its texts.
                if (texts.empty()) return;
                main->async([weak, texts = std::move(texts)] {
                    if (auto self = weak.lock()) self->metadataOutput(texts);
                });
            },
            // The camera stopped by itself mid-scan.
            [weak, main](camera::CameraError) {
                main->async([weak] {
                    if (auto self = weak.lock()) self->interrupted();
                });
            });
        if (!started) {
            const bool refused = started.error() == camera::CameraError::denied;
            main->async([weak, refused] {
                auto self = weak.lock();
                if (!self) return;
                if (refused) {
                    self->denied();
                } else {
                    self->failure();
                }
            });
            return;
        }
        // cameraRunning_ is set only after a successful start, so a later start after a failure
        // tries again.
        cameraRunning_ = true;
    });
}

// Stops scanning and shows the paused hint without an alert, leaving the scanner open. The checks
// on finished_ keep a finished flow's alert in place.
void PairingScanner::failure() {
    if (finished_) return;
    stop();
    setHint(kHintPaused);
}

void PairingScanner::interrupted() {
    failure();
}

// The camera may not be used: the user is told where to allow it; the
// scanner stays open without a camera until the user closes it.
void PairingScanner::denied() {
    // The closing_ check keeps a permission alert from appearing after cancel has begun.
    if (finished_ || closing_) return;
    setHint(kHintDenied);
    present({"需要相机权限",
             remotePairingAllowed_ ? "用于扫描电脑助手的远程连接或解锁配对二维码。" : "用于扫描电脑助手的解锁配对二维码。",
             {{"打开设置", ScannerAction::Style::normal, weakly([](PairingScanner& self) {
                   if (self.services_.openSettings) self.services_.openSettings();
               })},
              {"取消", kCancel, {}}}});
}

// Stopping is queued, not waited for. Once the scanner is released the task skips, and the
// destructor's synchronous stop covers the camera instead.
void PairingScanner::stop() {
    queue_->async([this, weak = weak_from_this()] {
        if (weak.expired()) return;
        services_.camera->stop();
        cameraRunning_ = false;
    });
}

// Does nothing after a flow finished or before the first appearance started the camera.
void PairingScanner::resume() {
    if (finished_ || !permissionChecked_) return;
    start();
}

void PairingScanner::metadataOutput(const std::vector<std::string>& texts) {
    // Texts that arrive while any alert is shown are ignored. Only the first text of a frame is
    // used.
    if (finished_ || alert_ || texts.empty()) return;
    accept(texts.front());
}

void PairingScanner::accept(const std::string& text) {
    if (finished_) return;
    // Prefixes are tested in this order, so an earlier one wins if two overlap. Text with no known
    // prefix is tried as a sign-in code; if that parse fails, the unknown hint is shown and
    // scanning goes on.
    if (text.starts_with(UnifiedPairingEnvelope::kPrefix)) return acceptUnified(text);
    if (text.starts_with(LANPairingQR::kPrefix)) return acceptLAN(text);
    if (text.starts_with(RelayInvitation::codePrefix)) return acceptRemote(text);
    auto code = SecureLoginPairing::parse(text);
    if (!code) {
        setHint(kHintUnknown);
        return resume();
    }
    confirmSecureLogin(text, code->host);
}

// ---- Windows sign-in code alone ------------------------------------------

void PairingScanner::confirmSecureLogin(const std::string& text, const std::string& host) {
    finished_ = true;
    stop();
    present({"确认 Windows 解锁配对",
             "电脑标识：" + host + "\n请确认这是你自己的 Windows 电脑。确认将保存这台电脑的解锁配对。",
             {{"确认配对", ScannerAction::Style::normal, weakly([text](PairingScanner& self) {
                   if (self.closing_) return;
                   // A missing secureLogin service counts as not saved.
                   const bool saved = self.services_.secureLogin && self.services_.secureLogin->enroll(text);
                   std::string title = saved ? "配对成功" : "配对失败";
                   std::string message =
                       saved ? "Windows 解锁配对已安全保存。" : "无法保存配对，请重试。原有配对未被删除。";
                   self.afterModalDismissed(self.weakly([title, message](PairingScanner& scanner) {
                       // The result is shown on a later main-queue turn, and cancel may have
                       // finished closing by then.
                       if (scanner.closing_ || scanner.closed_) return;
                       scanner.present({title,
                                        message,
                                        {{"完成", ScannerAction::Style::normal,
                                          scanner.weakly([](PairingScanner& s) { s.cancel(); })}}});
                   }));
               })},
              {"取消", kCancel, weakly([](PairingScanner& self) { self.cancel(); })}}});
}

// ---- unified code -----------------------------------------------------------

void PairingScanner::acceptUnified(const std::string& text) {
    // The envelope and the LAN code inside it are parsed at the same wall time. Both must parse
    // and onLANPairing must be set, otherwise the hint is shown and scanning continues. The
    // sign-in part is optional and only adds a second action.
    const std::int64_t now = services_.clock->wallMs();
    auto envelope = UnifiedPairingEnvelope::parse(text, now);
    std::optional<LANPairingQR> lan;
    if (envelope) {
        if (auto parsed = LANPairingQR::parse(envelope->lan, now)) lan = std::move(*parsed);
    }
    if (!envelope || !lan || !onLANPairing) {
        setHint(kHintUnified);
        return resume();
    }
    finished_ = true;
    stop();
    const std::string lanCode = envelope->lan;
    const std::optional<std::string> signIn = envelope->secureLogin;
    ScannerAlert alert{
        "添加电脑",
        lan->name +
            "\n请确认来自自己的电脑。局域网配对仅保存在本机；连续七天未成功使用后需重新扫码。保存配对"
            "不代表电脑已唤醒或已解锁。",
        {}};
    alert.actions.push_back(
        {"仅添加局域网电脑", ScannerAction::Style::normal,
         weakly([lanCode, signIn](PairingScanner& self) { self.addUnified(lanCode, signIn, false); })});
    if (signIn) {
        alert.actions.push_back(
            {"添加并授权 Windows 解锁…", ScannerAction::Style::normal,
             weakly([lanCode, signIn](PairingScanner& self) {
                 // Authorizing sign-in asks for a second confirmation in a follow-up alert, shown
                 // after this one is cleared.
                 self.afterModalDismissed(self.weakly([lanCode, signIn](PairingScanner& scanner) {
                     if (scanner.closing_) return;
                     scanner.present(
                         {"授权 Windows 解锁",
                          "此操作将保存这台电脑的 Windows 解锁配对。确认授权这台自己的电脑？",
                          {{"确认授权并添加", ScannerAction::Style::normal,
                            scanner.weakly([lanCode, signIn](PairingScanner& s) {
                                s.addUnified(lanCode, signIn, true);
                            })},
                           {"仅添加局域网电脑", ScannerAction::Style::normal,
                            scanner.weakly([lanCode, signIn](PairingScanner& s) {
                                s.addUnified(lanCode, signIn, false);
                            })},
                           {"取消", kCancel, scanner.weakly([](PairingScanner& s) { s.cancel(); })}}});
                 }));
             })});
    }
    alert.actions.push_back({"取消", kCancel, weakly([](PairingScanner& self) { self.cancel(); })});
    present(std::move(alert));
}

void PairingScanner::addUnified(const std::string& lan, const std::optional<std::string>& secureLogin,
                                bool withSignIn) {
    // The LAN pairing is stored first. Sign-in is enrolled only after it succeeds, so a LAN
    // failure leaves the sign-in pairing untouched. Each of the four outcomes gets its own result
    // alert.
    if (closing_) return;
    // A missing callback stores nothing, so it is a failure like any other.
    const bool lanStored = onLANPairing && onLANPairing(lan);
    if (!lanStored) {
        return showUnifiedResult("未能添加电脑", "局域网配对保存失败，未修改 Windows 解锁配对。请重新扫码。");
    }
    if (withSignIn && secureLogin) {
        const bool saved = services_.secureLogin && services_.secureLogin->enroll(*secureLogin);
        if (!saved) {
            return showUnifiedResult("电脑已添加，解锁配对未保存",
                                     "局域网配对已保存；Windows 解锁配对保存失败。请重新进行解锁配对。");
        }
        return showUnifiedResult("电脑已添加", "局域网电脑已添加。\nWindows 解锁配对已保存。");
    }
    showUnifiedResult("电脑已添加", "局域网电脑已添加。\nWindows 解锁配对未更改。");
}

void PairingScanner::showUnifiedResult(std::string title, std::string message) {
    // The result alert appears after the current alert is cleared, and its only action closes the
    // scanner.
    afterModalDismissed(
        weakly([title = std::move(title), message = std::move(message)](PairingScanner& self) {
            if (self.closing_) return;
            self.present(
                {title, message, {{"完成", ScannerAction::Style::normal, self.weakly([](PairingScanner& s) {
                                       s.cancel();
                                   })}}});
        }));
}

// ---- LAN code ---------------------------------------------------------------

void PairingScanner::acceptLAN(const std::string& text) {
    auto parsed = LANPairingQR::parse(text, services_.clock->wallMs());
    // An unparsable or expired code, or a missing handler, shows the hint and keeps scanning
    // without an alert.
    if (!parsed || !onLANPairing) {
        setHint(kHintLAN);
        return resume();
    }
    finished_ = true;
    stop();
    present(
        {"配对局域网电脑",
         parsed->name + "\n请确认二维码来自自己的电脑。配对仅保存在本机；连续七天未成功使用后需重新扫码。",
         {{"配对", ScannerAction::Style::normal, weakly([text](PairingScanner& self) {
               if (self.closing_) return;
               // A callback that went away stores nothing: that is a
               // failure, never a silent success.
               if (self.onLANPairing && self.onLANPairing(text)) return self.cancel();
               // When storing fails, finished_ is cleared so resume can restart the camera and
               // later codes are read again.
               self.finished_ = false;
               self.setHint(kHintLANStoreFailed);
               self.resume();
           })},
          {"取消", kCancel, weakly([](PairingScanner& self) { self.cancel(); })}}});
}

// ---- relay invitation ---------------------------------------------------------

void PairingScanner::acceptRemote(const std::string& text) {
    // The permission and handler are checked before parsing, so a disallowed code gets the
    // not-allowed hint even when it is also invalid.
    if (!remotePairingAllowed_ || !onRemotePairing) {
        setHint(kHintRemoteNotAllowed);
        return resume();
    }
    auto invitation = RelayInvitation::parse(text);
    if (!invitation) {
        setHint(kHintRemoteInvalid);
        return resume();
    }
    remoteFlow_ = true;
    finished_ = true;
    stop();
    present({"确认远程连接",
             "服务器：" + invitation->host() + ":" + std::to_string(invitation->port()) +
                 "\n请确认这是你自己电脑助手显示的二维码。确认后将保存配对并切换到远程连接。",
             {{"连接", ScannerAction::Style::normal, weakly([text](PairingScanner& self) {
                   if (self.closing_) return;
                   self.afterModalDismissed(self.weakly([text](PairingScanner& scanner) {
                       if (scanner.closing_ || scanner.closed_) return;
                       // The invitation is saved only after the confirm alert is cleared and while
                       // the scanner is not closed. Both outcomes end in cancel through done.
                       const bool saved = scanner.onRemotePairing && scanner.onRemotePairing(text);
                       auto done = scanner.weakly([](PairingScanner& s) { s.cancel(); });
                       if (saved) {
                           scanner.present(
                               {"已保存远程配对",
                                "已加入电脑列表，后续可在“电脑列表”选择或切换。请保持两端联网，并在电脑远"
                                "程面板点“连接”。",
                                {{"完成", ScannerAction::Style::normal, done}}});
                       } else {
                           scanner.present(
                               {"未能连接",
                                "无法保存远程配对，或当前测试权限已关闭。请稍后重试；原有 Windows "
                                "解锁配对未被更改。",
                                {{"知道了", ScannerAction::Style::normal, done}}});
                       }
                   }));
               })},
              {"取消", kCancel, weakly([](PairingScanner& self) { self.cancel(); })}}});
}

// ---- alerts and closing ---------------------------------------------------------

void PairingScanner::present(ScannerAlert alert) {
    // Replaces any current alert. While alert_ is set, metadataOutput ignores new texts.
    alert_ = std::move(alert);
    if (services_.presentAlert) services_.presentAlert(*alert_);
}

// Runs the first action whose title matches and returns false when there is no alert or no match.
// The alert is cleared before the handler runs, so a handler that presents a new alert keeps it.
bool PairingScanner::choose(std::string_view title) {
    if (!alert_) return false;
    for (const auto& action : alert_->actions) {
        if (action.title != title) continue;
        auto handler = action.handler;
        alert_.reset();  // the alert goes first, then its handler runs
        if (handler) handler();
        return true;
    }
    return false;
}

// Clears the alert now and runs the action on a later main-queue turn, so the next alert is
// presented once the current one is gone.
void PairingScanner::afterModalDismissed(std::function<void()> action) {
    alert_.reset();
    services_.mainQueue->async(std::move(action));
}

// Moves itself to the main queue when called elsewhere. Each call sets closing_ and finished_,
// stops the camera and clears the alert, but closed_ lets services_.closed run only once.
void PairingScanner::cancel() {
    if (!services_.mainQueue->isCurrent()) {
        services_.mainQueue->async(weakly([](PairingScanner& self) { self.cancel(); }));
        return;
    }
    closing_ = true;
    finished_ = true;
    stop();
    alert_.reset();
    if (closed_) return;
    closed_ = true;
    log::info(kLogPairingScanner, "scanner closed");
    if (services_.closed) services_.closed();
}

}  // namespace slate
