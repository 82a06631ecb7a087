/*
 * Builds the first-frame report's parts only when the info settings give a base URL; otherwise all
 * three pointers are returned null.
 */
#include "FirstFrameReport.h"

#include <string>

namespace slate::program {

FirstFrameReport makeFirstFrameReport(const InfoPlist& info, const Paths& paths,
                                      std::shared_ptr<SecretStore> secrets, std::shared_ptr<DispatchQueue> main,
                                      std::function<bool()> applicationActive) {
    FirstFrameReport report;
    auto baseURL = FirstFrameAnalytics::baseURLSetting(info);
    // Without a base URL nothing is created, not even the queue or the HTTP client.
    if (!baseURL) return report;
    report.queue = std::make_shared<ThreadQueue>(std::string(FirstFrameAnalytics::kQueueLabel));
    report.http = std::make_shared<HttpClient>();
    FirstFrameAnalytics::Config config;
    config.baseURL = std::move(baseURL);
    config.stateFile = paths.applicationSupport() / std::string(FirstFrameAnalytics::kStateFileName);
    FirstFrameAnalytics::Dependencies dependencies;
    // The queue and client are shared between the returned report and the analytics, so the
    // report's fields are the very objects the analytics runs on.
    dependencies.queue = report.queue;
    dependencies.main = std::move(main);
    dependencies.http = report.http;
    dependencies.secrets = std::move(secrets);
    dependencies.applicationActive = std::move(applicationActive);
    report.analytics = FirstFrameAnalytics::create(std::move(config), std::move(dependencies));
    return report;
}

}  // namespace slate::program
