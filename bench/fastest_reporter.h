// Console output of a benchmark program, keeping the fastest repetition of
// each benchmark for the program's own comparison at the end.
#ifndef BENCH_FASTEST_REPORTER_H
#define BENCH_FASTEST_REPORTER_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class FastestReporter : public benchmark::ConsoleReporter {
public:
    FastestReporter()
        : ConsoleReporter(OO_Tabular)
    {
    }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            const double time = run.GetAdjustedRealTime();
            auto [it, inserted] = times_.emplace(run.run_name.function_name, time);
            if (!inserted && time < it->second)
                it->second = time;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Fastest time of a benchmark in its time unit, 0 when it did not run.
    double fastest(const std::string& name) const
    {
        const auto it = times_.find(name);
        return it == times_.end() ? 0 : it->second;
    }

private:
    std::map<std::string, double> times_;
};

#endif
