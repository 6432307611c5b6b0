// The running-game check runs on the main thread at every poll (every 5 seconds) and before every
// download phase, so listing the processes and comparing their executables must stay far below a
// frame's time.
#include "core/release/manifest.h"
#include "launch/game_running.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

namespace {

void BM_ListProcesses(benchmark::State& state)
{
    size_t count = 0;
    for (auto _ : state) {
        auto processes = tarvo2::listProcesses();
        count = processes.size();
        benchmark::DoNotOptimize(processes);
    }
    state.counters["processes"] = double(count);
}
BENCHMARK(BM_ListProcesses)->Unit(benchmark::kMicrosecond);

// The whole check as a poll makes it, for a game that is not running: every process is compared.
void BM_GameRunningNotFound(benchmark::State& state)
{
    tarvo2::Manifest manifest;
    manifest.run = "true"; // a file that is there and not running
    for (auto _ : state) {
        bool running = tarvo2::gameRunning(&manifest, "/usr/bin", tarvo2::listProcesses(), getpid());
        benchmark::DoNotOptimize(running);
    }
}
BENCHMARK(BM_GameRunningNotFound)->Unit(benchmark::kMicrosecond);

// The same check as the poll makes it: a stat of each process's executable rules out the ones that
// cannot run the game before anything else of them is read.
void BM_GameRunningNowNotFound(benchmark::State& state)
{
    tarvo2::Manifest manifest;
    manifest.run = "true"; // a file that is there and not running
    for (auto _ : state) {
        bool running = tarvo2::gameRunningNow(&manifest, "/usr/bin", getpid());
        benchmark::DoNotOptimize(running);
    }
}
BENCHMARK(BM_GameRunningNowNotFound)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
