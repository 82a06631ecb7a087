/*
 * Builds and drives the account page: e-mail code sign-in, the list of cloud devices, sign-out and
 * account deletion, plus the shared set-up of the relay usage page. viewDidLoad creates the
 * header, the scroll column and the control actions, and registers a client state observer that
 * calls accountChanged. render empties the column and rebuilds it from the client's state,
 * reattaching the long-lived fields and buttons so their text survives. A one-second timer calls
 * updateButtons, which sets the resend countdown titles and enables sign-in or deletion only for
 * an unexpired challenge and a six-digit code. All actions and callbacks hold the screen weakly
 * and do nothing once it is gone.
 */
#include "account/ui/ProductAccountViewController.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "account/ui/AccountPalette.h"
#include "account/ui/AccountScreenTexts.h"
#include "platform/Unicode.h"
#include "platform/ui/Window.h"

namespace slate::account::ui {

using slate::ui::Button;
using slate::ui::Color;
using slate::ui::ControlEvent;
using slate::ui::ControlState;
using slate::ui::Font;
using slate::ui::FontWeight;
using slate::ui::Label;
using slate::ui::Rect;
using slate::ui::TextField;
using slate::ui::View;

namespace {

using namespace palette;

// Text sizes of the screen's text styles.
constexpr double kTitle2 = 22;
constexpr double kHeadline = 17;
constexpr double kSubheadline = 15;
constexpr double kBody = 17;
constexpr double kFootnote = 13;
// Height of the top bar that holds the title and the done or back button; the scroll area starts
// below it.
constexpr double kHeaderHeight = 52;

// Counts bytes, so non-ASCII digits fail: their UTF-8 bytes fall outside '0' to '9'. For example
// "012345" passes, while "12345" and "1234567" fail on length.
bool isSixAsciiDigits(const std::string& text) {
    return text.size() == 6 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// White space and line breaks trimmed from both ends (ASCII white space,
// U+00A0, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000).
std::string trimmed(const std::string& text) {
    // Returns 0 when no white space is at i, which ends the trimming loop that called it.
    auto spaceAt = [&](std::size_t i, bool backwards) -> std::size_t {
        // The byte length of a white-space character starting (or ending) at i.
        static const std::string wide[] = {
            "\xc2\xa0",     "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
            "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",
            "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
        // The cast keeps bytes at or above 0x80 from reaching std::isspace as negative values;
        // those bytes go on to the multi-byte table.
        unsigned char c = static_cast<unsigned char>(text[i]);
        // An ASCII byte is decided here alone, so a non-space ASCII byte never matches a
        // multi-byte entry.
        if (c < 0x80) return std::isspace(c) ? 1 : 0;
        for (const auto& space : wide) {
            // Going backwards, i is the sequence's last byte, so the match starts size - 1 bytes
            // earlier; std::min stops the start from wrapping below 0 near the front of the
            // string.
            std::size_t start = backwards ? i + 1 - std::min(i + 1, space.size()) : i;
            if (text.compare(start, space.size(), space) == 0) return space.size();
        }
        // Any other byte, such as the lead byte of a non-space character, stops the trim.
        return 0;
    };
    // begin and end close in from each side; the backward loop stops at begin, so text made only
    // of white space yields an empty string.
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        std::size_t n = spaceAt(begin, false);
        if (!n) break;
        begin += n;
    }
    while (end > begin) {
        std::size_t n = spaceAt(end - 1, true);
        if (!n) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

std::string lowered(std::string_view text) {
    return unicode::lowercased(text);
}

}  // namespace

// The fields and buttons are made here so the accessors return live objects before viewDidLoad;
// the title, done button, scroll and content views are made in viewDidLoad.
ProductAccountViewController::ProductAccountViewController(Services services)
    : services_(std::move(services)),
      notice_(std::make_shared<Label>()),
      activity_(std::make_shared<Label>()),
      email_(std::make_shared<TextField>()),
      code_(std::make_shared<TextField>()),
      deletionCode_(std::make_shared<TextField>()),
      sendButton_(std::make_shared<Button>()),
      signInButton_(std::make_shared<Button>()),
      sendDeletionButton_(std::make_shared<Button>()),
      deleteButton_(std::make_shared<Button>()) {}

// observer_ stays 0 until viewDidLoad registers an observer, so a screen that never loaded removes
// none.
ProductAccountViewController::~ProductAccountViewController() {
    if (timer_) timer_->cancel();
    stopRelayRefresh();
    if (observer_) services_.client->removeStateObserver(observer_);
}

// The container holds the screen, while container_ is weak, so the screen does not keep its own
// container alive.
std::shared_ptr<slate::ui::NavigationController> ProductAccountViewController::embed(
    std::shared_ptr<ProductAccountViewController> screen) {
    auto container = slate::ui::NavigationController::create(screen);
    screen->container_ = container;
    return container;
}

// Uptime seconds: the clock behind every expiry and resend time on this screen.
double ProductAccountViewController::now() const {
    return services_.runtime->uptime();
}

std::string ProductAccountViewController::normalisedEmail() const {
    return lowered(trimmed(email_->text()));
}

void ProductAccountViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    const bool zh = chinese();
    view()->setBackgroundColor(kBackground);

    // The relay page shows the relay title; the account page shows the account title.
    titleLabel_ = label(service ? texts::relayTitle.in(zh) : texts::title.in(zh), kHeadline, kPrimary,
                        FontWeight::semibold);
    titleLabel_->setTextAlignment(slate::ui::TextAlignment::center);
    view()->addSubview(titleLabel_);
    doneButton_ = std::make_shared<Button>();
    styleButton(*doneButton_);
    // Every action captures this weak reference, so controls and callbacks never keep the screen
    // alive.
    auto weak = weakSelf(this);
    if (!service) {
        doneButton_->setTitle(texts::done.in(zh));
        doneButton_->addAction(ControlEvent::touchUpInside, [weak] {
            if (auto self = weak.lock()) self->close();
        });
    } else {
        // The container's way back to the account page.
        doneButton_->setTitle(std::string("‹ ") + texts::back.in(zh));
        // On the relay page the button dismisses the container that embed made for that page.
        doneButton_->addAction(ControlEvent::touchUpInside, [weak] {
            if (auto self = weak.lock()) {
                if (auto container = self->container_.lock()) container->dismiss(true);
            }
        });
    }
    view()->addSubview(doneButton_);

    content_ = std::make_shared<ColumnView>(14, ColumnView::Margins{22, 0, 24, 0});
    scroll_ = std::make_shared<ScrollContainer>(content_, 560);
    view()->addSubview(scroll_);

    notice_->setNumberOfLines(0);
    notice_->setTextColor(kAccent);
    notice_->setFont(Font::system(kFootnote));
    activity_->setText("…");
    activity_->setTextColor(kAccent);
    activity_->setTextAlignment(slate::ui::TextAlignment::center);
    activity_->setHidden(true);

    // Both pages register the observer; accountChanged tells them apart by service.
    observer_ = services_.client->addStateObserver([weak] {
        if (auto self = weak.lock()) self->accountChanged();
    });

    // The relay page reloads when the application becomes active and stops reloading when it
    // resigns. It returns before the account fields and buttons get their actions and timer.
    if (service) {
        auto& application = services_.runtime->application();
        subscriptions_.push_back(application.observe(slate::ui::ApplicationEvent::didBecomeActive, [weak] {
            if (auto self = weak.lock()) self->loadRelayUsage();
        }));
        subscriptions_.push_back(application.observe(slate::ui::ApplicationEvent::willResignActive, [weak] {
            if (auto self = weak.lock()) self->stopRelayRefresh();
        }));
        // Without a session the relay content stays empty, and the accountChanged call in
        // viewDidAppear dismisses the page.
        if (services_.client->state().session) renderService();
        return;
    }

    configure(*email_, texts::emailPlaceholder.in(zh), false);
    configure(*code_, texts::codePlaceholder.in(zh), true);
    configure(*deletionCode_, texts::deletionCodePlaceholder.in(zh), true);
    for (auto* b : {sendButton_.get(), signInButton_.get(), sendDeletionButton_.get(), deleteButton_.get()}) {
        styleButton(*b);
    }
    sendButton_->addAction(ControlEvent::touchUpInside, [weak] {
        if (auto self = weak.lock()) self->sendCode();
    });
    signInButton_->addAction(ControlEvent::touchUpInside, [weak] {
        if (auto self = weak.lock()) self->signIn();
    });
    sendDeletionButton_->addAction(ControlEvent::touchUpInside, [weak] {
        if (auto self = weak.lock()) self->sendDeletionCode();
    });
    deleteButton_->addAction(ControlEvent::touchUpInside, [weak] {
        if (auto self = weak.lock()) self->confirmDeletion();
    });
    signInButton_->setTitle(texts::signInRegister.in(zh));
    signInButton_->setBackgroundColor(kAccent);
    signInButton_->setTitleColor(kBackground);
    signInButton_->setTitleColor(Color{kBackground.red, kBackground.green, kBackground.blue, 0.55},
                                 ControlState::disabled);
    deleteButton_->setTitle(texts::continueDeletion.in(zh));
    deleteButton_->setTitleColor(kDestructive);

    notice_->setText("");
    // A failed restore is shown in the notice, but the page is still drawn from whatever state the
    // client holds.
    if (auto restored = services_.client->restore(); !restored) report(restored.error());
    render();
    if (services_.client->state().session) loadDevices();

    // Ticks every second so the countdown titles and the expiry of the code change without user
    // input.
    timer_ = std::make_unique<DispatchTimer>(services_.runtime->main(), 1.0, [weak] {
        if (auto self = weak.lock()) self->updateButtons();
    });
}

void ProductAccountViewController::viewDidLayoutSubviews() {
    ViewController::viewDidLayoutSubviews();
    Rect area = view()->bounds();
    // Leaves 120 points on each side for the buttons; at a width of 390 the title is 150 wide, and
    // it is never negative.
    titleLabel_->setFrame(Rect(120, 4, std::max(0.0, area.width - 240), kHeaderHeight - 8));
    // The back button sits on the left of the relay page; Done sits on the right of the account
    // page.
    doneButton_->setFrame(service ? Rect(12, 4, 110, kHeaderHeight - 8)
                                  : Rect(area.width - 112, 4, 100, kHeaderHeight - 8));
    scroll_->setFrame(Rect(0, kHeaderHeight, area.width, std::max(0.0, area.height - kHeaderHeight)));
    scroll_->layoutIfNeeded();
}

void ProductAccountViewController::viewDidAppear(bool animated) {
    ViewController::viewDidAppear(animated);
    if (!service) return;
    // Checked first so that a page whose session ended or changed closes instead of loading.
    accountChanged();
    // Set before loadRelayUsage, which loads nothing while the page is not visible.
    relayVisible_ = true;
    loadRelayUsage();
}

void ProductAccountViewController::viewWillDisappear(bool animated) {
    ViewController::viewWillDisappear(animated);
    relayVisible_ = false;
    // Cancels any scheduled reload; relayReply and loadRelayUsage also check relayVisible_, so a
    // reply that arrives late schedules nothing more.
    stopRelayRefresh();
}

std::shared_ptr<Label> ProductAccountViewController::label(std::string text, double size, const Color& color,
                                                           FontWeight weight) {
    auto made = std::make_shared<Label>();
    made->setText(std::move(text));
    made->setFont(Font::system(size, weight));
    made->setTextColor(color);
    made->setNumberOfLines(0);
    made->setUserInteractionEnabled(false);
    return made;
}

// Text fields get a height of 48 and buttons 44; other views get addArranged's default.
std::shared_ptr<ColumnView> ProductAccountViewController::panel(std::vector<std::shared_ptr<View>> views) {
    auto made = std::make_shared<ColumnView>(10, ColumnView::Margins{16, 18, 16, 18});
    made->setBackgroundColor(kSurface);
    made->setCornerRadius(16);
    for (auto& v : views) {
        if (dynamic_cast<TextField*>(v.get())) {
            made->addArranged(std::move(v), 48);
        } else if (dynamic_cast<Button*>(v.get())) {
            made->addArranged(std::move(v), 44);
        } else {
            made->addArranged(std::move(v));
        }
    }
    return made;
}

void ProductAccountViewController::styleButton(Button& b) {
    b.setTitleColor(kAccent);
    // Disabled titles use the secondary colour at 55% opacity, so the countdown state reads as
    // inactive.
    b.setTitleColor(Color{kSecondary.red, kSecondary.green, kSecondary.blue, 0.55}, ControlState::disabled);
    b.setTitleFont(Font::system(kHeadline, FontWeight::semibold));
    b.setCornerRadius(10);
}

std::shared_ptr<Button> ProductAccountViewController::button(std::string title,
                                                             std::function<void()> action) {
    auto made = std::make_shared<Button>();
    styleButton(*made);
    made->setTitle(std::move(title));
    made->addAction(ControlEvent::touchUpInside, std::move(action));
    return made;
}

void ProductAccountViewController::configure(TextField& field, std::string placeholder, bool secure) {
    field.setPlaceholder(std::move(placeholder));
    field.setPlaceholderColor(kSecondary);
    field.setTextColor(kPrimary);
    field.setBackgroundColor(kFieldBackground);
    field.setCornerRadius(10);
    field.setFont(Font::system(kBody));
    field.setSecureTextEntry(secure);
    auto weak = weakSelf(this);
    // Every edit in any configured field goes through inputChanged, which may drop the sign-in
    // challenge.
    field.onEdit = [weak] {
        if (auto self = weak.lock()) self->inputChanged();
    };
}

std::shared_ptr<View> ProductAccountViewController::deviceRow(const ProductAccountDevice& device) {
    const bool zh = chinese();
    // A missing or blank name falls back to the platform; for example id 42 gives "Laptop · #42".
    std::string name = device.name ? trimmed(*device.name) : "";
    if (name.empty()) name = device.platform;
    std::string text = name + " · #" + std::to_string(device.id);
    const auto& state = services_.client->state();
    // Marked as this device only when the installation is claimed, owned by the signed-in identity
    // and has the row's id.
    if (state.installation && state.installation->claimed && state.session &&
        state.installation->owner == state.session->identity.id && device.id == state.installation->id) {
        text += texts::thisDevice.in(zh);
    }
    auto rowLabel = label(text, kBody, kPrimary);
    auto weak = weakSelf(this);
    std::int64_t id = device.id;
    // id is copied into the closure, so the button still refers to its device after devices_
    // changes.
    auto remove = button("⊗", [weak, id] {
        if (auto self = weak.lock()) self->confirmRemove(id);
    });
    remove->setTitleColor(kDestructive);
    remove->setTitleFont(Font::system(24));
    remove->setAccessibilityLabel(std::string(texts::remove.in(zh)) + " " + text);
    return std::make_shared<RowView>(rowLabel, remove, 44);
}

void ProductAccountViewController::render() {
    const bool zh = chinese();
    content_->removeAllArranged();
    activity_->setHidden(!busy_);
    auto weak = weakSelf(this);
    // Turns a member function into a touch action that calls it only while the screen still
    // exists.
    auto action = [weak](void (ProductAccountViewController::*method)()) {
        return [weak, method] {
            if (auto self = weak.lock()) (self.get()->*method)();
        };
    };
    const auto& state = services_.client->state();
    if (!state.session) {
        renderedSignedIn_ = false;
        content_->addArranged(panel({label(texts::signInRegister.in(zh), kTitle2, kPrimary, FontWeight::bold),
                                     label(texts::signInIntro.in(zh), kSubheadline, kSecondary), email_,
                                     sendButton_, code_, signInButton_}));
        content_->addArranged(notice_);
        content_->addArranged(activity_, 24);
        content_->addArranged(button(texts::reloadState.in(zh), action(&ProductAccountViewController::load)),
                              44);
    } else {
        renderedSignedIn_ = true;
        content_->addArranged(
            panel({label(texts::emailAccount.in(zh), kSubheadline, kSecondary),
                   label(state.session->identity.identifier, kTitle2, kPrimary, FontWeight::bold)}));
        content_->addArranged(notice_);
        content_->addArranged(activity_, 24);
        content_->addArranged(label(texts::services.in(zh), kHeadline, kSecondary, FontWeight::semibold));
        content_->addArranged(serviceCard(Service::relay), 76);
        content_->addArranged(label(texts::cloudDevices.in(zh), kHeadline, kSecondary, FontWeight::semibold));
        std::vector<std::shared_ptr<View>> rows;
        // Before the first load finishes, only the refresh button is shown, so an empty list isn't
        // mistaken for no devices.
        if (devicesLoaded_) {
            if (devices_.empty()) rows.push_back(label(texts::noDevices.in(zh), kSubheadline, kSecondary));
            for (const auto& device : devices_) rows.push_back(deviceRow(device));
            const auto& installation = state.installation;
            bool registered =
                installation && installation->claimed && installation->owner == state.session->identity.id;
            // The register button appears only when this installation is not claimed by the
            // signed-in identity.
            if (!registered) {
                rows.push_back(button(texts::registerDevice.in(zh),
                                      action(&ProductAccountViewController::registerDevice)));
            }
        }
        rows.push_back(button(texts::refreshList.in(zh), action(&ProductAccountViewController::loadDevices)));
        content_->addArranged(panel(std::move(rows)));
        content_->addArranged(
            label(texts::accountActions.in(zh), kHeadline, kSecondary, FontWeight::semibold));
        std::vector<std::shared_ptr<View>> actions{
            button(texts::signOut.in(zh), action(&ProductAccountViewController::logout))};
        auto deletion =
            button(texts::deleteAccountEllipsis.in(zh), action(&ProductAccountViewController::openDeletion));
        deletion->setTitleColor(kDestructive);
        actions.push_back(deletion);
        // The deletion code controls are added only while showDeletion_ is set;
        // clearTransientState resets it.
        if (showDeletion_) {
            actions.push_back(label(texts::deletionWarning.in(zh), kSubheadline, kSecondary));
            actions.push_back(sendDeletionButton_);
            actions.push_back(deletionCode_);
            actions.push_back(deleteButton_);
        }
        content_->addArranged(panel(std::move(actions)));
    }
    if (scroll_) scroll_->setNeedsLayout();
    updateButtons();
}

void ProductAccountViewController::updateButtons() {
    const bool zh = chinese();
    double current = now();
    // Remaining seconds are rounded up. With resendAfter_ = 100, at 70.4 this gives 30 and the
    // button shows "30s" and is disabled; at 100 it gives 0 and the title returns. The initial
    // -1e300 always allows sending.
    double wait = std::ceil(resendAfter_ - current);
    double deletionWait = std::ceil(deletionResendAfter_ - current);
    sendButton_->setTitle(wait < 1 ? std::string(texts::sendCode.in(zh))
                                   : std::to_string(std::int64_t(wait)) + "s");
    sendDeletionButton_->setTitle(deletionWait < 1 ? std::string(texts::sendDeletionCode.in(zh))
                                                   : std::to_string(std::int64_t(deletionWait)) + "s");
    sendButton_->setEnabled(wait < 1 && !normalisedEmail().empty());
    sendDeletionButton_->setEnabled(deletionWait < 1);
    // Sign-in needs a challenge that has not expired and exactly six ASCII digits in the code
    // field.
    signInButton_->setEnabled(challenge_ && challenge_->expires > current && isSixAsciiDigits(code_->text()));
    deleteButton_->setEnabled(deletionChallenge_ && deletionChallenge_->expires > current &&
                              isSixAsciiDigits(deletionCode_->text()));
}

void ProductAccountViewController::inputChanged() {
    // A challenge survives edits only while the address still normalises to the one it was sent
    // for. Otherwise it and the typed code are dropped, which disables sign-in until a new code is
    // sent.
    if (challenge_ && challenge_->email == normalisedEmail()) {
        updateButtons();
        return;
    }
    challenge_.reset();
    code_->setText("");
    updateButtons();
}

void ProductAccountViewController::accountChanged() {
    const auto& client = *services_.client;
    if (service) {
        // The relay page stays only while signed in with the same session revision that
        // renderService recorded.
        if (client.state().session && relaySessionRevision_ == client.accountSessionRevision()) return;
        content_->setHidden(true);
        stopRelayRefresh();
        auto container = container_.lock();
        // It dismisses only while on screen and when nothing is presented over it.
        if (window() && container && !container->presentedViewController()) container->dismiss(true);
        return;
    }
    // The account page reacts only to sign-out.
    if (client.state().session) return;
    // It redraws only when the signed-in view is showing and no operation is running.
    if (renderedSignedIn_ && !busy_) {
        clearTransientState();
        render();
    }
}

// resendAfter_ is kept, so the sign-in resend countdown survives sign-out; only the deletion
// countdown is reset.
void ProductAccountViewController::clearTransientState() {
    devices_.clear();
    devicesLoaded_ = false;
    deletionResendAfter_ = -1e300;
    challenge_.reset();
    deletionChallenge_.reset();
    code_->setText("");
    deletionCode_->setText("");
    showDeletion_ = false;
}

}  // namespace slate::account::ui
