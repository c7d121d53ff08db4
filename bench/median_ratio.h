// The closing lines of the benchmarks that compare the project with a peer: each side's median time
// per iteration over the repetitions, and project time / peer time (below 1: the project is faster).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zorv::bench {

enum class clock { real, cpu };

// The console report, keeping every repetition's real and CPU time per iteration (seconds) by benchmark
// name: the function name, then "/" and the arguments when it has any. The CPU time is the process's
// when the benchmark asks for MeasureProcessCPUTime, the benchmark thread's otherwise.
class median_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
                std::string name = run.run_name.function_name;
                if (!run.run_name.args.empty()) {
                    name += "/" + run.run_name.args;
                }
                const auto iterations = static_cast<double>(run.iterations);
                seconds_[{name, clock::real}].push_back(run.real_accumulated_time / iterations);
                seconds_[{name, clock::cpu}].push_back(run.cpu_accumulated_time / iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The median over the repetitions; 0 when the benchmark did not run.
    double median_seconds(const std::string& name, clock which = clock::real) const {
        const auto found = seconds_.find({name, which});
        if (found == seconds_.end() || found->second.empty()) {
            return 0;
        }
        std::vector<double> s = found->second;
        std::sort(s.begin(), s.end());
        const size_t n = s.size();
        return n % 2 != 0 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }

    size_t repetitions(const std::string& name) const {
        const auto found = seconds_.find({name, clock::real});
        return found == seconds_.end() ? 0 : found->second.size();
    }

private:
    std::map<std::pair<std::string, clock>, std::vector<double>> seconds_;
};

// One closing line: what is compared, then each side as a label and its benchmark's name, and the
// clock compared (CPU time for multi-threaded code measured with MeasureProcessCPUTime).
struct comparison {
    std::string what;
    std::string project;
    std::string project_run;
    std::string peer;
    std::string peer_run;
    clock which = clock::real;
};

// The lines whose two benchmarks ran (not filtered out, not failed), under one heading.
inline void print_ratios(const median_reporter& reporter, const std::vector<comparison>& lines) {
    bool heading = false;
    for (const comparison& c : lines) {
        const double ours = reporter.median_seconds(c.project_run, c.which);
        const double theirs = reporter.median_seconds(c.peer_run, c.which);
        if (ours <= 0 || theirs <= 0) {
            continue;
        }
        if (!heading) {
            std::printf("\nmedian time per iteration over the repetitions; ratio = project / peer"
                        " (below 1: the project is faster)\n");
            heading = true;
        }
        std::printf("%s%s: %s %.4g ms, %s %.4g ms, %s / %s = %.3f (%zu and %zu repetitions)\n", c.what.c_str(),
                    c.which == clock::cpu ? " (process CPU time)" : "",
                    c.project.c_str(), ours * 1e3, c.peer.c_str(), theirs * 1e3, c.project.c_str(), c.peer.c_str(),
                    ours / theirs, reporter.repetitions(c.project_run), reporter.repetitions(c.peer_run));
    }
}

// Runs the benchmarks that the arguments select through the reporter, each `repetitions` times unless
// the arguments set --benchmark_repetitions. Returns the exit code of main.
inline int run_benchmarks(int argc, char** argv, median_reporter& reporter, int repetitions) {
    std::vector<char*> args(argv, argv + argc);
    const bool repetitions_given = std::any_of(args.begin(), args.end(), [](const char* a) {
        return std::strncmp(a, "--benchmark_repetitions", 23) == 0;
    });
    std::string flag = "--benchmark_repetitions=" + std::to_string(repetitions);
    if (!repetitions_given) {
        args.insert(args.begin() + (argc > 0 ? 1 : 0), flag.data());
    }
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace zorv::bench
