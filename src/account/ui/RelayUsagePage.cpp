// The relay usage page: the account's relay data balance, the data used
// when the service meters it live, and the billing history, reloaded every
// 5 seconds while shown and the application is active; it closes itself
// when the account session ends or changes.

#include "account/ui/AccountPalette.h"
#include "account/ui/AccountScreenTexts.h"
#include "account/ui/ProductAccountViewController.h"
#include "account/ui/RelayUsageText.h"
#include "platform/ui/Window.h"

namespace slate::account::ui {

using slate::ui::Button;
using slate::ui::Color;
using slate::ui::ControlEvent;
using slate::ui::Font;
using slate::ui::FontWeight;
using slate::ui::Label;
using slate::ui::Rect;
using slate::ui::View;

namespace {

// Seconds between a relay reply and the next fetch.
constexpr double kReloadPeriod = 5;

using namespace palette;


// The relay service's card: glyph, title and description, chevron.
class ServiceCard final : public Button {
public:
    // The labels are made non-interactive so touches reach the card, which is the button.
    ServiceCard(std::shared_ptr<Label> glyph, std::shared_ptr<Label> title,
                std::shared_ptr<Label> description, std::shared_ptr<Label> chevron)
        : glyph_(std::move(glyph)),
          title_(std::move(title)),
          description_(std::move(description)),
          chevron_(std::move(chevron)) {
        for (auto* part : {glyph_.get(), title_.get(), description_.get(), chevron_.get()}) {
            part->setUserInteractionEnabled(false);
        }
        addSubview(glyph_);
        addSubview(title_);
        addSubview(description_);
        addSubview(chevron_);
    }
    // The glyph is a 32-point square centred vertically. The text starts at x 64 and leaves 48
    // points for the gap, the chevron and the margin; at a width of 350 it is 238 wide. The
    // description fills the space down to 14 points above the bottom.
    void layoutSubviews() override {
        Rect area = bounds();
        glyph_->setFrame(Rect(18, (area.height - 32) / 2, 32, 32));
        double textX = 18 + 32 + 14;
        double textWidth = std::max(0.0, area.width - textX - 14 - 16 - 18);
        title_->setFrame(Rect(textX, 14, textWidth, 22));
        description_->setFrame(Rect(textX, 38, textWidth, std::max(0.0, area.height - 52)));
        chevron_->setFrame(Rect(area.width - 18 - 16, (area.height - 22) / 2, 16, 22));
    }

private:
    std::shared_ptr<Label> glyph_, title_, description_, chevron_;
};

}  // namespace

std::shared_ptr<View> ProductAccountViewController::serviceCard(Service) {
    const bool zh = chinese();
    auto glyph = label("⇄", 26, kAccent);
    auto title = label(texts::relayTitle.in(zh), 17, kPrimary, FontWeight::semibold);
    title->setNumberOfLines(1);
    auto description = label(texts::relayDescription.in(zh), 15, kSecondary);
    auto chevron = label("›", 22, kSecondary);
    auto card = std::make_shared<ServiceCard>(glyph, title, description, chevron);
    card->setBackgroundColor(kSurface);
    card->setCornerRadius(16);
    card->setAccessibilityLabel(texts::relayTitle.in(zh));
    card->setAccessibilityHint(texts::relayDescription.in(zh));
    auto weak = weakSelf(this);
    // A tap opens the relay page from this account page.
    card->addAction(ControlEvent::touchUpInside, [weak] {
        if (auto self = weak.lock()) self->openRelay();
    });
    return card;
}

void ProductAccountViewController::openRelay() {
    openService(Service::relay);
}

void ProductAccountViewController::openService(Service kind) {
    // Without a session nothing opens; accountChanged handles the signed-out state.
    if (!services_.client->state().session) {
        accountChanged();
        return;
    }
    auto* w = window();
    if (!w) return;
    // Ends any text editing before the new page covers this one.
    if (auto* responder = w->firstResponder()) responder->resignFirstResponder();
    // The new page shares this page's client, runtime and language function.
    auto page = std::make_shared<ProductAccountViewController>(services_);
    page->service = kind;
    auto container = embed(page);
    auto stack = w->presentationStack();
    if (stack.empty()) return;
    // relayPage_ is set only when a presenter exists, so relayPage() stays empty if nothing was
    // presented.
    relayPage_ = page;
    stack.back()->present(std::move(container), true);
}

void ProductAccountViewController::renderService() {
    const bool zh = chinese();
    auto heading = label(texts::relayDescription.in(zh), 22, kPrimary, FontWeight::bold);
    content_->addArranged(panel({heading}));
    content_->addArranged(panel({label(texts::relayCountsTitle.in(zh), 17, kPrimary, FontWeight::semibold),
                                 label(texts::relayCountsBody.in(zh), 17, kSecondary)}));
    relayStatus_ = label(texts::relayChecking.in(zh), 15, kSecondary);
    // Recorded here; accountChanged, loadRelayUsage and relayReply compare against it to detect a
    // changed session.
    relaySessionRevision_ = services_.client->accountSessionRevision();
    content_->addArranged(panel({relayStatus_}));
}

void ProductAccountViewController::stopRelayRefresh() {
    if (relayRefresh_) relayRefresh_->cancel();
    relayRefresh_.reset();
}

// Cancels any pending reload first, so at most one reload chain exists.
void ProductAccountViewController::loadRelayUsage() {
    stopRelayRefresh();
    const auto& client = *services_.client;
    // It fetches only while visible, active, signed in with the recorded revision, not already
    // loading, and after renderService made the status label.
    bool ready = relayVisible_ && services_.runtime->application().isActive() && client.state().session &&
                 relaySessionRevision_ && *relaySessionRevision_ == client.accountSessionRevision() &&
                 !relayLoading_ && relayStatus_;
    if (!ready) return;
    relayLoading_ = true;
    auto weak = weakSelf(this);
    services_.client->fetchRelayUsage([weak](AccountResult<ProductAccountRelayUsage> reply) {
        if (auto self = weak.lock()) self->relayReply(std::move(reply));
    });
}

void ProductAccountViewController::relayReply(AccountResult<ProductAccountRelayUsage> reply) {
    // Cleared first so a later loadRelayUsage can fetch again even when this reply is dropped.
    relayLoading_ = false;
    const auto& client = *services_.client;
    // Checked again because the page may have hidden, gone inactive or lost its session while the
    // request was out.
    bool usable = relayVisible_ && services_.runtime->application().isActive() && client.state().session &&
                  relaySessionRevision_ && *relaySessionRevision_ == client.accountSessionRevision() &&
                  relayStatus_;
    if (!usable) return;
    const bool zh = chinese();
    // A failure or a negative used count keeps the last good text. "Unavailable" is shown only if
    // no good reply has come yet.
    if (reply && (!reply->usedBytes || *reply->usedBytes >= 0)) {
        std::string text = relayUsageText(*reply, zh);
        // It relays out only when the text changed, since identical replies arrive every period.
        if (relayStatus_->text() != text) {
            relayStatus_->setText(std::move(text));
            content_->setNeedsLayout();
        }
        relayHasResult_ = true;
    } else if (!relayHasResult_) {
        relayStatus_->setText(texts::relayUnavailable.in(zh));
    }
    auto weak = weakSelf(this);
    // It reloads after every usable reply, whether it succeeded or failed. An unusable reply
    // schedules nothing, and the chain restarts only through viewDidAppear or didBecomeActive.
    relayRefresh_ = services_.runtime->main().schedule(kReloadPeriod, [weak] {
        if (auto self = weak.lock()) self->loadRelayUsage();
    });
}

}  // namespace slate::account::ui
