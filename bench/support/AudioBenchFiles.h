// Test signals and files shared by the audio benchmarks: the 10-minute signal that
// bench/resample_peer.py regenerates bit for bit, and streamed WAV writing so hour-long
// files never sit in memory. Files are made once under /tmp/audio_bench and reused.
#pragma once

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/AudioReader.h"

namespace coreml::bench {

inline const std::filesystem::path audioDir = "/tmp/audio_bench";
inline const std::filesystem::path peerDir = "/tmp/resample_peer";

// 0.4 sin(440 Hz) + 0.3 sin(3 kHz) + 0.2 chirp, computed in double, stored as float.
inline float testSample(int64_t n, int rate) {
    const double t = static_cast<double>(n) / rate;
    const double x = 0.4 * std::sin(2 * std::numbers::pi * 440.0 * t) +
                     0.3 * std::sin(2 * std::numbers::pi * 3000.0 * t) +
                     0.2 * std::sin(2 * std::numbers::pi * (100.0 + 20.0 * t) * t);
    return static_cast<float>(x);
}

inline std::vector<float> testSignal(int64_t seconds, int rate) {
    std::vector<float> samples(static_cast<size_t>(seconds * rate));
    for (size_t n = 0; n < samples.size(); ++n) samples[n] = testSample(static_cast<int64_t>(n), rate);
    return samples;
}

// Writes a 16-bit PCM WAV of `seconds` of the test signal's first second repeated
// (channel c delayed by c * 7 samples), one block at a time.
inline void writeTestWav(const std::filesystem::path& path, int64_t seconds, int rate, int channels) {
    std::ofstream out(path, std::ios::binary);
    auto putU32 = [&](uint32_t v) {
        for (int s = 0; s < 32; s += 8) out.put(static_cast<char>((v >> s) & 0xff));
    };
    auto putU16 = [&](uint16_t v) {
        out.put(static_cast<char>(v & 0xff));
        out.put(static_cast<char>(v >> 8));
    };
    const int64_t frames = seconds * rate;
    const auto dataBytes = static_cast<uint32_t>(frames * channels * 2);
    out.write("RIFF", 4);
    putU32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    putU32(16);
    putU16(1);
    putU16(static_cast<uint16_t>(channels));
    putU32(static_cast<uint32_t>(rate));
    putU32(static_cast<uint32_t>(rate * channels * 2));
    putU16(static_cast<uint16_t>(channels * 2));
    putU16(16);
    out.write("data", 4);
    putU32(dataBytes);
    std::vector<int16_t> second(static_cast<size_t>(rate));
    for (int n = 0; n < rate; ++n)
        second[static_cast<size_t>(n)] = static_cast<int16_t>(std::lrint(testSample(n, rate) * 32767.0f));
    std::vector<int16_t> block;
    for (int64_t start = 0; start < frames; start += 65536) {
        const int64_t end = std::min(frames, start + 65536);
        block.clear();
        for (int64_t f = start; f < end; ++f) {
            for (int c = 0; c < channels; ++c) block.push_back(second[static_cast<size_t>((f + rate - c * 7) % rate)]);
        }
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The file `name` under audioDir, made from `wavName` with the ffmpeg tool if missing.
inline std::filesystem::path convertedFile(const std::string& wavName, const std::string& name,
                                           const std::string& codecArgs) {
    const auto path = audioDir / name;
    if (!std::filesystem::exists(path)) {
        const std::string command = "ffmpeg -nostdin -loglevel error -y -i " + (audioDir / wavName).string() + " " +
                                    codecArgs + " " + path.string();
        if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    }
    return path;
}

inline std::filesystem::path testWav(const std::string& name, int64_t seconds, int rate, int channels) {
    std::filesystem::create_directories(audioDir);
    const auto path = audioDir / name;
    if (!std::filesystem::exists(path)) writeTestWav(path, seconds, rate, channels);
    return path;
}

// Peak resident set size of this process so far, in MB.
inline double peakRssMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The timed loop of the read benchmarks: readMono16kSamples on path, reporting
// how many 16 kHz samples came out.
inline void timeReadMono16k(benchmark::State& state, const std::filesystem::path& path) {
    size_t count = 0;
    for (auto _ : state) {
        std::vector<float> samples = AudioReader::readMono16kSamples(path);
        count = samples.size();
        benchmark::DoNotOptimize(samples.data());
    }
    state.counters["samples16k"] = static_cast<double>(count);
}

}  // namespace coreml::bench
