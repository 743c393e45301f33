// AudioReader: any audio file FFmpeg can decode becomes 16 kHz mono float samples
// with the silent stretches removed (held whole, or for a long file streamed in a
// second pass); and the fixed-length chunker.
//
// The functions are stateless; calls on different threads are independent. An
// AudioFile, OriginalPositions or ChunkStream belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/SilenceSplitter.h"

namespace coreml::AudioReader {

using SilenceSplitter::SampleRange;

// Decodes the first audio stream, averages the channels per frame (float sum of
// channels 0..C-1, divided by C), resamples to 16 000 Hz and removes silence
// (topDB 50, frameLength 2048, hopLength 512). Throws HelperError::invalidRequest
// for the four content errors, std::runtime_error when the file cannot be read or
// opened (audioFileIsThere's words, "empty file", "not an audio file", "audio file cut
// off or damaged: ...", or the decoder's words) or holds data the decoder rejects
// anywhere ("damaged audio at m:ss (reason)"). A file that decodes cleanly but holds
// less than its container declares (cut off, or pages a demuxer dropped) decodes
// what it holds; Mono16kAudio::declaredSampleCount tells.
std::vector<float> readMono16kSamples(const std::string& path);

// Whether a file the reader can read is at `path`: false when nothing is there (or a
// folder on the way is missing, or a name is too long to exist). Throws std::runtime_error "cannot read audio file:
// Permission denied" when something is there that cannot be read or reached (and
// "cannot read audio file: REASON" for other failures of the test), and "not a
// regular file (a FIFO)" (a character device, a block device, a socket) for a
// special file, which could feed the decoder without end. A folder counts as there
// (opening it says "Is a directory"). Never blocks on a FIFO.
bool audioFileIsThere(const std::string& path);

// What readMono16kSamples reads, with where each kept stretch lay before silence
// removal, so that a position in `samples` can be traced back to the file's time.
struct Mono16kAudio {
    std::vector<float> samples;           // exactly readMono16kSamples' result; empty when not held
    std::vector<SampleRange> keptRanges;  // in 16 kHz samples of the signal before silence
                                          // removal, in order; lengths sum to keptSampleCount
    int64_t originalSampleCount = 0;      // 16 kHz samples before silence removal
    // 16 kHz samples the container declares (0 when it declares none or only guesses
    // from the bit rate): a file that holds less was cut off or lost data unnoticed.
    int64_t declaredSampleCount = 0;
    int64_t keptSampleCount = 0;  // samples silence removal kept
    // False for a signal longer than the AudioFile's held-signal limit: `samples` is
    // then empty and AudioFile::streamKept delivers the same samples.
    bool held = true;
    float peakAmplitude = 0;  // largest |sample| kept (full scale = 1), when asked for
};

// Told, on the reading thread, how far decoding has come: seconds of audio decoded so
// far and the container's duration (0 when it gives none). Called about once per
// second of audio. An exception it throws ends the decoding and propagates.
using DecodeProgress = std::function<void(double decodedSeconds, double expectedSeconds)>;

// The same decoding, resampling and silence removal as readMono16kSamples, same errors;
// `progress`, when given, follows the decoding.
Mono16kAudio readMono16kAudio(const std::string& path, const DecodeProgress& progress = {});

// Where samples [keptStart, keptEnd) of the joined signal lay before silence removal:
// the original ranges they came from, in order, one per kept range they touch, so no
// removed gap is covered. Indices are clamped to the joined length; an empty stretch
// gives none.
std::vector<SampleRange> originalPieces(const std::vector<SampleRange>& keptRanges, int64_t keptStart, int64_t keptEnd);

// originalPieces for stretches asked for in order (each keptStart at or after the
// previous stretch's last sample): the kept ranges are walked once in all.
// `keptRanges` must outlive it.
class OriginalPositions {
public:
    explicit OriginalPositions(const std::vector<SampleRange>& keptRanges);
    std::vector<SampleRange> pieces(int64_t keptStart, int64_t keptEnd);

private:
    int64_t positionOf(int64_t index);  // index not below the previous call's

    const std::vector<SampleRange>& keptRanges_;
    int64_t keptCount_ = 0;
    size_t rangeIndex_ = 0;  // the range holding the last position asked for
    int64_t before_ = 0;     // joined samples in the ranges before rangeIndex_
};

// Where a read with no held-signal limit is asked for.
inline constexpr int64_t kNoHeldSignalLimit = std::numeric_limits<int64_t>::max();

// Receives the kept samples of a second pass in order, a piece at a time; an exception
// it throws ends the pass and propagates.
using KeptSamplesSink = std::function<void(std::span<const float> samples)>;

// An audio file opened for decoding: the container is read and its first audio stream
// probed once, so that what the decoding will hold is known before it starts.
// Opening throws what readMono16kAudio throws for a file that cannot be opened.
//
// A file whose 16 kHz signal is longer than `heldSignalLimitBytes` (4 bytes a sample)
// is read in two passes, so that its memory does not grow with its length: readMono16k
// decodes and resamples it keeping only the block energies silence removal needs (see
// SilenceSplitter::BlockLevels) and answers without samples (held = false); streamKept
// then opens the file again, decodes and resamples it once more and hands the kept
// samples over as they come. Both passes decode the same way, so the samples are
// exactly those of a one-pass read. The container's duration tells beforehand
// (expectsTwoPasses); a file that turns out longer than its container said drops what
// it held once it passes the limit and needs the second pass too.
class AudioFile {
public:
    explicit AudioFile(const std::string& path, int64_t heldSignalLimitBytes = kNoHeldSignalLimit);
    ~AudioFile();
    AudioFile(AudioFile&&) noexcept;
    AudioFile& operator=(AudioFile&&) noexcept;
    AudioFile(const AudioFile&) = delete;
    AudioFile& operator=(const AudioFile&) = delete;

