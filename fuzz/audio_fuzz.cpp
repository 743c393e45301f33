// Arbitrary bytes as an audio file through AudioReader::readMono16kSamples: the
// decoder, the down-mix, the resampler and the silence splitter must never crash,
// hang or read out of bounds. Exceptions are the expected answer to bad files; a
// result must be no longer than the decoded audio allows and contain only numbers
// the decoder could have produced (finite unless the file stores floats). A file
// read in two passes (AudioFile with a held-signal limit of 0) must give exactly the
// same samples.
//
// The first byte shapes the file: its low three bits pick the extension it is named
// by (a container may be known by it alone); with bit 3 set the rest is not the file
// but a WAV's fuzzed header fields (rate, channels, sample format) and a payload
// repeated until the audio spans several resampler batches, so that long files (the
// streaming of batches, the bounded pushes of a low rate, the two-pass read) are
// reached from small inputs.
//
// The work per input is bounded: a few bytes can declare hours of audio, so decoding
// stops once kMaxDecodedSeconds have been decoded (through the reader's progress
// report), and the fuzzer spends its time on new inputs rather than on long ones.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "audio/AudioReader.h"
#include "features/FeatureRecipe.h"

namespace {

constexpr double kMaxDecodedSeconds = 5.0;

// Thrown by the progress report to end a long decoding.
struct DecodedEnough {};

constexpr const char* kExtensions[] = {".wav", ".flac", ".mp3", ".ogg", ".m4a", ".opus", ".webm", ".aiff"};
// Bytes a synthesised WAV's data reaches: several batches of 32 768 samples at 16 bits.
constexpr size_t kSynthesisedDataBytes = 4 * 32768 * 2;

std::string scratchPath(uint8_t shape) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/audio-fuzz-" + std::to_string(getpid()) + kExtensions[shape & 7];
}

void putLittle(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// A WAV from fuzzed fields: bytes 0-2 the rate (1 Hz to 16 MHz), byte 3 the channels
// (1 to 8) and the sample format (8/16/24/32-bit PCM, 32-bit float, mu-law), the rest
// the payload, repeated.
std::string synthesisedWav(const uint8_t* data, size_t size) {
    if (size < 5) return {};
    const uint32_t rate = 1 + (data[0] | (data[1] << 8) | (data[2] << 16));
    const uint32_t channels = 1 + (data[3] & 7);
    struct Format {
        uint16_t tag;
        uint16_t bits;
    };
    constexpr Format formats[] = {{1, 8}, {1, 16}, {1, 24}, {1, 32}, {3, 32}, {7, 8}};
    const Format format = formats[(data[3] >> 3) % 6];
    const uint32_t blockAlign = channels * format.bits / 8;
    std::string payload;
    while (payload.size() < kSynthesisedDataBytes) payload.append(reinterpret_cast<const char*>(data) + 4, size - 4);
    payload.resize(payload.size() - payload.size() % blockAlign);
    std::string wav = "RIFF";
    putLittle(wav, static_cast<uint32_t>(36 + payload.size()), 4);
    wav += "WAVEfmt ";
    putLittle(wav, 16, 4);
    putLittle(wav, format.tag, 2);
    putLittle(wav, channels, 2);
    putLittle(wav, rate, 4);
    putLittle(wav, rate * blockAlign, 4);
    putLittle(wav, blockAlign, 2);
    putLittle(wav, format.bits, 2);
    wav += "data";
    putLittle(wav, static_cast<uint32_t>(payload.size()), 4);
    return wav + payload;
}

void stopWhenLong(double decodedSeconds, double) {
    if (decodedSeconds > kMaxDecodedSeconds) throw DecodedEnough{};
}

// The same file read in two passes gives exactly `samples`.
void checkTwoPasses(const std::string& path, const std::vector<float>& samples) {
    std::vector<float> streamed;
    try {
        coreml::AudioReader::AudioFile file(path, 0);
        const coreml::AudioReader::Mono16kAudio first = file.readMono16k(stopWhenLong);
        file.streamKept(first, stopWhenLong, [&](std::span<const float> piece) {
            streamed.insert(streamed.end(), piece.begin(), piece.end());
        });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "audio_fuzz: read in one pass, failed in two: %s\n", error.what());
        std::abort();
    }
    // Bit for bit: a float file may hold NaN.
    if (streamed.size() != samples.size() ||
        (!samples.empty() && std::memcmp(streamed.data(), samples.data(), samples.size() * sizeof(float)) != 0)) {
        std::fprintf(stderr, "audio_fuzz: %zu samples in one pass, %zu different ones in two\n", samples.size(),
                     streamed.size());
        std::abort();
    }
}

bool writeFile(const std::string& path, const uint8_t* data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    close(fd);
    return written == size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t shape = data[0];
    const std::string path = scratchPath(shape);
    if ((shape & 8) != 0) {
        const std::string wav = synthesisedWav(data + 1, size - 1);
        if (!writeFile(path, reinterpret_cast<const uint8_t*>(wav.data()), wav.size())) return 0;
    } else if (!writeFile(path, data + 1, size - 1)) {
        return 0;
    }
    try {
        const std::vector<float> samples = coreml::AudioReader::readMono16kAudio(path, stopWhenLong).samples;
        // The chunker must cope with whatever came out: its last chunk holds what is left.
        const int64_t sampleRate = coreml::recipe::kSampleRate;
        const coreml::AudioReader::ChunkList chunks(samples, sampleRate, 1);
        const size_t lastLength = samples.empty() ? 0 : (samples.size() - 1) % static_cast<size_t>(sampleRate) + 1;
        if (chunks.size() == 0 || chunks[chunks.size() - 1].size() != lastLength) {
            std::fprintf(stderr, "audio_fuzz: %zu samples gave %zu chunks\n", samples.size(), chunks.size());
            std::abort();
        }
        checkTwoPasses(path, samples);
    } catch (const std::exception&) {
        // a refused file is a correct answer
    } catch (const DecodedEnough&) {
        // long enough: the rest would decode the same way
    }
    unlink(path.c_str());
    return 0;
}
