// Console output of a benchmark program, keeping the fastest repetition of
// each benchmark (and the lowest value of each of its counters) for the
// program's own comparison at the end; and the run of a program's
// benchmarks with their repetitions interleaved at random, so that a change
// of the machine's load touches all alike.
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
            const std::string& name = run.run_name.function_name;
            keep_lowest(times_, name, run.GetAdjustedRealTime());
            for (const auto& [counter, value] : run.counters)
                keep_lowest(counters_, name + "/" + counter, value.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Fastest time of a benchmark in its time unit, 0 when it did not run.
    double fastest(const std::string& name) const { return lookup(times_, name); }
    // Lowest value of one of its counters over the repetitions, 0 when none.
    double lowest(const std::string& name, const std::string& counter) const
    {
        return lookup(counters_, name + "/" + counter);
    }

private:
    static void keep_lowest(std::map<std::string, double>& values, const std::string& key, double value)
    {
        auto [it, inserted] = values.emplace(key, value);
        if (!inserted && value < it->second)
            it->second = value;
    }
    static double lookup(const std::map<std::string, double>& values, const std::string& key)
    {
        const auto it = values.find(key);
        return it == values.end() ? 0 : it->second;
    }
    std::map<std::string, double> times_;
    std::map<std::string, double> counters_;
};

// Runs the benchmarks that the command line selects, their repetitions
// interleaved at random, through the reporter; false on a bad argument.
inline bool run_interleaved(int argc, char** argv, FastestReporter& reporter)
{
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return true;
}

#endif