    // Whether the container's duration puts the signal beyond the held-signal limit.
    bool expectsTwoPasses() const noexcept;

    // Bytes the read holds at its peak, from the container's duration of the stream: for
    // a signal it holds, the 16 kHz float signal with the reader's reservation slack plus
    // kDecodingOverheadBytes; for one read twice, streamedReadBytes. Without any
    // duration, the file's size times kBytesPerFileByteUnknownDuration stands for the
    // signal. Before readMono16k only; never throws.
    int64_t estimatedDecodedBytes() const noexcept;

    // readMono16kAudio of the opened file (its first pass when the signal is not held);
    // `measurePeak` fills peakAmplitude. May be called once; closes the file.
    Mono16kAudio readMono16k(const DecodeProgress& progress = {}, bool measurePeak = false);

    // The second pass of a file whose readMono16k answered held = false, given that
    // answer: `sink` receives exactly the samples a one-pass read would have returned,
    // keptSampleCount in all. `progress` follows this pass. Same errors as readMono16k;
    // std::runtime_error "audio file changed while it was read" when this decoding
    // differs from the first. May be called once.
    void streamKept(const Mono16kAudio& firstPass, const DecodeProgress& progress, const KeptSamplesSink& sink);

private:
    struct Opened;
    std::unique_ptr<Opened> opened_;
};

// Bytes a two-pass read of `sampleCount` 16 kHz samples holds at its peak besides its
// kept ranges: kDecodingOverheadBytes and the block energies (and peaks) of both passes.
int64_t streamedReadBytes(int64_t sampleCount);

// Decoder, packets, down-mix, resampler and batch buffers of one readMono16kSamples call,
// besides the signal. With the classifier's own 2 MB, a 30-minute MP3 is estimated at
// 123 MB; the helper's peak RSS with eight of them in flight grew by about 115 MB each
// (bench/concurrent_memory_bench.py), so the estimate errs on the safe side.
inline constexpr int64_t kDecodingOverheadBytes = int64_t{4} << 20;
// 16 kHz float samples per byte of a 32 kbit/s file: an upper bound for usual encodings.
inline constexpr int64_t kBytesPerFileByteUnknownDuration = 16;

// The source rate the reader accepts: `sampleRate` rounded to the nearest integer,
// halves away from zero, when that is positive and lies strictly less than 0.5 away;
// otherwise 0 (refused). 44100.4 -> 44100; 44100.5, 0.5, 0 and NaN -> 0.
int64_t wholeSampleRate(double sampleRate);

// Consecutive chunks of sampleRate * seconds samples, the last filled up with
// zeros; an empty input gives one all-zero chunk; a length <= 0 gives none.
// chunkCount is their number for `sampleCount` samples.
int64_t chunkCount(int64_t sampleCount, int64_t sampleRate, int64_t seconds);
std::vector<std::vector<float>> chunk(std::span<const float> samples, int64_t sampleRate, int64_t seconds);

// The same chunks without copying anything: every chunk is a view into `samples`,
// the last one shorter than chunkLength() when the signal ends inside it (empty for
// an empty input). The consumer fills it up with zeros, so that a file's zero fill
// exists only while it is used. `samples` must outlive the list.
class ChunkList {
public:
    ChunkList(std::span<const float> samples, int64_t sampleRate, int64_t seconds);
    size_t size() const noexcept { return count_; }
    size_t chunkLength() const noexcept { return static_cast<size_t>(chunkLength_); }
    std::span<const float> operator[](size_t index) const;

private:
    std::span<const float> samples_;
    int64_t chunkLength_ = 0;
    size_t count_ = 0;
};

// `chunk` at `length` samples: the chunk itself when it is that long already, else a
// copy in `storage` followed by zeros (a file's last chunk, as the model hears it).
// The span returned is valid while `chunk` and `storage` are.
std::span<const float> zeroFilled(std::span<const float> chunk, size_t length, std::vector<float>& storage);

// The same chunks for a signal that arrives piece by piece and is never held whole:
// push() hands `ready` each full chunk as soon as it is complete, finish() the
// zero-filled last one (or the one all-zero chunk of an empty signal). Holds one
// chunk; a chunk handed over is valid during the call only. An exception `ready`
// throws propagates. The length must be positive.
class ChunkStream {
public:
    using ChunkSink = std::function<void(std::span<const float> chunk)>;
    ChunkStream(int64_t sampleRate, int64_t seconds, ChunkSink ready);
    void push(std::span<const float> samples);
    void finish();

private:
    ChunkSink ready_;
    std::vector<float> chunk_;
    size_t filled_ = 0;
    bool anyChunk_ = false;
};

}  // namespace coreml::AudioReader
