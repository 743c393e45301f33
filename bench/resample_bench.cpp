// Audio front end speed: resampling 10 minutes of mono 44.1/48 kHz to 16 kHz, silence
// removal of 10 minutes at 16 kHz, readMono16kSamples on 10-minute stereo 44.1 kHz
// WAV/FLAC/MP3/M4A files, and the whole front end (features included) on the WAV.
// Peers: bench/resample_peer.py (torchaudio and the ffmpeg tool). If the peer script
// has run, the resampler's output is first compared with torchaudio's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "AudioBenchFiles.h"
#include "audio/AudioReader.h"
#include "audio/FrontEnd.h"
#include "audio/SilenceSplitter.h"
#include "audio/SincResampler.h"
#include "base/MLMultiArray.h"

namespace {

using namespace coreml;
using namespace coreml::bench;

constexpr int64_t benchSeconds = 600;

std::vector<float> readFloats(const std::filesystem::path& path) {
    std::vector<float> values(std::filesystem::file_size(path) / sizeof(float));
    std::ifstream(path, std::ios::binary)
        .read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
    return values;
}

// The peer's own input, so both sides resample identical samples.
std::vector<float> signalFor(int rate) {
    const auto peerInput = peerDir / ("in_" + std::to_string(rate) + ".f32");
    if (std::filesystem::exists(peerInput)) return readFloats(peerInput);
    return testSignal(benchSeconds, rate);
}

void compareWithTorchaudio() {
    for (int rate : {44100, 48000}) {
        const auto peerOutput = peerDir / ("out_" + std::to_string(rate) + ".f32");
        if (!std::filesystem::exists(peerOutput)) {
            std::fprintf(stderr, "no %s: run bench/resample_peer.py to compare with torchaudio\n", peerOutput.c_str());
            continue;
        }
        const std::vector<float> expected = readFloats(peerOutput);
        const std::vector<float> actual = SincResampler::resample(signalFor(rate), rate, 16000);
        double worst = 0.0;
        for (size_t i = 0; i < std::min(expected.size(), actual.size()); ++i) {
            worst = std::max(worst, static_cast<double>(std::fabs(expected[i] - actual[i])));
        }
        std::fprintf(stderr, "%d -> 16000 vs torchaudio: %zu vs %zu samples, max abs diff %.3g\n", rate, actual.size(),
                     expected.size(), worst);
    }
}

void BM_Resample(benchmark::State& state) {
    const auto rate = static_cast<int>(state.range(0));
    const std::vector<float> input = signalFor(rate);
    for (auto _ : state) {
        std::vector<float> output = SincResampler::resample(input, rate, 16000);
        benchmark::DoNotOptimize(output.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_Resample)->Arg(44100)->Arg(48000)->Arg(22050)->Arg(44101)->Unit(benchmark::kMillisecond);

void BM_RemoveSilence(benchmark::State& state) {
    std::vector<float> input = testSignal(benchSeconds, 16000);
    // Quiet gaps so the splitter has something to cut.
    for (size_t n = 0; n < input.size(); ++n) {
        if ((n / 160000) % 3 == 2) input[n] *= 1e-4f;
    }
    std::vector<float> samples;
    samples.reserve(input.size());
    for (auto _ : state) {
        // Refill outside the timing, reusing the buffer so no page faults or unmapping are timed.
        state.PauseTiming();
        samples.assign(input.begin(), input.end());
        state.ResumeTiming();
        SilenceSplitter::keepRangesInPlace(samples, SilenceSplitter::keptRanges(samples));
        benchmark::DoNotOptimize(samples.data());
    }
}
BENCHMARK(BM_RemoveSilence)->Unit(benchmark::kMillisecond);

void BM_ReadMono16k(benchmark::State& state, const std::string& name, const std::string& codecArgs) {
    testWav("stereo44k.wav", benchSeconds, 44100, 2);
    const auto path = name == "stereo44k.wav" ? audioDir / name : convertedFile("stereo44k.wav", name, codecArgs);
    timeReadMono16k(state, path);
}
BENCHMARK_CAPTURE(BM_ReadMono16k, wav, std::string("stereo44k.wav"), std::string(""))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadMono16k, flac, std::string("stereo44k.flac"), std::string(""))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadMono16k, mp3, std::string("stereo44k.mp3"), std::string("-c:a libmp3lame -b:a 192k"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadMono16k, m4a, std::string("stereo44k.m4a"), std::string("-c:a aac -b:a 192k"))
    ->Unit(benchmark::kMillisecond);

// The whole front end on the 10-minute WAV: decoding, resampling, silence removal,
// chunks and every chunk's features (FrontEnd::forEachChunkFeatures, as the training
// extractor runs it), reporting the chunks made.
void BM_FrontEndFeatures(benchmark::State& state) {
    const auto path = testWav("stereo44k.wav", benchSeconds, 44100, 2);
    size_t chunks = 0;
    for (auto _ : state) {
        chunks = 0;
        FrontEnd::forEachChunkFeatures(path, [&](size_t, const MLMultiArray& features) {
            benchmark::DoNotOptimize(features.data());
            ++chunks;
        });
    }
    state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_FrontEndFeatures)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    compareWithTorchaudio();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
