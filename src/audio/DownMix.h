// DownMixer: one channel from each decoded FFmpeg frame, whatever its sample format,
// by the float mean of its channels: (0 + ch0 + ch1 + ... + chC-1) / C, summed in
// channel order. Planar float frames are mixed as they are; others are first
// converted to planar float (same rate, same layout). The buffers are reused from
// frame to frame. One thread at a time; FFmpeg's types stay in the source.
//
// Errors are HelperError::invalidRequest with the host's words (base/HostTexts.h):
// a frame without channels, a sample format that cannot be converted to float.
#pragma once

#include <memory>
#include <span>
#include <vector>

struct AVFrame;

namespace coreml::AudioReader {

// Throws host::kNoChannelsText when `channels` <= 0 (a stream or a frame with nothing
// to mix).
void requireChannels(int channels);

class DownMixer {
public:
    DownMixer();
    ~DownMixer();
    DownMixer(const DownMixer&) = delete;
    DownMixer& operator=(const DownMixer&) = delete;

    // Mono samples of `frame`; valid until the next call.
    std::span<const float> mix(const AVFrame& frame);

private:
    class FloatConverter;  // sample-format conversion, made for the first frame that needs it
    std::unique_ptr<FloatConverter> converter_;
    std::vector<float> mono_;
};

}  // namespace coreml::AudioReader
