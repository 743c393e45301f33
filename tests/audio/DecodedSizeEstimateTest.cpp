// AudioFile::estimatedDecodedBytes: the bytes a read will hold, known when the file is
// opened, before decoding. For every
// container it must cover the signal the reader really returns (its buffer's
// capacity) without overstating it by more than the reservation slack, since the
// classifier admits files on this figure.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/AudioReader.h"
#include "support/AudioFiles.h"
#include "support/TempFiles.h"

namespace {

using coreml::AudioReader::AudioFile;
using coreml::AudioReader::kBytesPerFileByteUnknownDuration;
using coreml::AudioReader::kDecodingOverheadBytes;
using coreml::AudioReader::readMono16kSamples;
using coreml::testing::convertWithFfmpeg;
using coreml::testing::sine;
using coreml::testing::TempDir;
using coreml::testing::WavEncoding;
using coreml::testing::writeWav;

// A tone with every channel sounding, so silence removal keeps the whole signal.
void writeTone(const std::filesystem::path& path, double seconds, int rate, int channels) {
    const auto frames = static_cast<int64_t>(seconds * rate);
    const std::vector<float> mono = sine(frames, 440.0, rate, 0.5f);
    std::vector<float> interleaved;
    interleaved.reserve(mono.size() * static_cast<size_t>(channels));
    for (float sample : mono) interleaved.insert(interleaved.end(), static_cast<size_t>(channels), sample);
    writeWav(path, interleaved, channels, rate, WavEncoding::pcm16);
}

TEST(DecodedSizeEstimate, CoversWhatTheReaderHoldsForEveryContainer) {
    struct Case {
        const char* file;
        double seconds;
        int rate;
        int channels;
        const char* codecArgs;  // nullptr: the WAV itself
    };
    const Case cases[] = {
        {"mono16k.wav", 30.0, 16000, 1, nullptr},
        {"stereo44k.wav", 30.0, 44100, 2, nullptr},
        {"stereo48k.flac", 30.0, 48000, 2, ""},
        {"stereo44k.mp3", 30.0, 44100, 2, "-c:a libmp3lame -b:a 128k"},
        {"mono22k-vbr.mp3", 30.0, 22050, 1, "-c:a libmp3lame -q:a 6"},
        {"stereo44k.m4a", 30.0, 44100, 2, "-c:a aac -b:a 96k"},
        {"stereo44k.aac", 30.0, 44100, 2, "-c:a aac -b:a 96k -f adts"},
        {"stereo48k.ogg", 30.0, 48000, 2, "-c:a libvorbis -q:a 2"},
        {"stereo48k.opus", 30.0, 48000, 2, "-c:a libopus -b:a 64k"},
        {"mono8k.wav", 3.0, 8000, 1, nullptr},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto wav = dir / (std::string(c.file) + ".source.wav");
        writeTone(c.codecArgs ? wav : dir / c.file, c.seconds, c.rate, c.channels);
        if (c.codecArgs) convertWithFfmpeg(wav, dir / c.file, c.codecArgs);
        AudioFile file((dir / c.file).string());
        const int64_t estimate = file.estimatedDecodedBytes();
        const std::vector<float> samples = file.readMono16k().samples;
        const auto heldBytes = static_cast<int64_t>(samples.capacity() * sizeof(float));
        const auto signalBytes = static_cast<int64_t>(c.seconds * 16000 * sizeof(float));
        EXPECT_GE(estimate, heldBytes + kDecodingOverheadBytes);
        // Encoder padding and the reservation slack, no more.
        EXPECT_LE(estimate, signalBytes + signalBytes / 32 + 64 * 1024 + kDecodingOverheadBytes);
    }
}

TEST(DecodedSizeEstimate, AFileWithoutADurationFallsBackToItsSize) {
    // A FLAC stream written where the encoder could not go back to its header (a pipe)
    // declares no length: total samples 0 in STREAMINFO.
    TempDir dir;
    const auto wav = dir / "tone.wav";
    const auto flac = dir / "tone.flac";
    writeTone(wav, 3.0, 16000, 1);
    convertWithFfmpeg(wav, flac, "");
    std::string bytes;
    {
        std::ifstream in(flac, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(bytes.size(), 26u);
    ASSERT_EQ(bytes.substr(0, 4), "fLaC");
    bytes[21] = static_cast<char>(bytes[21] & 0xF0);
    for (size_t i = 22; i < 26; ++i) bytes[i] = 0;
    coreml::testing::writeTextFile(flac, bytes);

    AudioFile file(flac.string());
    EXPECT_EQ(file.estimatedDecodedBytes(),
              static_cast<int64_t>(bytes.size()) * kBytesPerFileByteUnknownDuration + kDecodingOverheadBytes);
    EXPECT_EQ(file.readMono16k().samples.size(), 48000u);
}

TEST(DecodedSizeEstimate, FilesThatCannotBeOpenedFailAtTheOpen) {
    TempDir dir;
    coreml::testing::writeTextFile(dir / "noise.mp3", std::string(3000, 'x'));
    for (const auto& path : {dir / "missing.wav", dir.path(), dir / "noise.mp3"}) {
        EXPECT_THROW(AudioFile{path.string()}, std::runtime_error) << path;
    }
}

TEST(DecodedSizeEstimate, AFileReadTwiceIsEstimatedAtItsWorkingSet) {
    TempDir dir;
    const auto wav = dir / "tone.wav";
    writeTone(wav, 600.0, 8000, 1);  // ten minutes: 38 MB at 16 kHz
    convertWithFfmpeg(wav, dir / "tone.opus", "-c:a libopus -b:a 16k");
    for (const char* name : {"tone.wav", "tone.opus"}) {
        SCOPED_TRACE(name);
        const std::string path = (dir / name).string();
        const int64_t held = AudioFile(path).estimatedDecodedBytes();
        AudioFile twice(path, int64_t{16} << 20);
        EXPECT_TRUE(twice.expectsTwoPasses());
        const int64_t signalSamples = 600 * 16000;
        EXPECT_GE(held, signalSamples * 4 + kDecodingOverheadBytes);
        EXPECT_EQ(twice.estimatedDecodedBytes(),
                  coreml::AudioReader::streamedReadBytes((held - kDecodingOverheadBytes) / 4));
        // The decoder's overhead and about a thirtieth of a byte per sample.
        EXPECT_LT(twice.estimatedDecodedBytes(), kDecodingOverheadBytes + signalSamples / 30);
    }
}

}  // namespace
