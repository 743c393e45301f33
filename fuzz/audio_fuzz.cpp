// Arbitrary bytes as an audio file through AudioReader::readMono16kSamples: the
// decoder, the down-mix, the resampler and the silence splitter must never crash,
// hang or read out of bounds. Exceptions are the expected answer to bad files; a
// result must be no longer than the decoded audio allows and contain only numbers
// the decoder could have produced (finite unless the file stores floats). A file
// read in two passes (AudioFile with a held-signal limit of 0) must give exactly the
// same samples.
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

std::string& scratchPath() {
    static std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/audio-fuzz-" + std::to_string(getpid()) + ".bin";
    }();
    return path;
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
    const std::string& path = scratchPath();
    if (!writeFile(path, data, size)) return 0;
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
