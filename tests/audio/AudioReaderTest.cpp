#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <tuple>

#include "audio/AudioReader.h"
#include "audio/SilenceSplitter.h"
#include "audio/SincResampler.h"
#include "base/HelperError.h"
#include "support/AudioFiles.h"

namespace coreml::AudioReader {
namespace {

using coreml::testing::convertWithFfmpeg;
using coreml::testing::sine;
using coreml::testing::TempDir;
using coreml::testing::WavEncoding;
using coreml::testing::writeWav;

// Interleaves channel signals of equal length.
std::vector<float> interleave(const std::vector<std::vector<float>>& channels) {
    std::vector<float> frames;
    for (size_t f = 0; f < channels[0].size(); ++f) {
        for (const auto& channel : channels) frames.push_back(channel[f]);
    }
    return frames;
}

// `samples` with their silent stretches removed, by the whole-buffer functions.
std::vector<float> withoutSilence(std::vector<float> samples) {
    SilenceSplitter::keepRangesInPlace(samples, SilenceSplitter::keptRanges(samples));
    return samples;
}

// What the reader must return, by the one-shot functions: float mean of the channels
// in channel order, resampling, then silence removal.
std::vector<float> expectedResult(const std::vector<float>& interleaved, int channels, int sampleRate) {
    std::vector<float> mono(interleaved.size() / static_cast<size_t>(channels));
    for (size_t f = 0; f < mono.size(); ++f) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c)
            sum += interleaved[f * static_cast<size_t>(channels) + static_cast<size_t>(c)];
        mono[f] = sum / static_cast<float>(channels);
    }
    return withoutSilence(SincResampler::resample(mono, sampleRate, 16000));
}

// Values as a 16-bit PCM file stores them (what decoding gives back).
std::vector<float> quantise16(std::vector<float> samples) {
    for (float& sample : samples)
        sample = static_cast<float>(std::lrint(std::clamp(sample, -1.0f, 1.0f) * 32767.0f)) / 32768.0f;
    return samples;
}

std::vector<float> noise(size_t count, unsigned seed, float amplitude) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
    std::vector<float> samples(count);
    for (float& sample : samples) sample = uniform(generator);
    return samples;
}

int openFileCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST(AudioReaderTest, SourceRateRule) {
    const std::pair<double, int64_t> rows[] = {
        {44100.0, 44100}, {44100.3, 44100}, {44100.4, 44100}, {44100.5, 0},      {44099.5, 0},
        {44099.6, 44100}, {16000.0, 16000}, {1.0, 1},         {0.6, 1},          {0.5, 0},
        {0.4, 0},         {0.0, 0},         {-8000.0, 0},     {std::nan(""), 0}, {INFINITY, 0},
    };
    for (const auto& [rate, expected] : rows) EXPECT_EQ(wholeSampleRate(rate), expected) << rate;
}

TEST(AudioReaderTest, Mono16kPassesThroughToSilenceRemoval) {
    TempDir dir;
    std::vector<float> signal(48000, 0.0f);
    const std::vector<float> tone = sine(20000, 440.0, 16000, 0.5f);
    std::copy(tone.begin(), tone.end(), signal.begin() + 10000);
    writeWav(dir / "mono.wav", signal, 1, 16000);
    EXPECT_EQ(readMono16kSamples(dir / "mono.wav"), withoutSilence(signal));

    const std::vector<float> steady = sine(16000, 440.0, 16000, 0.5f);
    writeWav(dir / "steady.wav", steady, 1, 16000);
    EXPECT_EQ(readMono16kSamples(dir / "steady.wav"), steady);
}

