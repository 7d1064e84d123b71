// The display reporter that --benchmark_format asks for, followed by the ratios of named
// benchmarks' wall times per iteration: a remote call against the raw TCP round trip of the same
// sizes, measured in the same run on the same machine.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korva::bench {

struct Ratio {
    std::string numerator;    // a benchmark's name with its arguments, e.g. "Call/5"
    std::string denominator;  // the one it is held against
};

class RatioReporter : public benchmark::BenchmarkReporter {
  public:
    explicit RatioReporter(std::vector<Ratio> ratios)
        : inner_(benchmark::CreateDefaultDisplayReporter()), ratios_(std::move(ratios)) {}

    bool ReportContext(const Context& context) override { return inner_->ReportContext(context); }

    void ReportRuns(const std::vector<Run>& runs) override {
        inner_->ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations == 0)
                continue;
            // Of repeated runs the median stands for the benchmark, else each run in turn.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median)
                continue;
            std::string key = run.run_name.function_name;
            if (!run.run_name.args.empty())
                key += "/" + run.run_name.args;
            // As the table shows it, in seconds.
            const double seconds =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (median || !medians_.count(key))
                seconds_[key] = seconds;
            if (median)
                medians_[key] = true;
        }
    }

    void Finalize() override {
        inner_->Finalize();
        // A console table gets its ratios below it; other formats stay parseable on stdout.
        FILE* out = dynamic_cast<benchmark::ConsoleReporter*>(inner_.get()) ? stdout : stderr;
        std::fflush(stdout);
        for (const Ratio& r : ratios_) {
            auto n = seconds_.find(r.numerator), d = seconds_.find(r.denominator);
            if (n == seconds_.end() || d == seconds_.end() || d->second <= 0)
                continue;
            std::fprintf(out, "%-44s %8.2f us / %8.2f us = %5.2fx %s\n", r.numerator.c_str(),
                         n->second * 1e6, d->second * 1e6, n->second / d->second,
                         r.denominator.c_str());
        }
        std::fflush(out);
    }

  private:
    std::unique_ptr<benchmark::BenchmarkReporter> inner_;
    std::vector<Ratio> ratios_;
    std::map<std::string, double> seconds_;
    std::map<std::string, bool> medians_;
};

// main() of a benchmark program that reports `ratios` after its table.
inline int RunWithRatios(int argc, char** argv, std::vector<Ratio> ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter(std::move(ratios));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace korva::bench
