// Files read in two passes (AudioFile with a held-signal limit): the first pass keeps
// only block energies, the second streams the kept samples. Both together must give
// exactly what a one-pass read returns, for every way a file comes to be read twice,
// and a file that changes between the passes must fail rather than mix two signals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/AudioReader.h"
#include "support/AudioFiles.h"
#include "support/TempFiles.h"

namespace coreml::AudioReader {
namespace {

using coreml::testing::convertWithFfmpeg;
using coreml::testing::sine;
using coreml::testing::TempDir;
using coreml::testing::WavEncoding;
using coreml::testing::writeWav;

constexpr int rate = 16000;

// The part has to be a different vector, since inserting a vector's own range into itself is
// undefined.
void append(std::vector<float>& signal, const std::vector<float>& part) {
    signal.insert(signal.end(), part.begin(), part.end());
}

// Tone, silence, a quieter tone, silence, noise-like chirp: several kept ranges.
std::vector<float> signalWithGaps(int sampleRate) {
    // The parts last 3, 2, 2.5, 1 and 4 seconds, 12.5 in all, or 200000 samples at 16 kHz.
    std::vector<float> signal = sine(3 * sampleRate, 440.0, sampleRate, 0.5f);
    append(signal, std::vector<float>(static_cast<size_t>(2 * sampleRate), 0.0f));
    // A tenth of the first tone's amplitude is 20 dB down: quieter, but not silence.
    append(signal, sine(sampleRate * 5 / 2, 1000.0, sampleRate, 0.05f));
    append(signal, std::vector<float>(static_cast<size_t>(sampleRate), 0.0f));
    // The phase (200 + 300 t) t gives a frequency of 200 + 600 t, so the chirp climbs from 200 to
    // 2600 Hz in its four seconds.
    for (int64_t n = 0; n < 4 * sampleRate; ++n) {
        const double t = static_cast<double>(n) / sampleRate;
        signal.push_back(static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * (200.0 + 300.0 * t) * t)));
    }
    return signal;
}

// The channels differ on purpose: their average is 0 on every third frame and 0.75 of the mono
// sample on the others, so taking one channel instead of mixing would give another signal.
std::vector<float> stereo(const std::vector<float>& mono) {
    std::vector<float> frames;
    for (size_t i = 0; i < mono.size(); ++i) {
        frames.push_back(mono[i]);
        frames.push_back(i % 3 == 0 ? -mono[i] : 0.5f * mono[i]);
    }
    return frames;
}

// Sets the 36-bit total sample count in a FLAC file's STREAMINFO block.
void declareTotalSamples(const std::filesystem::path& flac, int64_t totalSamples) {
    std::string bytes;
    {
        std::ifstream in(flac, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The count ends in byte 25, so the file must be longer than that before the bytes are
    // patched.
    ASSERT_GT(bytes.size(), 26u);
    ASSERT_EQ(bytes.substr(0, 4), "fLaC");
    // The upper half of this byte belongs to another field and is kept; the lower half takes the
    // top 4 of the 36 bits.
    bytes[21] = static_cast<char>((bytes[21] & 0xF0) | ((totalSamples >> 32) & 0x0F));
    // The other 32 bits follow with the highest byte first: 200000 is 0x30D40 and is written as 00
    // 03 0D 40.
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(22 + i)] = static_cast<char>(totalSamples >> (24 - 8 * i));
    coreml::testing::writeTextFile(flac, bytes);
}

// A limit of 0 holds no signal at all, so even an empty file is read twice.
struct ReadCase {
    const char* name;
    const char* file;
    int64_t heldSignalLimitBytes;
    bool expectsTwoPasses;  // from the container's duration, before decoding
};

// The audio files are made once for the whole suite and then only read. A test that changes a file
// has to work in a directory of its own.
class TwoPassRead : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Lives from here to TearDownTestSuite, whose delete ends its use; path() dereferences it
        // and so works only in between.
        dir_ = new TempDir();
        const TempDir& dir = *dir_;
        writeWav(dir / "gaps16k.wav", signalWithGaps(rate), 1, rate);
        writeWav(dir / "gaps44k-stereo.wav", stereo(signalWithGaps(44100)), 2, 44100, WavEncoding::pcm16);
        convertWithFfmpeg(dir / "gaps44k-stereo.wav", dir / "gaps44k-stereo.mp3", "-c:a libmp3lame -b:a 128k");
        convertWithFfmpeg(dir / "gaps44k-stereo.wav", dir / "gaps48k.opus", "-ar 48000 -c:a libopus -b:a 48k");
        writeWav(dir / "tone30s.wav", sine(30 * rate, 440.0, rate, 0.5f), 1, rate, WavEncoding::pcm16);
        writeWav(dir / "empty.wav", {}, 1, rate);
        writeWav(dir / "zeros.wav", std::vector<float>(5000, 0.0f), 1, rate);
        // A FLAC stream whose header declares a quarter of its samples: the reader
        // starts holding the signal and has to let go of it halfway.
        std::vector<float> fourTimes;
        for (int i = 0; i < 4; ++i) append(fourTimes, signalWithGaps(rate));
        writeWav(dir / "understated.wav", fourTimes, 1, rate, WavEncoding::pcm16);
        convertWithFfmpeg(dir / "understated.wav", dir / "understated.flac", "");
        // The file holds 800000 samples but declares 200000. The declared 0.8 MB fits the 2 MiB
        // limit used below, so two passes are not expected at the open, yet the real 3.2 MB
        // outgrows it during the read.
        declareTotalSamples(dir / "understated.flac", static_cast<int64_t>(fourTimes.size() / 4));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string path(const char* file) { return (*dir_ / file).string(); }

    static TempDir* dir_;
};