TEST(AudioReaderTest, ChannelsAreAveraged) {
    TempDir dir;
    const std::vector<float> a = noise(32000, 1, 0.5f);
    const std::vector<float> b = noise(32000, 2, 0.5f);
    const std::vector<float> c = noise(32000, 3, 0.5f);
    struct Case {
        const char* name;
        std::vector<std::vector<float>> channels;
        int sampleRate;
    };
    std::vector<float> antiphase = a;
    for (float& sample : antiphase) sample = -sample;
    const Case cases[] = {
        {"stereo 16k", {a, b}, 16000},
        {"three channels 16k", {a, b, c}, 16000},
        {"stereo 48k", {a, b}, 48000},
        {"six channels 44.1k", {a, b, c, b, a, c}, 44100},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto channelCount = static_cast<int>(testCase.channels.size());
        const std::vector<float> frames = interleave(testCase.channels);
        writeWav(dir / "multi.wav", frames, channelCount, testCase.sampleRate);
        EXPECT_EQ(readMono16kSamples(dir / "multi.wav"), expectedResult(frames, channelCount, testCase.sampleRate));
    }
    // Antiphase cancels to silence; an all-zero signal comes back whole.
    writeWav(dir / "antiphase.wav", interleave({a, antiphase}), 2, 16000);
    EXPECT_EQ(readMono16kSamples(dir / "antiphase.wav"), std::vector<float>(32000, 0.0f));
}

TEST(AudioReaderTest, ToneAt44100GivesOneSecondAt16k) {
    TempDir dir;
    const std::vector<float> tone = sine(44100, 440.0, 44100, 0.5f);
    writeWav(dir / "tone.wav", tone, 1, 44100, WavEncoding::pcm16);
    const std::vector<float> samples = readMono16kSamples(dir / "tone.wav");
    EXPECT_EQ(samples.size(), 16000u);
    EXPECT_EQ(samples, expectedResult(quantise16(tone), 1, 44100));
}

// Lossless containers decode to the same samples as the WAV; lossy ones keep the
// length (within codec delay) and the level.
// Progress climbs through the file towards the container's duration, and watching it
// changes nothing in the result.
TEST(AudioReaderTest, DecodeProgressFollowsTheFile) {
    TempDir dir;
    const auto path = dir / "five-seconds.wav";
    writeWav(path, sine(5 * 44100, 440.0, 44100, 0.5f), 1, 44100);
    std::vector<std::pair<double, double>> reports;
    const Mono16kAudio watched = readMono16kAudio(path.string(), [&](double decodedSeconds, double expectedSeconds) {
        reports.emplace_back(decodedSeconds, expectedSeconds);
    });
    ASSERT_GE(reports.size(), 4u);  // a report about every 0.75 s of 44.1 kHz audio
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_DOUBLE_EQ(reports[i].second, 5.0);
        EXPECT_LE(reports[i].first, 5.0);
        if (i > 0) {
            EXPECT_GT(reports[i].first, reports[i - 1].first);
        }
    }
    EXPECT_EQ(watched.samples, readMono16kSamples(path.string()));
}

TEST(AudioReaderTest, ContainersDecode) {
    TempDir dir;
    const std::vector<float> left = sine(44100 * 2, 440.0, 44100, 0.4f);
    const std::vector<float> right = sine(44100 * 2, 660.0, 44100, 0.3f);
    const std::vector<float> frames = interleave({left, right});
    writeWav(dir / "source.wav", frames, 2, 44100, WavEncoding::pcm16);
    const std::vector<float> exact = expectedResult(quantise16(frames), 2, 44100);
    double exactPower = 0.0;
    for (float sample : exact) exactPower += static_cast<double>(sample) * sample;
    exactPower /= static_cast<double>(exact.size());

    struct Format {
        const char* file;
        const char* codecArgs;
        bool lossless;
    };
    const Format formats[] = {
        {"a.flac", "", true},
        {"a.aiff", "", true},
        {"a.caf", "-c:a pcm_s16le", true},
        {"a.wav", "-c:a pcm_s24le", true},
        {"a.mp3", "-c:a libmp3lame -b:a 192k", false},
        {"a.m4a", "-c:a aac -b:a 192k", false},
        {"a.ogg", "-c:a libvorbis -q:a 6", false},
        {"a.opus", "-c:a libopus -b:a 128k", false},
        // Video first: the audio's parameters lie past the short stream-information read.
        {"video-first.ts",
         "-f lavfi -i testsrc=duration=2:size=640x480:rate=25 -map 1:v -map 0:a -c:v mpeg2video -b:v 8M -c:a mp2 "
         "-b:a 192k",
         false},
    };
    for (const Format& format : formats) {
        SCOPED_TRACE(format.file);
        convertWithFfmpeg(dir / "source.wav", dir / format.file, format.codecArgs);
        const std::vector<float> samples = readMono16kSamples(dir / format.file);
        if (format.lossless) {
            EXPECT_EQ(samples, exact);
            continue;
        }
        EXPECT_NEAR(static_cast<double>(samples.size()), static_cast<double>(exact.size()), 1600.0);
        double power = 0.0;
        for (float sample : samples) power += static_cast<double>(sample) * sample;
        power /= static_cast<double>(std::max<size_t>(samples.size(), 1));
        EXPECT_NEAR(power / exactPower, 1.0, 0.1);
    }
}

