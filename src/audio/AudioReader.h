// AudioReader: any audio file FFmpeg can decode becomes 16 kHz mono float samples
// with the silent stretches removed. This header is the audio layer's reading
// interface; its parts each do one job:
//   AudioFileCheck.h     whether a readable file is at a path, and which
//   AudioDecoder.h       FFmpeg's decoding of the first audio stream
//   DownMix.h            the channels' mean
//   Mono16kDecoding.h    decoding, down-mix and resampling to 16 kHz, step by step
//   AudioFile.h          silence removal, the signal held whole or read in two passes
//   OriginalPositions.h  where kept samples lay before silence removal
//   AudioChunker.h       the fixed-length chunks
//   FrontEnd.h           file -> kept audio -> chunks -> model inputs, for every user
//
// The functions are stateless; calls on different threads are independent. An
// AudioFile, OriginalPositions or ChunkStream belongs to one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "audio/AudioChunker.h"
#include "audio/AudioFile.h"
#include "audio/AudioFileCheck.h"
#include "audio/OriginalPositions.h"

namespace coreml::AudioReader {

// Decodes the first audio stream, averages the channels per frame (float sum of
// channels 0..C-1, divided by C), resamples to 16 000 Hz and removes silence
// (topDB 50, frameLength 2048, hopLength 512). Throws HelperError::invalidRequest
// for the four content errors (base/HostTexts.h), std::runtime_error when the file cannot be read or
// opened (audioFileIsThere's words, "empty file", "not an audio file", "audio file cut
// off or damaged: ...", or the decoder's words) or holds data the decoder rejects
// anywhere ("damaged audio at m:ss (reason)"). A file that decodes cleanly but holds
// less than its container declares (cut off, or pages a demuxer dropped) decodes
// what it holds; Mono16kAudio::declaredSampleCount tells.
std::vector<float> readMono16kSamples(const std::string& path);

// The same decoding, resampling and silence removal as readMono16kSamples, same errors;
// `progress`, when given, follows the decoding.
Mono16kAudio readMono16kAudio(const std::string& path, const DecodeProgress& progress = {});

}  // namespace coreml::AudioReader
