// What the cipher benchmarks share: the "min" statistic over repetitions and
// a console reporter that keeps the fastest processor time of every
// benchmark, from which the ratios to OpenSSL are printed.
#ifndef BENCH_BENCH_RATIO_H
#define BENCH_BENCH_RATIO_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace bench_ratio {

inline double Fastest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "min") continue;
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Iteration && times.count(name) && run.GetAdjustedCPUTime() > times[name])
                continue;
            times[name] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace bench_ratio

#endif
