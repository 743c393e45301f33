// HostTexts: the error messages and log lines whose exact words the host's contract
// fixes. The host and the people reading its logs match them as they are, so they
// must not be reworded, corrected or translated, however odd they read (an
// "Obj-C"/"CoreML" name in a process that has neither, a count that reads 0). A new
// text the host relies on belongs here too; every unit that writes one includes this.
#pragma once

#include <string_view>

namespace coreml::host {

// Errors of configure and classify; the first and third are followed by the path
// exactly as the host sent it.
inline constexpr std::string_view kModelNotFoundText = "InstrumentClassifier.mlmodelc not found: ";
inline constexpr std::string_view kModelNotConfiguredText = "CoreML model is not configured";
inline constexpr std::string_view kAudioNotFoundText = "Audio file not found: ";

// Errors of reading a file's audio (HelperError::invalidRequest).
inline constexpr std::string_view kNoChannelsText = "Source audio has no channels";
inline constexpr std::string_view kNoAudioBufferText = "Failed to allocate source audio buffer";
inline constexpr std::string_view kNoFloatChannelDataText = "Source audio buffer has no float channel data";
inline constexpr std::string_view kBadSampleRateText = "Source audio sample rate must be a positive integer";

// Errors of building a chunk's features (HelperError::invalidRequest); the second is
// followed by the sample count.
inline constexpr std::string_view kNoMelSamplesText = "No samples available for Obj-C mel generation";
inline constexpr std::string_view kTooManyMelSamplesText =
    "Obj-C mel generation takes at most 2147483647 samples, got ";
inline constexpr std::string_view kNoMelArrayText = "Obj-C mel generation returned no MLMultiArray";

// Log lines: the feature backend's line, once per classification, and the start of
// the "classify done" line of a file no chunk gave scores for, which reads
// predictedChunks=0 whatever number of chunks was processed.
inline constexpr std::string_view kMelBackendLine = "mel backend selected=objc-vdsp";
inline constexpr std::string_view kNothingPredictedLine = "classify done label=Unknown predictedChunks=0";

}  // namespace coreml::host
