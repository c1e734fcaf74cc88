#pragma once

// What every benchmark program shares: the console table followed by each arm's time as a ratio
// to its group's baseline, measured in the same run.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace kesto::bench {

// The console table, then every arm's real time over its group's baseline arm. The group is the
// arm's name up to its last '/'; the baseline is the group's arm whose last part starts with
// "baseline_". Arguments (`->Arg`) are not part of the name, so each group's arms are averaged
// over them; with repetitions, the mean aggregate stands for the arm.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

  private:
    struct Sample {
        double seconds = 0;
        int count = 0;
        bool from_mean = false;
    };
    double mean(const std::string& name) const;

    std::map<std::string, Sample> samples_;
    std::vector<std::string> order_;
};

// The body of a benchmark program's main(): reads the library's options, calls `prepare` (which
// registers the arms and may refuse to run by returning false) and runs the arms with the ratio
// reporter. Returns the exit status.
int run_main(int argc, char** argv, const std::function<bool()>& prepare);

}  // namespace kesto::bench
