// Parsing and writing the two large JSON documents of the update engine: a 100,000-file
// manifest and the state store with a record for each of those files.

#include "bench_data.h"

#include "core/release/manifest.h"
#include "core/update/state_file.h"

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

using namespace tarvo2;

constexpr size_t kFiles = 100000;

const std::string& manifestText()
{
    static const std::string text = bench::generatedManifest(kFiles);
    return text;
}

const StateStore& store()
{
    static const StateStore value = bench::generatedStore(kFiles);
    return value;
}

void BM_ParseManifest(benchmark::State& state)
{
    const std::string& text = manifestText();
    for (auto _ : state) {
        // The body arrives from the network in a buffer of its own, which the manifest keeps.
        state.PauseTiming();
        std::string body;
        body.reserve(text.size() + simdjson::SIMDJSON_PADDING);
        body = text;
        state.ResumeTiming();
        ManifestPtr manifest = parseManifest(std::move(body));
        if (!manifest || manifest->files.size() != kFiles)
            state.SkipWithError("manifest not parsed");
        benchmark::DoNotOptimize(manifest);
        state.PauseTiming();
        manifest.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.counters["MB"] = double(text.size()) / 1e6;
}
BENCHMARK(BM_ParseManifest)->Unit(benchmark::kMillisecond);

// simdjson's own part of BM_ParseManifest: with a new parser per document, as parseManifest
// works, and with one parser reused, whose buffers are already in memory. The difference is the
// cost of first touching the parser's fresh pages on this machine.
void BM_SimdjsonDomNewParser(benchmark::State& state)
{
    const std::string& text = manifestText();
    for (auto _ : state) {
        simdjson::dom::parser parser;
        simdjson::dom::element root;
        if (parser.parse(text.data(), text.size(), true).get(root))
            state.SkipWithError("not parsed");
        benchmark::DoNotOptimize(root);
    }
}
BENCHMARK(BM_SimdjsonDomNewParser)->Unit(benchmark::kMillisecond);

void BM_SimdjsonDomReusedParser(benchmark::State& state)
{
    const std::string& text = manifestText();
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element root;
        if (parser.parse(text.data(), text.size(), true).get(root))
            state.SkipWithError("not parsed");
        benchmark::DoNotOptimize(root);
    }
}
BENCHMARK(BM_SimdjsonDomReusedParser)->Unit(benchmark::kMillisecond);

void BM_ParseState(benchmark::State& state)
{
    const std::string text = serializeState(store());
    for (auto _ : state) {
        StateStore parsed = parseState(text);
        if (parsed.size() != kFiles)
            state.SkipWithError("store not parsed");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.counters["MB"] = double(text.size()) / 1e6;
}
BENCHMARK(BM_ParseState)->Unit(benchmark::kMillisecond);

void BM_SerializeState(benchmark::State& state)
{
    const StateStore& records = store();
    for (auto _ : state) {
        std::string text = serializeState(records);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_SerializeState)->Unit(benchmark::kMillisecond);

// loadState and saveState with the real file: reading, parsing, serialising, the atomic write.
class StateFile : public benchmark::Fixture {
public:
    void SetUp(const benchmark::State&) override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvo2-bench.XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        m_dir = pattern;
        saveState(m_dir, store());
    }
    void TearDown(const benchmark::State&) override
    {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

protected:
    std::string m_dir;
};

BENCHMARK_DEFINE_F(StateFile, LoadState)(benchmark::State& state)
{
    for (auto _ : state) {
        StateStore loaded = loadState(m_dir);
        if (loaded.size() != kFiles)
            state.SkipWithError("store not loaded");
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK_REGISTER_F(StateFile, LoadState)->Unit(benchmark::kMillisecond);

BENCHMARK_DEFINE_F(StateFile, SaveState)(benchmark::State& state)
{
    const StateStore& records = store();
    for (auto _ : state) {
        if (!saveState(m_dir, records))
            state.SkipWithError("store not saved");
    }
}
BENCHMARK_REGISTER_F(StateFile, SaveState)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