// A file name is never taken for a URL of another protocol.
TEST(AudioReaderTest, FileNamesWithColons) {
    TempDir dir;
    const std::vector<float> steady = sine(16000, 440.0, 16000, 0.5f);
    writeWav(dir / "concat:take 1.wav", steady, 1, 16000);
    EXPECT_EQ(readMono16kSamples(dir / "concat:take 1.wav"), steady);
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    EXPECT_EQ(readMono16kSamples("concat:take 1.wav"), steady);
    std::filesystem::current_path(previous);
}

// Calls share no state: files read on several threads at once give their own results.
TEST(AudioReaderTest, ConcurrentReads) {
    TempDir dir;
    const int rates[] = {16000, 22050, 44100, 48000};
    std::vector<std::string> paths;
    std::vector<std::vector<float>> expected;
    for (int rate : rates) {
        const std::vector<float> frames = interleave({noise(rate, 10, 0.5f), sine(rate, 300.0, rate, 0.4f)});
        paths.push_back(dir / ("rate" + std::to_string(rate) + ".wav"));
        writeWav(paths.back(), frames, 2, rate);
        expected.push_back(expectedResult(frames, 2, rate));
    }
    std::vector<std::vector<float>> results(paths.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < paths.size(); ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round) results[i] = readMono16kSamples(paths[i]);
        });
    }
    for (auto& thread : threads) thread.join();
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(results[i], expected[i]) << paths[i];
}

// Headers with no channels or a zero rate: the first is ours to name, the second the
// demuxer already refuses.
TEST(AudioReaderTest, ImpossibleFormats) {
    TempDir dir;
    writeWav(dir / "no-channels.wav", std::vector<float>(1000, 0.5f), 0, 16000, WavEncoding::pcm16);
    try {
        readMono16kSamples(dir / "no-channels.wav");
        ADD_FAILURE() << "no error";
    } catch (const HelperError& error) {
        EXPECT_EQ(error.errorCase(), HelperError::Case::invalidRequest);
        EXPECT_STREQ(error.what(), "Source audio has no channels");
    }
    writeWav(dir / "rate0.wav", std::vector<float>(1000, 0.5f), 1, 0, WavEncoding::pcm16);
    try {
        readMono16kSamples(dir / "rate0.wav");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STRNE(error.what(), "");
    }
    // A forged header far above any audio rate is refused before the resampler
    // would spend gigabytes on it.
    writeWav(dir / "rate-771773986.wav", std::vector<float>(600, 0.5f), 1, 771773986, WavEncoding::pcm16);
    try {
        readMono16kSamples(dir / "rate-771773986.wav");
        ADD_FAILURE() << "no error";
    } catch (const HelperError&) {
        ADD_FAILURE() << "not a content error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "unsupported sample rate: 771773986 Hz (at most 4000000 Hz)");
    }
}

TEST(AudioReaderTest, EmptyAudioGivesEmptyBuffer) {
    TempDir dir;
    writeWav(dir / "empty.wav", {}, 2, 44100);
    EXPECT_TRUE(readMono16kSamples(dir / "empty.wav").empty());
}

