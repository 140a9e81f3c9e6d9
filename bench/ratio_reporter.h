// A console reporter for benchmarks that run several repetitions: it shows
// the aggregates (every run when there is only one), keeps each
// benchmark's best items per second, and prints the listed ratios of those
// best figures at the end. The machines are shared: the best run is the
// one least disturbed by other work.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vqbench {

// a's items per second over b's (for one thread that is b's time per item
// over a's), divided by c's over d's when those are given. Names are
// "<function>/threads:<n>".
struct Ratio {
    Ratio(const char* what_, std::string a_, std::string b_, std::string c_ = "", std::string d_ = "")
        : what(what_), a(std::move(a_)), b(std::move(b_)), c(std::move(c_)), d(std::move(d_)) {}
    const char* what;
    std::string a, b, c, d;
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate || run.repetitions <= 1) shown.push_back(run);
        }
        ConsoleReporter::ReportRuns(shown);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type == Run::RT_Aggregate) continue;
            auto it = run.counters.find("items_per_second");
            if (it == run.counters.end()) continue;
            double& best = rates_[run.run_name.function_name + "/threads:" + std::to_string(run.threads)];
            best = std::max(best, it->second.value);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nRatios:\n");
        for (const Ratio& r : ratios_) {
            double value = quotient(r.a, r.b);
            if (!r.c.empty()) {
                const double base = quotient(r.c, r.d);
                value = base > 0 ? value / base : 0;
            }
            if (value > 0) std::printf("  %-70s %6.2f\n", r.what, value);
        }
    }

private:
    // 0 when a figure is missing (a filtered run).
    double quotient(const std::string& a, const std::string& b) const {
        auto ra = rates_.find(a), rb = rates_.find(b);
        if (ra == rates_.end() || rb == rates_.end() || ra->second <= 0 || rb->second <= 0) return 0;
        return ra->second / rb->second;
    }

    std::vector<Ratio> ratios_;
    std::map<std::string, double> rates_;
};

// Runs the benchmarks of the program with the reporter.
inline int runWithRatios(int argc, char** argv, std::vector<Ratio> ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(std::move(ratios));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace vqbench
