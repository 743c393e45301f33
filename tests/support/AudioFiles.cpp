/*
 * Builds the audio inputs of tests: sample vectors are computed in memory, then written out field
 * by field as RIFF/WAVE, and can be turned into other formats by running ffmpeg on the written
 * file. The WAV writer computes all chunk sizes from the sample count before it writes anything,
 * so it never seeks back to patch a header. Failures to open, write or convert are thrown as
 * std::runtime_error. The temporary directory object owns its directory and must outlive the use
 * of the files inside it.
 */
#include "support/AudioFiles.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace coreml::testing {
namespace {

// Low byte first, as RIFF wants whatever the host's byte order: 0x1234 is written as 34 12.
void putU16(std::ofstream& out, uint16_t value) {
    const char bytes[2] = {static_cast<char>(value & 0xff), static_cast<char>(value >> 8)};
    out.write(bytes, 2);
}

void putU32(std::ofstream& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.put(static_cast<char>((value >> shift) & 0xff));
}

}  // namespace

void writeWav(const std::filesystem::path& path, const std::vector<float>& interleaved, int channels, int sampleRate,
              WavEncoding encoding) {
    std::ofstream out(path, std::ios::binary);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    const bool isFloat = encoding == WavEncoding::float32;
    const uint16_t bytesPerSample = isFloat ? 4 : 2;
    const auto dataBytes = static_cast<uint32_t>(interleaved.size() * bytesPerSample);
    // Float WAV carries a fact chunk and an 18-byte fmt chunk, as most writers do.
    const uint32_t fmtBytes = isFloat ? 18 : 16;
    const uint32_t factBytes = isFloat ? 12 : 0;
    out.write("RIFF", 4);
    // The RIFF size leaves out its own 8-byte header but counts "WAVE" and each chunk with its
    // 8-byte header. For 100 values, pcm16 gives 4 + 24 + 0 + 208 = 236 and float32 gives 4 + 26 +
    // 12 + 408 = 450.
    putU32(out, 4 + (8 + fmtBytes) + factBytes + (8 + dataBytes));
    out.write("WAVE", 4);
    out.write("fmt ", 4);
    putU32(out, fmtBytes);
    // WAV format codes: 3 is IEEE float, 1 is integer PCM.
    putU16(out, isFloat ? 3 : 1);
    putU16(out, static_cast<uint16_t>(channels));
    putU32(out, static_cast<uint32_t>(sampleRate));
    putU32(out, static_cast<uint32_t>(sampleRate) * channels * bytesPerSample);
    putU16(out, static_cast<uint16_t>(channels * bytesPerSample));
    putU16(out, static_cast<uint16_t>(bytesPerSample * 8));
    if (isFloat) {
        // The length of the fmt extension, here none; these two bytes make the chunk 18 bytes long
        // instead of 16.
        putU16(out, 0);
        out.write("fact", 4);
        putU32(out, 4);
        // The fact chunk counts frames, not values: 200 values in 2 channels are 100 frames. The
        // check avoids a division by zero.
        putU32(out, channels > 0 ? static_cast<uint32_t>(interleaved.size() / channels) : 0);
    }
    out.write("data", 4);
    putU32(out, dataBytes);
    if (isFloat) {
        out.write(reinterpret_cast<const char*>(interleaved.data()),
                  static_cast<std::streamsize>(interleaved.size() * sizeof(float)));
    } else {
        for (float value : interleaved) {
            const float clamped = std::clamp(value, -1.0f, 1.0f);
            // Full scale maps to 32767 and -32767, so -32768 is not produced. The cast through
            // int16_t keeps the two's complement bits: -1 becomes 0xffff.
            putU16(out, static_cast<uint16_t>(static_cast<int16_t>(std::lrint(clamped * 32767.0f))));
        }
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void convertWithFfmpeg(const std::filesystem::path& source, const std::filesystem::path& target,
                       const std::string& codecArgs) {
    // The codec arguments stand after the input because ffmpeg applies options to the file that
    // follows them. With -y an existing target is overwritten instead of prompting.
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + source.string() + "' " +
                                codecArgs + " '" + target.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + command);
}

TempDir::TempDir() {
    // Shared by all instances and atomic, so two directories of one process differ even when made
    // on different threads; the process id separates concurrent test binaries.
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("audio-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<float> sine(int64_t frameCount, double frequencyHz, int sampleRate, float amplitude) {
    // A negative frame count gives an empty vector instead of wrapping to a huge size_t.
    std::vector<float> samples(static_cast<size_t>(std::max<int64_t>(frameCount, 0)));
    for (size_t n = 0; n < samples.size(); ++n) {
        samples[n] =
            amplitude *
            static_cast<float>(std::sin(2.0 * std::numbers::pi * frequencyHz * static_cast<double>(n) / sampleRate));
    }
    return samples;
}

std::vector<float> silenceLowSilenceHigh(int sampleRate) {
    // Each part is appended to the one before, so lengths add up to start times. At 16000 Hz the
    // low tone starts at sample 320000, the second silence at 640000, the high tone at 1280000,
    // and the end is 1920000.
    std::vector<float> signal(static_cast<size_t>(20 * sampleRate), 0.0f);
    const std::vector<float> low = sine(20 * int64_t{sampleRate}, 200.0, sampleRate, 0.5f);
    signal.insert(signal.end(), low.begin(), low.end());
    signal.resize(signal.size() + static_cast<size_t>(40 * sampleRate), 0.0f);
    const std::vector<float> high = sine(40 * int64_t{sampleRate}, 4000.0, sampleRate, 0.5f);
    signal.insert(signal.end(), high.begin(), high.end());
    return signal;
}

}  // namespace coreml::testing
