// Test audio files: WAV writers (16-bit PCM or 32-bit float, any channel count and
// rate), conversion to other containers through the ffmpeg command-line tool, and
// generated signals. Files live in a per-process temporary directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace coreml::testing {

enum class WavEncoding { pcm16, float32 };

// Writes interleaved frames (frames * channels values, channel fastest) as a WAV file.
// pcm16 values are clamped to [-1, 1] and scaled by 32767.
void writeWav(const std::filesystem::path& path, const std::vector<float>& interleaved, int channels, int sampleRate,
              WavEncoding encoding = WavEncoding::float32);

// Converts `source` with `ffmpeg -i source <codecArgs> target`; throws on failure.
void convertWithFfmpeg(const std::filesystem::path& source, const std::filesystem::path& target,
                       const std::string& codecArgs = "");

// A fresh directory under the system temp directory, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// frameCount samples of amplitude * sin(2 pi frequencyHz n / sampleRate).
std::vector<float> sine(int64_t frameCount, double frequencyHz, int sampleRate, float amplitude);

// A two-part timeline at `sampleRate`: silence 0-20 s, a 200 Hz tone 20-40 s, silence
// 40-80 s, a 4 kHz tone 80-120 s (amplitude 0.5), for models that tell the tones
// apart by their bands.
std::vector<float> silenceLowSilenceHigh(int sampleRate);

}  // namespace coreml::testing
