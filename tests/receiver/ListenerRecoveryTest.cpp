// The listener's recovery when it cannot listen (its port is taken): six
// rebuilds after 0.25, 0.5, 1, 2, 4 and 4 seconds of virtual time, then the
// final failure text, shown and handed to the screen once, and the screen's
// retry action bringing the listener back once the port is free.

#include "receiver/ForegroundListenerRecoveryPolicy.h"
#include "receiver/ForegroundVisibilityGate.h"
#include "receiver/ReceiverTestRig.h"

namespace slate::test {
namespace {

const std::string kFinalFailure =
    "接收服务暂时无法启动，画面还未连接。可点重试重新打开接收端口；账号和配对记录会保留。";
const std::string kNotReadyPrefix = "接收服务尚未就绪，正在重试：";

// Holds `port` on the wildcard address as the receiver's listener would.
class PortBlocker {
public:
    explicit PortBlocker(std::uint16_t port) {
        fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int zero = 0;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
    }
    ~PortBlocker() { release(); }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

TEST(ListenerRecovery, ATakenPortIsRetriedOnScheduleThenReportedOnceAndTheRetryActionRecovers) {
    SLATE_REQUIRE_ISOLATION();
    ReceiverRig rig;
    const std::uint16_t port = freeTcpPort();
    PortBlocker blocker(port);
    rig.start(port);
    rig.pair(rig.newHost(), false);

    for (std::size_t attempt = 1; attempt <= ForegroundListenerRecoveryPolicy::delays.size(); ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(rig.logs.waitFor("receiver listener stage=retry-scheduled", attempt));
        rig.clock->advance(ForegroundListenerRecoveryPolicy::delays[attempt - 1]);
    }
    ASSERT_TRUE(rig.screen->waitForStatus(kFinalFailure));
    ASSERT_TRUE(rig.screen->listenerFailures.waitForCount(1));
    EXPECT_EQ(rig.screen->listenerFailures.values().front(), kFinalFailure);
    const auto statuses = rig.screen->statuses.values();
    const auto notReady = std::count_if(statuses.begin(), statuses.end(),
                                        [](const std::string& s) { return s.starts_with(kNotReadyPrefix); });
    EXPECT_EQ(notReady, 7);

    // The last listener's readiness check, and any later failure in this
    // foreground period, report nothing more.
    rig.clock->advance(2);
    rig.settle();
    rig.settle();
    EXPECT_EQ(rig.logs.count("receiver listener stage=retry-scheduled"), 6u);
    EXPECT_EQ(rig.screen->listenerFailures.size(), 1u);
    EXPECT_EQ(rig.screen->statusCount(kFinalFailure), 1u);

    // The screen's retry action, once the port is free.
    blocker.release();
    const std::size_t ready = rig.logs.count("receiver listener stage=ready");
    rig.receiver->ensureListening();
    ASSERT_TRUE(rig.logs.waitFor("receiver listener stage=ready", ready + 1));
    HostSocket socket(port);
    EXPECT_TRUE(socket.connected());
}

TEST(ListenerRecoveryPolicy, GivesSixDelaysOneAtATimeAndStartsOverAfterAReset) {
    ForegroundListenerRecoveryPolicy policy;
    std::vector<double> delays;
    std::uint64_t lastTicket = 0;
    while (auto retry = policy.schedule()) {
        EXPECT_FALSE(policy.schedule()) << "a second retry while one is pending";
        EXPECT_GT(retry->ticket, lastTicket);
        lastTicket = retry->ticket;
        delays.push_back(retry->delay);
        policy.pending = false;  // the rebuild ran
    }
    EXPECT_EQ(delays, (std::vector<double>{0.25, 0.5, 1, 2, 4, 4}));

    policy.reset();
    auto first = policy.schedule();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->delay, 0.25);
    // A reset makes the pending retry's ticket stale.
    policy.reset();
    EXPECT_NE(policy.revision, first->ticket);
    EXPECT_FALSE(policy.pending);
}

TEST(ForegroundVisibilityGate, TokensGoStaleWithEveryChangeOfTheForegroundFlag) {
    ForegroundVisibilityGate gate;
    const auto start = gate.token();
    EXPECT_EQ(start, (ForegroundVisibilityGate::Token{0, true}));
    EXPECT_TRUE(gate.isCurrent(start, true));
    EXPECT_FALSE(gate.isCurrent(start, false));
    EXPECT_EQ(gate.transition(true), start) << "no change, no new epoch";

    const auto away = gate.transition(false);
    EXPECT_EQ(away, (ForegroundVisibilityGate::Token{1, false}));
    EXPECT_FALSE(gate.isCurrent(start, true));
    EXPECT_TRUE(gate.isCurrent(away, false));
    bool ran = false;
    EXPECT_FALSE(gate.withCurrent(start, true, [&] { ran = true; }));
    EXPECT_FALSE(ran);

    gate.noteNetworkChangeInBackground();
    EXPECT_TRUE(gate.networkChangedInBackground());
    const auto back = gate.transition(true);
    EXPECT_EQ(back.epoch, 2u);
    EXPECT_TRUE(gate.networkChangedInBackground()) << "kept until the next stay away";
    gate.noteNetworkChangeInBackground();  // ignored in the foreground
    EXPECT_TRUE(gate.withCurrent(back, true, [&] { ran = true; }));
    EXPECT_TRUE(ran);
    gate.transition(false);
    EXPECT_FALSE(gate.networkChangedInBackground());
}

}  // namespace
}  // namespace slate::test