TempDir* TwoPassRead::dir_ = nullptr;

// The 16 kHz signal of tone30s.wav in bytes.
constexpr int64_t tone30sBytes = int64_t{30} * rate * 4;

// The limit for tone30s.wav is 30 * 16000 * 4 - 4 = 1919996 bytes, one float less than the signal
// needs.
TEST_F(TwoPassRead, GivesExactlyTheOnePassResult) {
    const ReadCase cases[] = {
        {"16 kHz WAV with gaps, every file read twice", "gaps16k.wav", 0, true},
        {"stereo 44.1 kHz WAV with gaps", "gaps44k-stereo.wav", 0, true},
        {"stereo MP3", "gaps44k-stereo.mp3", 0, true},
        {"Opus, decoded at 48 kHz", "gaps48k.opus", 0, true},
        {"a signal one sample above the limit", "tone30s.wav", tone30sBytes - 4, true},
        {"no samples at all", "empty.wav", 0, true},
        {"digital silence, kept whole", "zeros.wav", 0, true},
        {"a container that understates the length", "understated.flac", int64_t{2} << 20, false},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // No limit is given, so the signal is held whole; the second argument asks for the peak.
        const Mono16kAudio reference = AudioFile(path(c.file)).readMono16k({}, true);
        ASSERT_TRUE(reference.held);

        AudioFile file(path(c.file), c.heldSignalLimitBytes);
        EXPECT_EQ(file.expectsTwoPasses(), c.expectsTwoPasses);
        const Mono16kAudio first = file.readMono16k({}, true);
        // The first pass hands back no samples, only the counts, the peak and the kept ranges, and
        // these must already agree with the one-pass read.
        EXPECT_FALSE(first.held);
        EXPECT_TRUE(first.samples.empty());
        EXPECT_EQ(first.originalSampleCount, reference.originalSampleCount);
        EXPECT_EQ(first.keptSampleCount, static_cast<int64_t>(reference.samples.size()));
        EXPECT_EQ(first.peakAmplitude, reference.peakAmplitude);
        ASSERT_EQ(first.keptRanges.size(), reference.keptRanges.size());
        for (size_t i = 0; i < first.keptRanges.size(); ++i) {
            EXPECT_EQ(first.keptRanges[i].startSample, reference.keptRanges[i].startSample) << i;
            EXPECT_EQ(first.keptRanges[i].endSample, reference.keptRanges[i].endSample) << i;
        }

        std::vector<float> streamed;
        double lastDecodedSeconds = 0;
        // The second pass takes the first one's result, whose ranges say which samples to pass on.
        file.streamKept(
            first, [&](double decodedSeconds, double) { lastDecodedSeconds = decodedSeconds; },
            [&](std::span<const float> samples) { streamed.insert(streamed.end(), samples.begin(), samples.end()); });
        // Exact equality: decoding again and delivering in pieces may not alter a single sample.
        EXPECT_EQ(streamed, reference.samples);
        // Progress is measured on the signal before silence removal, so its bound is the original
        // length, with a tenth of a second to spare.
        EXPECT_LE(lastDecodedSeconds, static_cast<double>(first.originalSampleCount) / rate + 0.1);
    }
}

