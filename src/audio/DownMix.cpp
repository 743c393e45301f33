// The down-mix: one pass per channel so each pass vectorises; libswresample only
// for the sample-format conversion of frames that are not planar float.
#include "audio/DownMix.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

#include <cstdint>
#include <string>

#include "base/HelperError.h"
#include "base/HostTexts.h"

namespace coreml::AudioReader {
namespace {

// sum = 0 + ch0 + ch1 + ... in channel order, then divided by the channel count.
void mixPlanar(const float* const* planes, int channels, int frameCount, float* out) {
    const float* first = planes[0];
    for (int f = 0; f < frameCount; ++f) out[f] = 0.0f + first[f];
    for (int c = 1; c < channels; ++c) {
        const float* plane = planes[c];
        for (int f = 0; f < frameCount; ++f) out[f] += plane[f];
    }
    const auto divisor = static_cast<float>(channels);
    for (int f = 0; f < frameCount; ++f) out[f] /= divisor;
}

struct SwrFreer {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
using SwrPtr = std::unique_ptr<SwrContext, SwrFreer>;

HelperError noFloatChannelData() { return HelperError::invalidRequest(std::string(host::kNoFloatChannelDataText)); }

}  // namespace

void requireChannels(int channels) {
    if (channels <= 0) throw HelperError::invalidRequest(std::string(host::kNoChannelsText));
}

// Sample-format conversion only: same rate, same channel layout, planar float. The
// context is kept while frames keep their format, rate and layout.
class DownMixer::FloatConverter {
public:
    FloatConverter() = default;
    FloatConverter(const FloatConverter&) = delete;
    FloatConverter& operator=(const FloatConverter&) = delete;
    ~FloatConverter() { av_channel_layout_uninit(&swrLayout_); }

    // The channels of `frame` as planar float; valid until the next call.
    const float* const* convert(const AVFrame& frame) {
        const auto format = static_cast<AVSampleFormat>(frame.format);
        const int channels = frame.ch_layout.nb_channels;
        if (!swr_ || format != swrFormat_ || frame.sample_rate != swrRate_ ||
            av_channel_layout_compare(&frame.ch_layout, &swrLayout_) != 0) {
            SwrContext* raw = nullptr;
            // This FFmpeg version takes the layouts as non-const pointers; it only reads them.
            auto* layout = const_cast<AVChannelLayout*>(&frame.ch_layout);
            int status = swr_alloc_set_opts2(&raw, layout, AV_SAMPLE_FMT_FLTP, frame.sample_rate, layout, format,
                                             frame.sample_rate, 0, nullptr);
            swr_.reset(raw);
            if (status >= 0) status = swr_init(swr_.get());
            if (status < 0) {
                swr_.reset();
                throw noFloatChannelData();
            }
            swrFormat_ = format;
            swrRate_ = frame.sample_rate;
            av_channel_layout_uninit(&swrLayout_);
            av_channel_layout_copy(&swrLayout_, &frame.ch_layout);
        }
        const auto frameCount = static_cast<size_t>(frame.nb_samples);
        converted_.resize(frameCount * static_cast<size_t>(channels));
        planes_.resize(static_cast<size_t>(channels));
        for (size_t c = 0; c < planes_.size(); ++c) planes_[c] = converted_.data() + c * frameCount;
        const int produced = swr_convert(swr_.get(), reinterpret_cast<uint8_t**>(planes_.data()), frame.nb_samples,
                                         const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples);
        if (produced != frame.nb_samples) throw noFloatChannelData();
        return planes_.data();
    }

private:
    std::vector<float> converted_;
    std::vector<float*> planes_;
    SwrPtr swr_;
    AVSampleFormat swrFormat_ = AV_SAMPLE_FMT_NONE;
    int swrRate_ = 0;
    AVChannelLayout swrLayout_{};
};

DownMixer::DownMixer() = default;
DownMixer::~DownMixer() = default;

std::span<const float> DownMixer::mix(const AVFrame& frame) {
    const int channels = frame.ch_layout.nb_channels;
    const int frameCount = frame.nb_samples;
    requireChannels(channels);
    mono_.resize(static_cast<size_t>(frameCount));
    if (frameCount == 0) return mono_;
    const auto format = static_cast<AVSampleFormat>(frame.format);
    // One channel of packed float is laid out as planar float.
    if (format == AV_SAMPLE_FMT_FLTP || (format == AV_SAMPLE_FMT_FLT && channels == 1)) {
        mixPlanar(reinterpret_cast<const float* const*>(frame.extended_data), channels, frameCount, mono_.data());
    } else {
        if (!converter_) converter_ = std::make_unique<FloatConverter>();
        mixPlanar(converter_->convert(frame), channels, frameCount, mono_.data());
    }
    return mono_;
}

}  // namespace coreml::AudioReader