// Files that are not audio, or broken audio, fail with the decoder's words (never a
// HelperError, never an empty message) and leave no descriptor open.
TEST(AudioReaderTest, UnreadableFilesFailCleanly) {
    TempDir dir;
    const std::vector<float> tone = sine(44100, 440.0, 44100, 0.5f);
    writeWav(dir / "good.wav", tone, 1, 44100, WavEncoding::pcm16);
    convertWithFfmpeg(dir / "good.wav", dir / "good.mp3", "-c:a libmp3lame");

    auto writeBytes = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return dir / name;
    };
    auto prefixOf = [&](const std::string& name, size_t count) {
        std::ifstream in(dir / name, std::ios::binary);
        std::string bytes(count, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(count));
        return bytes;
    };
    std::filesystem::create_directory(dir / "folder");
    std::string garbage(20000, '\0');
    std::mt19937 generator(5);
    for (char& byte : garbage) byte = static_cast<char>(generator());

    const std::filesystem::path bad[] = {
        dir / "folder",
        "/dev/zero",
        dir / "missing.wav",
        writeBytes("zero.wav", ""),
        writeBytes("text.wav", "this is not audio, just a line of text\n"),
        writeBytes("header-cut.wav", prefixOf("good.wav", 30)),
        writeBytes("garbage.mp3", garbage),
    };
    const int descriptorsBefore = openFileCount();
    for (const auto& path : bad) {
        SCOPED_TRACE(path.filename().string());
        try {
            readMono16kSamples(path);
            ADD_FAILURE() << "no error";
        } catch (const HelperError& error) {
            ADD_FAILURE() << "HelperError: " << error.what();
        } catch (const std::runtime_error& error) {
            EXPECT_STRNE(error.what(), "");
        }
    }
    EXPECT_EQ(openFileCount(), descriptorsBefore);
}

// Damage inside otherwise valid files: data the decoder rejects, a last frame cut in
// half too, fails the whole file, saying where ("damaged audio at m:ss (...)"), so no
// partial signal is ever used; a file cut off cleanly decodes what it holds, and its
// container still declares the whole length. Nothing crashes.
TEST(AudioReaderTest, DamagedFilesFailAndCutFilesDecodeWhatRemains) {
    TempDir dir;
    // Six seconds, so that a third of the file lies past the containers' headers.
    const std::vector<float> tone = sine(44100 * 6, 440.0, 44100, 0.5f);
    writeWav(dir / "good.wav", tone, 1, 44100, WavEncoding::pcm16);
    // What each damaged copy gives: its samples ("decodes"), "damaged audio at 0:0…",
    // or an error at the open, before any sample ("cannot open": the container's own
    // index or headers are hit, such as MP4's moov at the end).
    struct Case {
        const char* name;
        const char* cut;         // the first half only
        const char* corrupt;     // 2000 bytes overwritten a third of the way in
        const char* randomTail;  // everything from a third of the way in random
    };
    const Case cases[] = {{"good.mp3", "decodes", "damaged", "damaged"},
                          {"good.flac", "damaged", "damaged", "damaged"},
                          {"good.wav", "decodes", "decodes", "decodes"},
                          // Ogg drops a page whose checksum fails before any decoder sees it.
                          {"good.ogg", "decodes", "decodes", "cannot open"},
                          {"good.m4a", "cannot open", "damaged", "cannot open"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name) != "good.wav") convertWithFfmpeg(dir / "good.wav", dir / c.name);
        const auto size = std::filesystem::file_size(dir / c.name);
        std::string bytes(size, '\0');
        std::ifstream(dir / c.name, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(size));
        std::string corrupt = bytes;
        for (size_t i = size / 3; i < size / 3 + 2000 && i < size; ++i) corrupt[i] = static_cast<char>(i * 7);
        std::string randomTail = bytes;
        std::mt19937 generator(26);
        for (size_t i = size / 3; i < size; ++i) randomTail[i] = static_cast<char>(generator());

        const std::tuple<const char*, std::string, const char*> variants[] = {
            {"cut", bytes.substr(0, size / 2), c.cut},
            {"corrupt", corrupt, c.corrupt},
            {"random-tail", randomTail, c.randomTail}};
        for (const auto& [stem, contents, expected] : variants) {
            SCOPED_TRACE(stem);
            // The container may be named only by its extension, so keep it.
            const auto path = dir / (stem + std::filesystem::path(c.name).extension().string());
            std::ofstream(path, std::ios::binary).write(contents.data(), static_cast<std::streamsize>(contents.size()));
            std::string outcome;
            try {
                const Mono16kAudio audio = readMono16kAudio(path);
                EXPECT_LE(audio.samples.size(), 6u * 16000u);
                EXPECT_GT(audio.samples.size(), 16000u);
                // A WAV header and the MP3's own frame count still declare six seconds.
                if (std::string_view(stem) == "cut" && std::string_view(c.name) != "good.ogg") {
                    EXPECT_NEAR(static_cast<double>(audio.declaredSampleCount), 6.0 * 16000, 16000.0 * 0.1);
                    EXPECT_LT(audio.originalSampleCount, 4 * 16000);
                }
                outcome = "decodes";
            } catch (const HelperError& error) {
                outcome = std::string("HelperError: ") + error.what();
            } catch (const std::runtime_error& error) {
                const std::string message = error.what();
                outcome = message.starts_with("damaged audio at 0:0") ? "damaged"
                          : message.starts_with("cannot open audio file: ") ||
                                  message.starts_with("not an audio file") ||
                                  message.starts_with("audio file cut off or damaged")
                              ? "cannot open"
                              : message;
            }
            EXPECT_EQ(outcome, expected);
        }
    }
}

