// Peak memory of readMono16kSamples on a 60-minute stereo 48 kHz WAV (691 MB on disk,
// 230 MB of 16 kHz output). Runs once in its own process so the peak belongs to the read.
#include <benchmark/benchmark.h>

#include "AudioBenchFiles.h"

namespace {

using namespace coreml;
using namespace coreml::bench;

void BM_ReadMono16kPeakRss(benchmark::State& state) {
    const auto path = testWav("stereo48k-60min.wav", 3600, 48000, 2);
    const double before = peakRssMb();
    timeReadMono16k(state, path);
    state.counters["peakRssMbBefore"] = before;
    state.counters["peakRssMb"] = peakRssMb();
}
BENCHMARK(BM_ReadMono16kPeakRss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
