#include "support/ratio_reporter.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace kesto::bench {

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        if (run.error_occurred || run.iterations == 0) continue;
        // With repetitions, the mean stands for the arm (the single runs may not be reported).
        const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
        if (run.run_type != Run::RT_Iteration && !mean) continue;
        const std::string& name = run.run_name.function_name;
        Sample& s = samples_[name];
        if (s.from_mean && !mean) continue;
        if (mean && !s.from_mean) s = Sample{0, 0, true};
        s.seconds += run.real_accumulated_time / static_cast<double>(run.iterations);
        ++s.count;
        if (std::find(order_.begin(), order_.end(), name) == order_.end()) order_.push_back(name);
    }
}

void RatioReporter::Finalize() {
    ConsoleReporter::Finalize();
    std::map<std::string, std::string> baselines;  // group -> its baseline arm's full name
    std::size_t width = 0;
    for (const auto& name : order_) {
        width = std::max(width, name.size());
        const auto slash = name.rfind('/');
        if (slash != std::string::npos && name.compare(slash + 1, 9, "baseline_") == 0) {
            baselines[name.substr(0, slash)] = name;
        }
    }
    auto& out = GetOutputStream();
    out << "\nRatio of real time to the group's baseline (lower is faster; 1.00 = same):\n";
    for (const auto& name : order_) {
        const auto slash = name.rfind('/');
        if (slash == std::string::npos) continue;
        const auto base = baselines.find(name.substr(0, slash));
        if (base == baselines.end() || base->second == name) continue;
        const double baseline = mean(base->second);
        if (baseline <= 0) continue;
        const double seconds = mean(name);
        const bool micro = seconds < 1e-3;
        char line[512];
        std::snprintf(line, sizeof line, "  %-*s %9.3f %s %7.2fx  (%s)\n", static_cast<int>(width),
                      name.c_str(), seconds * (micro ? 1e6 : 1e3), micro ? "us" : "ms",
                      seconds / baseline, base->second.substr(slash + 1).c_str());
        out << line;
    }
}

double RatioReporter::mean(const std::string& name) const {
    const auto it = samples_.find(name);
    if (it == samples_.end() || it->second.count == 0) return 0;
    return it->second.seconds / it->second.count;
}

int run_main(int argc, char** argv, const std::function<bool()>& prepare) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!prepare()) return 1;
    const auto options = isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                               : benchmark::ConsoleReporter::OO_Tabular;
    RatioReporter reporter(options);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace kesto::bench
