// AudioDecoder: FFmpeg's reading of a local file's first audio stream, frame by
// frame, with what the container tells beforehand (rate, duration, size). FFmpeg's
// types stay in the source; one thread at a time.
//
// Opening throws std::runtime_error in plain words for a file that is not there or
// not readable (audioFileIsThere's words), "empty file", "not an audio file", "audio
// file cut off or damaged: ...", "no audio stream in file", "cannot decode audio:
// ..."; HelperError::invalidRequest for a stream without channels. Only local files
// are opened, never a URL of another protocol.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio/AudioFileCheck.h"

struct AVFrame;

namespace coreml::AudioReader {

// 16 kHz float samples per byte of a 32 kbit/s file: an upper bound for usual
// encodings, standing for the signal of a file whose container gives no duration.
inline constexpr int64_t kBytesPerFileByteUnknownDuration = 16;

// The up-front reservation for `expected` output samples: a little room for a
// container that understates its duration, so the buffer rarely has to move.
constexpr int64_t withSlack(int64_t expected) { return expected + expected / 64 + 1024; }

// findAudioFile's file at `path`, with its errors; std::runtime_error "cannot open
// audio file: No such file or directory" when nothing is there.
FoundAudioFile requireAudioFile(const std::string& path);

class AudioDecoder {
public:
    // Checks the path first (requireAudioFile).
    explicit AudioDecoder(const std::string& path);
    // A file findAudioFile found: opened without looking at the path again.
    explicit AudioDecoder(const FoundAudioFile& file);
    ~AudioDecoder();
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    // The decoder's sample rate, as the stream declares it (frames may revise it).
    double sampleRate() const;

    // Size of the file in bytes, or 0 when the input cannot tell.
    int64_t fileBytes() const;

    // Frames at `sampleRate` expected from the container's duration, or 0 when it gives none.
    int64_t estimatedFrames(double sampleRate) const;

    // 16 kHz samples the container declares, or 0 when it declares none or only guesses
    // (a duration estimated from the bit rate, as for an MP3 without a header of its own).
    // An Ogg file declares its length by its last good page: pages its demuxer dropped
    // (their checksum failed) are counted from the bytes they held instead, at the rate
    // of the `decodedSamples` the delivered pages gave. For a RIFF WAV, the size its
    // header gives its data. Meaningful after decodeAll.
    int64_t declaredSamples(int64_t decodedSamples) const;

    // Bytes of the 16 kHz float signal, from the container's duration with the reader's
    // reservation slack (withSlack), else the file's size times
    // kBytesPerFileByteUnknownDuration.
    int64_t estimatedSignalBytes() const;

    // Calls sink(frame) for every decoded frame, in order; the frame is valid during the
    // call only. Data the decoder rejects, wherever it lies (the last packet too), is
    // damage: decoding ends with std::runtime_error "damaged audio at m:ss (reason)",
    // m:ss being the audio decoded before it, so no partial signal is ever classified. A
    // container read error ends the input like its end; what a file lost that way shows
    // as a signal shorter than declared (declaredSamples). An exception `sink` throws
    // propagates. May be called once.
    using FrameSink = std::function<void(const AVFrame& frame)>;
    void decodeAll(const FrameSink& sink);

private:
    class Opened;
    std::unique_ptr<Opened> opened_;
};

}  // namespace coreml::AudioReader
