#pragma once
// A console reporter that also keeps each benchmark's mean time per
// iteration, so a program can print ratios after the table.

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace slate::bench {

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    enum class Clock { real, cpu };
    explicit CollectingReporter(Clock clock) : clock_(clock) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            const double total = clock_ == Clock::real ? run.real_accumulated_time : run.cpu_accumulated_time;
            seconds[run.benchmark_name()] = total / double(run.iterations);
        }
    }
    std::map<std::string, double> seconds;

private:
    Clock clock_;
};

}  // namespace slate::bench
