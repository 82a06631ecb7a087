// What the account page does when the user acts: each action that talks to
// the account service runs one client operation under the busy pattern and
// reports its outcome in the notice line.

#include <type_traits>

#include "account/ui/AccountScreenTexts.h"
#include "account/ui/ProductAccountViewController.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Window.h"

namespace slate::account::ui {

namespace {
// Seconds the user must wait after a code is sent before the matching send action does anything
// again.
constexpr double kCodeCooldown = 60;
}  // namespace

// Runs `operation` and routes its result: an error goes to `report`, a value goes to `success`.
// The busy state lasts from the call until the completion arrives.
template <class T>
void ProductAccountViewController::perform(std::function<void(AccountCompletion<T>)> operation,
                                           SuccessStep<T> success) {
    // A second action while one is running is ignored rather than queued.
    if (busy_) return;
    setBusy(true);
    notice_->setText("");
    // Ends any text editing before the request starts.
    if (auto* w = window()) {
        if (auto* responder = w->firstResponder()) responder->resignFirstResponder();
    }
    // The completion holds the controller weakly, so a reply that arrives after the controller is
    // gone does nothing.
    auto weak = weakSelf(this);
    operation([weak, success = std::move(success)](AccountResult<T> result) {
        auto self = weak.lock();
        if (!self) return;
        self->setBusy(false);
        if (!result) {
            self->report(result.error());
        } else if constexpr (std::is_void_v<T>) {
            success();
        } else {
            success(std::move(*result));
        }
        // A success step may start another operation (for example `registerDevice` reloading the
        // devices). That sets busy again, so rendering is left to the last operation in the chain.
        if (!self->busy_) self->render();
    });
}

// While busy, the content and the done button stop taking input and the activity indicator shows.
void ProductAccountViewController::setBusy(bool busy) {
    busy_ = busy;
    content_->setUserInteractionEnabled(!busy);
    if (doneButton_) doneButton_->setEnabled(!busy);
    activity_->setHidden(!busy);
}

void ProductAccountViewController::report(ProductAccountError error) {
    // Starts from the general "unavailable" message, which stays in place for any value the switch
    // does not list.
    const Phrase* phrase = &texts::errorUnavailable;
    switch (error) {
        case ProductAccountError::invalidEmail:
            phrase = &texts::errorInvalidEmail;
            break;
        case ProductAccountError::invalidCode:
            phrase = &texts::errorInvalidCode;
            break;
        case ProductAccountError::rateLimited:
            phrase = &texts::errorRateLimited;
            break;
        case ProductAccountError::signedOut:
            phrase = &texts::errorSignedOut;
            break;
        case ProductAccountError::network:
            phrase = &texts::errorNetwork;
            break;
        case ProductAccountError::storage:
            phrase = &texts::errorStorage;
            break;
        case ProductAccountError::deviceUnavailable:
            phrase = &texts::errorDeviceUnavailable;
            break;
        case ProductAccountError::notConfigured:
            phrase = &texts::errorNotConfigured;
            break;
        case ProductAccountError::unavailable:
            phrase = &texts::errorUnavailable;
            break;
    }
    notice_->setText(phrase->in(chinese()));
}

// Shows a two-action alert (cancel, and a destructive action that runs `handler`) on the topmost
// presented controller.
void ProductAccountViewController::confirm(const char* title, const char* action,
                                           std::function<void()> handler) {
    auto* w = window();
    if (!w) return;
    auto stack = w->presentationStack();
    // With no window or nothing presented, the alert is never shown and `handler` never runs.
    if (stack.empty()) return;
    auto alert =
        slate::ui::AlertController::create(title, std::nullopt, slate::ui::AlertController::Style::alert);
    alert->addAction({texts::cancel.in(chinese()), slate::ui::AlertActionStyle::cancel, nullptr});
    alert->addAction({action, slate::ui::AlertActionStyle::destructive, std::move(handler)});
    stack.back()->present(std::move(alert), true);
}

void ProductAccountViewController::sendCode() {
    // Does nothing until the cooldown set by the last successful send has passed.
    if (now() < resendAfter_) return;
    std::string address = normalisedEmail();
    auto client = services_.client;
    auto weak = weakSelf(this);
    perform<ProductAccountChallenge>(
        [client, address](AccountCompletion<ProductAccountChallenge> done) {
            client->requestCode(address, done);
        },
        [weak, address](ProductAccountChallenge challenge) {
            auto self = weak.lock();
            if (!self) return;
            double current = self->now();
            // Expiry and cooldown are both counted from the time of reply. At `now` 1000 with
            // `expiresIn` 600, the code expires at 1600 and another can be sent from 1060.
            self->challenge_ =
                Challenge{address, challenge.challengeID, current + double(challenge.expiresIn)};
            self->code_->setText("");
            self->resendAfter_ = current + kCodeCooldown;
            self->notice_->setText(texts::codeSent.in(self->chinese()));
        });
}

void ProductAccountViewController::signIn() {
    if (!challenge_ || challenge_->expires <= now() || code_->text().empty() ||
        challenge_->email != normalisedEmail()) {
        return;
    }
    auto client = services_.client;
    // Copied, so the request uses this challenge even if a new code is requested while it runs.
    auto challenge = *challenge_;
    std::string code = code_->text();
    auto weak = weakSelf(this);
    perform<void>(
        [client, challenge, code](AccountCompletion<void> done) {
            client->login(challenge.email, challenge.id, code, done);
        },
        [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->clearTransientState();
            // The hook is moved out and then set to null, so it is empty afterwards and runs at
            // most once.
            if (auto exit = std::move(self->onStartupExit)) {
                // The start-up replaces this screen by the receiver screen.
                self->onStartupExit = nullptr;
                exit();
                return;
            }
            self->render();
            self->loadDevices();
        });
}

void ProductAccountViewController::load() {
    notice_->setText("");
    // A failed restore is reported, but the screen still renders, showing whatever state the
    // client holds.
    if (auto restored = services_.client->restore(); !restored) report(restored.error());
    render();
    // The device list is fetched only when a session exists.
    if (services_.client->state().session) loadDevices();
}

void ProductAccountViewController::loadDevices() {
    auto client = services_.client;
    auto weak = weakSelf(this);
    perform<std::vector<ProductAccountDevice>>(
        [client](AccountCompletion<std::vector<ProductAccountDevice>> done) { client->devices(done); },
        [weak](std::vector<ProductAccountDevice> devices) {
            if (auto self = weak.lock()) {
                self->devices_ = std::move(devices);
                // Records that the list has been fetched, so an empty `devices_` after a fetch can
                // be told apart from one that was never loaded.
                self->devicesLoaded_ = true;
            }
        });
}

void ProductAccountViewController::registerDevice() {
    auto client = services_.client;
    auto weak = weakSelf(this);
    perform<void>([client](AccountCompletion<void> done) { client->registerThisDevice(done); },
                  [weak] {
                      // After registering, the list is reloaded so it includes this device.
                      if (auto self = weak.lock()) self->loadDevices();
                  });
}

void ProductAccountViewController::confirmRemove(std::int64_t deviceID) {
    bool listed =
        std::any_of(devices_.begin(), devices_.end(),
                    [deviceID](const ProductAccountDevice& device) { return device.id == deviceID; });
    // Only devices in the last loaded list can be removed; any other id is ignored.
    if (!listed) return;
    const bool zh = chinese();
    auto weak = weakSelf(this);
    auto client = services_.client;
    // The removal request is sent only from the alert's destructive action.
    confirm(texts::removeQuestion.in(zh), texts::remove.in(zh), [weak, client, deviceID] {
        auto self = weak.lock();
        if (!self) return;
        self->perform<void>(
            [client, deviceID](AccountCompletion<void> done) { client->revokeDevice(deviceID, done); },
            [weak] {
                if (auto self = weak.lock()) self->loadDevices();
            });
    });
}

void ProductAccountViewController::logout() {
    auto client = services_.client;
    auto weak = weakSelf(this);
    perform<bool>(
        [client](AccountCompletion<bool> done) { client->logout(done); },
        [weak](bool confirmed) {
            auto self = weak.lock();
            if (!self) return;
            self->clearTransientState();
            const bool zh = self->chinese();
            self->notice_->setText(confirmed ? texts::signedOut.in(zh) : texts::signedOutUnconfirmed.in(zh));
        });
}

void ProductAccountViewController::openDeletion() {
    // Toggles the deletion section, so the same action opens and closes it.
    showDeletion_ = !showDeletion_;
    if (auto* w = window()) {
        if (auto* responder = w->firstResponder()) responder->resignFirstResponder();
    }
    render();
}

void ProductAccountViewController::sendDeletionCode() {
    // Same cooldown rule as `sendCode`, but with its own timer.
    if (now() < deletionResendAfter_) return;
    auto client = services_.client;
    auto weak = weakSelf(this);
    perform<ProductAccountChallenge>(
        [client](AccountCompletion<ProductAccountChallenge> done) { client->requestDeletionCode(done); },
        [weak](ProductAccountChallenge challenge) {
            auto self = weak.lock();
            if (!self) return;
            double current = self->now();
            // Unlike the sign-in challenge, no email is stored, since the code goes to the
            // signed-in account's address.
            self->deletionChallenge_ =
                DeletionChallenge{challenge.challengeID, current + double(challenge.expiresIn)};
            self->deletionCode_->setText("");
            self->deletionResendAfter_ = current + kCodeCooldown;
            self->notice_->setText(texts::deletionCodeSent.in(self->chinese()));
        });
}

void ProductAccountViewController::confirmDeletion() {
    // Without a live challenge and a typed code, the confirmation alert is not shown.
    if (!deletionChallenge_ || deletionChallenge_->expires <= now() || deletionCode_->text().empty()) return;
    // Code and id are read before the alert opens, so the request sends exactly what was on screen
    // when deletion was confirmed.
    std::string code = deletionCode_->text();
    std::string id = deletionChallenge_->id;
    const bool zh = chinese();
    auto weak = weakSelf(this);
    auto client = services_.client;
    confirm(texts::deleteQuestion.in(zh), texts::deleteAccount.in(zh), [weak, client, id, code] {
        auto self = weak.lock();
        if (!self) return;
        self->perform<void>(
            [client, id, code](AccountCompletion<void> done) { client->deleteAccount(id, code, done); },
            [weak] {
                auto self = weak.lock();
                if (!self) return;
                self->clearTransientState();
                self->notice_->setText(texts::accountDeleted.in(self->chinese()));
            });
    });
}

void ProductAccountViewController::close() {
    // During start-up, closing hands control back through the hook, which runs once, instead of
    // dismissing a container.
    if (auto exit = std::move(onStartupExit)) {
        onStartupExit = nullptr;
        exit();
        return;
    }
    // The container is held weakly; if it is already gone, there is nothing to dismiss.
    if (auto container = container_.lock()) container->dismiss(true);
}

}  // namespace slate::account::ui
