// Feature tensor of one 10-second chunk (160 000 samples): the FFT path as the
// classifier runs it (FrontEnd::chunkFeatures, tables already built),
// the engine alone, and the direct double-precision DFT path for reference.
// Compare with bench/fbank_peer.py (torchaudio's Kaldi fbank on the same chunk).
// On a shared machine read the CPU column and the _min aggregate: the fastest of
// the repetitions is the least disturbed by other processes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "FixtureChunk.h"
#include "audio/FrontEnd.h"
#include "base/MLMultiArray.h"
#include "features/MelKernel.h"
#include "features/MelSpecD.h"

namespace {

// The feature tests' fixture chunk: three tones and LCG noise, as bench/fbank_peer.py.
std::vector<float> chunk() { return coreml::fixture::fixtureChunk(); }

// The chunk's model input as the classifier and the training extractor make it.
void BM_makeMLMultiArray(benchmark::State& state) {
    const std::vector<float> samples = chunk();
    benchmark::DoNotOptimize(coreml::FrontEnd::chunkFeatures(samples));  // tables built
    for (auto _ : state) benchmark::DoNotOptimize(coreml::FrontEnd::chunkFeatures(samples));
}
double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_makeMLMultiArray)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(6)
    ->ComputeStatistics("min", minimum);

void engineRun(benchmark::State& state, int32_t spectroType) {
    const std::vector<float> samples = chunk();
    for (auto _ : state) {
        coreml::MelSpecD engine;
        engine.setSpectroType(spectroType);
        engine.setSignal(samples.data(), static_cast<int32_t>(samples.size()));
        benchmark::DoNotOptimize(engine.getMelSpectro()[0]);
    }
}

void BM_engineFft(benchmark::State& state) { engineRun(state, 2); }
BENCHMARK(BM_engineFft)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(6)->ComputeStatistics("min", minimum);

void BM_engineDirectDft(benchmark::State& state) { engineRun(state, 1); }
BENCHMARK(BM_engineDirectDft)->Unit(benchmark::kMillisecond);

// The engine on the FFT path with the SSE2 baseline kernel forced.
void BM_engineFftBaselineKernel(benchmark::State& state) {
    coreml::melkernel::setBaselineOnly(true);
    engineRun(state, 2);
    coreml::melkernel::setBaselineOnly(false);
}
BENCHMARK(BM_engineFftBaselineKernel)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(6)
    ->ComputeStatistics("min", minimum);

}  // namespace

BENCHMARK_MAIN();