// Data a demuxer drops without an error shows as a signal shorter than declared: Ogg
// pages whose checksums fail after the first third are counted by their bytes, whether
// the last page survives (the file still declares its length) or not.
TEST(AudioReaderTest, PagesAnOggDemuxerDropsCountAsMissing) {
    TempDir dir;
    writeWav(dir / "good.wav", sine(44100 * 9, 440.0, 44100, 0.5f), 1, 44100, WavEncoding::pcm16);
    convertWithFfmpeg(dir / "good.wav", dir / "good.ogg");
    const auto size = std::filesystem::file_size(dir / "good.ogg");
    std::string bytes(size, '\0');
    std::ifstream(dir / "good.ogg", std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(size));
    const Mono16kAudio whole = readMono16kAudio((dir / "good.ogg").string());
    EXPECT_LE(whole.declaredSampleCount, whole.originalSampleCount + 16000 / 10);
    for (const bool lastPageToo : {false, true}) {
        SCOPED_TRACE(lastPageToo ? "last page dropped too" : "last page kept");
        std::string damaged = bytes;
        const size_t end = lastPageToo ? size : size - 4096;
        for (size_t i = size / 3; i < end; i += 64) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
        std::ofstream(dir / "damaged.ogg", std::ios::binary).write(damaged.data(), static_cast<std::streamsize>(size));
        const Mono16kAudio audio = readMono16kAudio((dir / "damaged.ogg").string());
        EXPECT_LT(audio.originalSampleCount, 5 * 16000);
        EXPECT_GT(audio.declaredSampleCount, 8 * 16000);
    }
}

// Files that are no audio at all are named so in plain words.
TEST(AudioReaderTest, NotAudioInPlainWords) {
    TempDir dir;
    std::string randomBytes(20000, '\0');
    std::mt19937 generator(7);
    for (char& byte : randomBytes) byte = static_cast<char>(generator());
    struct Case {
        const char* name;
        std::string contents;
        const char* message;
    };
    const Case table[] = {
        {"zero-bytes.mp3", "", "empty file"},
        {"text.mp3", "this is not audio, just a line of text\n", "not an audio file"},
        {"random.flac", randomBytes, "not an audio file"},
        // A demuxer claims the file (a RIFF header) but its header holds nothing it can use.
        {"riff-garbage.wav", "RIFF" + randomBytes, "not an audio file, or its header is damaged"},
    };
    for (const Case& c : table) {
        std::ofstream(dir / c.name, std::ios::binary) << c.contents;
        try {
            readMono16kSamples(dir / c.name);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const HelperError& error) {
            ADD_FAILURE() << c.name << ": HelperError " << error.what();
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message) << c.name;
        }
    }
}

}  // namespace
}  // namespace coreml::AudioReader
