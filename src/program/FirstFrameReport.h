#pragma once
// The program's first-frame report: made only when the program's switches
// name the report service ("FirstFrameAnalyticsBaseURL", https only), with
// its own queue, an HTTPS client that verifies the service's certificate,
// its state file in the Application Support folder and its token in the
// secret store.

#include <functional>
#include <memory>

#include "platform/ApplicationLifecycle.h"
#include "platform/DispatchQueue.h"
#include "platform/HttpClient.h"
#include "platform/InfoPlist.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "receiver/FirstFrameAnalytics.h"

namespace slate::program {

struct FirstFrameReport {
    std::shared_ptr<ThreadQueue> queue;
    std::shared_ptr<HttpClient> http;
    std::shared_ptr<FirstFrameAnalytics> analytics;  // null: the report is off
};

// Continues a pending delivery each time the application becomes active
// again, as the windowed start-up does.
class FirstFrameReportResumer final : public ApplicationLifecycleObserver {
public:
    explicit FirstFrameReportResumer(std::weak_ptr<FirstFrameAnalytics> analytics)
        : analytics_(std::move(analytics)) {}
    void applicationDidBecomeActive() override {
        if (auto analytics = analytics_.lock()) analytics->resume();
    }

private:
    const std::weak_ptr<FirstFrameAnalytics> analytics_;
};

// `applicationActive` runs on the main queue.
FirstFrameReport makeFirstFrameReport(const InfoPlist& info, const Paths& paths,
                                      std::shared_ptr<SecretStore> secrets, std::shared_ptr<DispatchQueue> main,
                                      std::function<bool()> applicationActive);

}  // namespace slate::program
