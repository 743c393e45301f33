// decodeMono16k: a file's first audio stream as 16 kHz mono, delivered a resampler
// step at a time. Decoded frames go straight through the down-mix (DownMix.h) into
// the resampler (SincResampler.h), so neither the channels nor the full-rate mono
// signal are ever held whole. Stateless; calls on different threads are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "audio/AudioDecoder.h"
#include "audio/SincResampler.h"

namespace coreml::AudioReader {

// Told, on the reading thread, how far decoding has come: seconds of audio decoded so
// far and the container's duration (0 when it gives none). Called about once per
// second of audio. An exception it throws ends the decoding and propagates.
using DecodeProgress = std::function<void(double decodedSeconds, double expectedSeconds)>;

// The source rate the reader accepts: `sampleRate` rounded to the nearest integer,
// halves away from zero, when that is positive and lies strictly less than 0.5 away;
// otherwise 0 (refused). 44100.4 -> 44100; 44100.5, 0.5, 0 and NaN -> 0.
int64_t wholeSampleRate(double sampleRate);

// Once the source rate is known: the resampler that will run and the rate it was made for.
using ResamplingStarted = std::function<void(const SincResampler::Stream& resampler, double sampleRate)>;
// After each resampler step: the index in the output of its first new sample.
using SamplesAppended = std::function<void(size_t from)>;

// Decodes every frame of `decoder`, down-mixes it and resamples it to 16 kHz,
// appending to `output` (which `appended` may empty between steps). The rate is the
// decoded frames' own (a decoder may revise the container's, e.g. HE-AAC). How the
// frames are batched changes no sample. Throws what decodeAll and the down-mix throw,
// std::runtime_error "unsupported sample rate: N Hz (at most 4000000 Hz)", and
// HelperError::invalidRequest host::kBadSampleRateText for a rate wholeSampleRate
// refuses (judged after decoding, so decoding failures come first).
void decodeMono16k(AudioDecoder& decoder, const DecodeProgress& progress, std::vector<float>& output,
                   const ResamplingStarted& started, const SamplesAppended& appended);

}  // namespace coreml::AudioReader
