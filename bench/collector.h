// What both benchmark programs keep of Google Benchmark's runs: for each
// case, its fastest repetition (a shared machine only ever adds time), as
// seconds per item for one thread and as the CPU seconds a run reported;
// the console shows the medians, or the single runs when there is one
// repetition.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace zelk::bench {

class Collector : public benchmark::ConsoleReporter {
public:
    // Colour only on a terminal, so that a copy through tee stays plain.
    Collector() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") shown.push_back(run);
                continue;
            }
            if (run.error_occurred) continue;
            if (run.repetitions <= 1) shown.push_back(run);
            // Threaded runs are keyed "<name>/threads:T"; their rate is that
            // of all T threads together, so one thread's cost is T / rate.
            std::string name = run.run_name.function_name;
            if (!run.run_name.threads.empty()) name += "/" + run.run_name.threads;
            const auto rate = run.counters.find("items_per_second");
            if (rate != run.counters.end() && rate->second.value > 0.0) {
                keepLeast(cost_, name, double(run.threads) / rate->second.value);
            }
            const auto cpu = run.counters.find("cpu_s");
            if (cpu != run.counters.end()) keepLeast(cpu_, name, cpu->second.value);
        }
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    }

    // Seconds per item (per channel-sample) for one thread; NaN if not run.
    double cost(const std::string& name) const { return find(cost_, name); }
    // The "cpu_s" counter of the fastest run; NaN if none.
    double cpu(const std::string& name) const { return find(cpu_, name); }

private:
    static void keepLeast(std::map<std::string, double>& m, const std::string& name, double value) {
        const auto it = m.find(name);
        if (it == m.end() || value < it->second) m[name] = value;
    }
    static double find(const std::map<std::string, double>& m, const std::string& name) {
        const auto it = m.find(name);
        return it == m.end() ? NAN : it->second;
    }
    std::map<std::string, double> cost_;
    std::map<std::string, double> cpu_;
};

}  // namespace zelk::bench