TEST_F(TwoPassRead, PeakIsTheLargestKeptSample) {
    for (const char* name : {"gaps16k.wav", "gaps48k.opus", "empty.wav"}) {
        SCOPED_TRACE(name);
        const Mono16kAudio audio = AudioFile(path(name)).readMono16k({}, true);
        float peak = 0.0f;
        // The reference starts at 0, so the empty file has to report a peak of 0 as well.
        for (float sample : audio.samples) peak = std::max(peak, std::fabs(sample));
        EXPECT_EQ(audio.peakAmplitude, peak);
        EXPECT_EQ(AudioFile(path(name)).readMono16k().peakAmplitude, 0.0f);  // not asked for
    }
}

TEST_F(TwoPassRead, AFileThatChangesBetweenThePassesFails) {
    using Path = std::filesystem::path;
    // The change is made to the file after the first pass has finished and before the second
    // begins.
    struct Case {
        const char* name;
        std::function<void(const Path& file)> change;
    };
    const Case cases[] = {
        {"same length, one sample different",
         [](const Path& file) {
             // The length stays the same, so only the signal itself can show the difference.
             std::vector<float> samples = signalWithGaps(rate);
             samples[12345] += 0.25f;
             writeWav(file, samples, 1, rate);
         }},
        {"shorter",
         [](const Path& file) {
             std::vector<float> samples = signalWithGaps(rate);
             samples.resize(samples.size() - 700);
             writeWav(file, samples, 1, rate);
         }},
        // The second pass reopens the file the first one read, not whatever the path
        // names by then, even with the same samples.
        {"another file with the same samples moved over it",
         [](const Path& file) {
             // Written beside the first file so that the rename stays within one file system and
             // simply replaces it.
             const Path other = file.parent_path() / "other.wav";
             writeWav(other, signalWithGaps(rate), 1, rate);
             std::filesystem::rename(other, file);
         }},
        {"removed", [](const Path& file) { std::filesystem::remove(file); }},
        // Opening a FIFO would wait for a writer that never comes.
        {"a FIFO in its place",
         [](const Path& file) {
             std::filesystem::remove(file);
             // A failed ASSERT_EQ returns from the enclosing function without a value, so this
             // lambda has to return void.
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, because the change leaves the file altered, replaced or
        // gone.
        const TempDir dir;
        const auto file = dir / "changing.wav";
        writeWav(file, signalWithGaps(rate), 1, rate);
        // A limit of 0 makes sure there is a second pass that can notice the change.
        AudioFile audioFile(file.string(), 0);
        const Mono16kAudio first = audioFile.readMono16k();
        c.change(file);
        // Written out instead of EXPECT_THROW because the message is checked too: each kind of
        // change, even a removed file, is reported in the same words.
        try {
            audioFile.streamKept(first, {}, [](std::span<const float>) {});
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "audio file changed while it was read");
        }
    }
}

TEST_F(TwoPassRead, PassesGoInOrder) {
    AudioFile held(path("gaps16k.wav"));
    const Mono16kAudio audio = held.readMono16k();
    ASSERT_TRUE(audio.held);
    // A held signal has already been returned whole, so there is no second pass to run.
    EXPECT_THROW(held.streamKept(audio, {}, [](std::span<const float>) {}), std::logic_error);

    AudioFile twice(path("gaps16k.wav"), 0);
    // A result from another AudioFile does not stand in for this one's own first pass.
    EXPECT_THROW(twice.streamKept(audio, {}, [](std::span<const float>) {}), std::logic_error);
    // The refused call above has used nothing up: the first pass still runs.
    const Mono16kAudio first = twice.readMono16k();
    // A second first pass is refused, and the streaming below shows that the refusal leaves the
    // second pass available.
    EXPECT_THROW(twice.readMono16k(), std::logic_error);
    twice.streamKept(first, {}, [](std::span<const float>) {});
    // The kept samples can be streamed once; reading them again takes a new AudioFile.
    EXPECT_THROW(twice.streamKept(first, {}, [](std::span<const float>) {}), std::logic_error);
}

}  // namespace
}  // namespace coreml::AudioReader
