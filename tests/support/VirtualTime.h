#pragma once
// A virtual clock and a hand-drained queue on it: the usual rig for testing
// timer-driven components without waiting.

#include <memory>

#include "platform/Clock.h"
#include "platform/DispatchQueue.h"

namespace slate::test {

class VirtualTime {
public:
    explicit VirtualTime(const char* label = "test.queue")
        : clock(std::make_shared<VirtualClock>()), queue(label, clock) {}

    // Moves time forward by `seconds`, stopping at every deadline on the way
    // to run the queue, so each piece of work sees the time it was due at and
    // anything it arms is measured from there.
    void advance(double seconds) {
        double target = clock->uptime() + seconds;
        queue.drain();
        while (auto next = clock->nextDeadline()) {
            if (*next > target) break;
            clock->advance(*next - clock->uptime());
            queue.drain();
        }
        clock->advance(target - clock->uptime());
        queue.drain();
    }

    std::size_t drain() { return queue.drain(); }
    double now() const { return clock->uptime(); }

    std::shared_ptr<VirtualClock> clock;
    ManualQueue queue;
};

}  // namespace slate::test
