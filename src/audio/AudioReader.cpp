// FFmpeg decoding of the first audio stream, streamed frame by frame through the
// down-mix and the resampler so the whole file never sits in memory at its own rate.
#include "audio/AudioReader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "audio/LargeBuffer.h"
#include "audio/SilenceSplitter.h"
#include "audio/SincResampler.h"
#include "base/HelperError.h"
#include "base/NumberText.h"
#include "features/FeatureRecipe.h"

namespace coreml::AudioReader {
namespace {

constexpr int64_t targetSampleRate = recipe::kSampleRate;

// What a file that cannot be audio is called, in plain words.
constexpr std::string_view kEmptyFileText = "empty file";
constexpr std::string_view kNotAudioText = "not an audio file";
constexpr std::string_view kNotAudioOrBrokenHeaderText = "not an audio file, or its header is damaged";
constexpr std::string_view kEndsInHeaderText = "audio file cut off or damaged: it ends before its first audio";
constexpr std::string_view kDamagedHeaderText = "damaged audio file: its header cannot be read";

// A stream or frame without channels has nothing to down-mix; the message is part of
// the helper's contract.
void requireChannels(int channels) {
    if (channels <= 0) throw HelperError::invalidRequest("Source audio has no channels");
}
// Mono samples gathered before each resampler push.
constexpr size_t batchSamples = 32768;
// Upper bound of the up-front output reservation (4 hours at 16 kHz); a longer file grows it.
constexpr int64_t maxReservedSamples = int64_t{4} * 3600 * targetSampleRate;
// The container's duration is trusted for the reservation only as far as the file's size
// could hold it: a few hundred bytes can declare days of audio and would reserve a
// gigabyte. Real codecs stay far below this many output samples per byte (even FLAC of
// digital silence); a file beyond it only grows its buffer as it decodes.
constexpr int64_t maxReservedSamplesPerByte = 1024;

// The up-front reservation for `expected` output samples: a little room for a
// container that understates its duration, so the buffer rarely has to move.
constexpr int64_t withSlack(int64_t expected) { return expected + expected / 64 + 1024; }

struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecFreer {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct DictionaryFreer {
    void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};
struct SwrFreer {
    void operator()(SwrContext* context) const { swr_free(&context); }
};

using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFreer>;

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) < 0 || text[0] == '\0') {
        return "error " + std::to_string(code);
    }
    return text;
}

// FFmpeg's own log lines would break the one-prefix diagnostic format on stderr;
// every failure that matters reaches the caller as an exception instead.
void silenceLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// Converts decoded frames of any sample format to one channel by the float mean of
// the channels, reusing its buffers from frame to frame. Planar float frames are mixed
// as they are; others are first converted to planar float (same rate and layout).
class DownMixer {
public:
    DownMixer() = default;
    DownMixer(const DownMixer&) = delete;
    DownMixer& operator=(const DownMixer&) = delete;
    ~DownMixer() { av_channel_layout_uninit(&swrLayout_); }

    // Mono samples of `frame`; valid until the next call.
    std::span<const float> mix(const AVFrame& frame) {
        const int channels = frame.ch_layout.nb_channels;
        const int frameCount = frame.nb_samples;
        requireChannels(channels);
        mono_.resize(static_cast<size_t>(frameCount));
        if (frameCount == 0) return mono_;
        const auto format = static_cast<AVSampleFormat>(frame.format);
        // One channel of packed float is laid out as planar float.
        if (format == AV_SAMPLE_FMT_FLTP || (format == AV_SAMPLE_FMT_FLT && channels == 1)) {
            mixPlanar(reinterpret_cast<const float* const*>(frame.extended_data), channels, frameCount);
        } else {
            mixPlanar(convert(frame), channels, frameCount);
        }
        return mono_;
    }

private:
    // sum = 0 + ch0 + ch1 + ... in channel order, then divided by the channel count; one
    // pass per channel so each pass vectorises.
    void mixPlanar(const float* const* planes, int channels, int frameCount) {
        float* out = mono_.data();
        const float* first = planes[0];
        for (int f = 0; f < frameCount; ++f) out[f] = 0.0f + first[f];
        for (int c = 1; c < channels; ++c) {
            const float* plane = planes[c];
            for (int f = 0; f < frameCount; ++f) out[f] += plane[f];
        }
        const auto divisor = static_cast<float>(channels);
        for (int f = 0; f < frameCount; ++f) out[f] /= divisor;
    }

    // Sample-format conversion only: same rate, same channel layout, planar float.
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
                throw HelperError::invalidRequest("Source audio buffer has no float channel data");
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
        if (produced != frame.nb_samples) {
            throw HelperError::invalidRequest("Source audio buffer has no float channel data");
        }
        return planes_.data();
    }

    std::vector<float> mono_;
    std::vector<float> converted_;
    std::vector<float*> planes_;
    SwrPtr swr_;
    AVSampleFormat swrFormat_ = AV_SAMPLE_FMT_NONE;
    int swrRate_ = 0;
    AVChannelLayout swrLayout_{};
};

// The size a RIFF WAV's header gives its "data" chunk, or 0 when the file is no such
// WAV or the chunk lies beyond the first chunks.
int64_t wavDataBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char riff[12] = {};
    if (!in.read(riff, sizeof riff) || std::string_view(riff, 4) != "RIFF" || std::string_view(riff + 8, 4) != "WAVE") {
        return 0;
    }
    auto little32 = [](const char* bytes) {
        uint32_t value = 0;
        for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
        return value;
    };
    constexpr int maxChunks = 64;
    for (int chunk = 0; chunk < maxChunks; ++chunk) {
        char header[8] = {};
        if (!in.read(header, sizeof header)) return 0;
        const uint32_t size = little32(header + 4);
        if (std::string_view(header, 4) == "data") return size == 0xffffffffU ? 0 : static_cast<int64_t>(size);
        in.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur);  // chunks are padded to even sizes
    }
    return 0;
}

// Where the packets of a one-stream Ogg file lay: pages between them, or after the
// last, that delivered none were dropped by the demuxer.
struct OggPages {
    // A page header with its largest segment table.
    static constexpr int64_t kPageHeaderBytes = 27 + 255;
    int64_t deliveredBytes = 0;
    int64_t lostBetween = 0;
    int64_t pagePosition = -1;  // of the page the last packet began on
    int64_t pageBytes = 0;      // packet bytes that began on it

    void add(int64_t position, int bytes) {
        if (position < 0) return;
        if (position != pagePosition) {
            if (pagePosition >= 0) {
                lostBetween += std::max<int64_t>(0, position - (pagePosition + pageBytes + kPageHeaderBytes));
            }
            pagePosition = position;
            pageBytes = 0;
        }
        pageBytes += bytes;
        deliveredBytes += bytes;
    }
    // The bytes of dropped pages, those after the last delivered one in a file of
    // `fileBytes` included.
    int64_t lostBytes(int64_t fileBytes) const {
        if (pagePosition < 0) return 0;
        return lostBetween + std::max<int64_t>(0, fileBytes - (pagePosition + pageBytes + kPageHeaderBytes));
    }
};

class Decoder {
public:
    explicit Decoder(const std::string& path) : path_(path) {
        silenceLibraryLog();
        // Only regular files: a device or pipe could feed the decoder without end.
        if (!audioFileIsThere(path)) throw std::runtime_error("cannot open audio file: " + errorText(AVERROR(ENOENT)));
        std::error_code statusError;
        if (std::filesystem::is_directory(path, statusError)) {
            throw std::runtime_error("cannot open audio file: " + errorText(AVERROR(EISDIR)));
        }
        if (std::filesystem::file_size(path, statusError) == 0 && !statusError) {
            throw std::runtime_error(std::string(kEmptyFileText));
        }
        // The path is a local file name, never a URL of another protocol ("http:", "concat:").
        const std::string url = "file:" + path;
        // The stream parameters come from the first packets. FFmpeg reads up to its probe
        // size (5 MB) for them, the whole of a short file: half of its reading time. A
        // short read settles almost every file; one whose audio stream it leaves without
        // parameters is opened again and read as far as FFmpeg's default.
        openAndFindStream(url, kQuickProbeBytes);
        if (!hasStreamParameters()) {
            stream_ = nullptr;
            format_.reset();
            openAndFindStream(url, 0);
        }
        if (stream_ == nullptr) throw std::runtime_error("no audio stream in file");
        // Only the chosen stream's packets are wanted.
        for (unsigned i = 0; i < format_->nb_streams; ++i) {
            if (format_->streams[i] != stream_) format_->streams[i]->discard = AVDISCARD_ALL;
        }

        // Decoders refuse a stream without channels; name the condition ourselves. The
        // decoder takes the stream's channel count, so it is checked here once. A
        // container guessed from the file name alone (random bytes named .flac) finds no
        // channels either: that file is not audio.
        if (stream_->codecpar->ch_layout.nb_channels <= 0 && format_->probe_score <= AVPROBE_SCORE_RETRY) {
            throw std::runtime_error(std::string(kNotAudioText));
        }
        requireChannels(stream_->codecpar->ch_layout.nb_channels);
        const AVCodec* codec = avcodec_find_decoder(stream_->codecpar->codec_id);
        if (codec == nullptr) {
            throw std::runtime_error(std::string("cannot decode audio: no decoder for codec ") +
                                     avcodec_get_name(stream_->codecpar->codec_id));
        }
        codec_.reset(avcodec_alloc_context3(codec));
        if (!codec_) throw std::bad_alloc();
        int status = avcodec_parameters_to_context(codec_.get(), stream_->codecpar);
        if (status >= 0) {
            codec_->pkt_timebase = stream_->time_base;
            codec_->thread_count = 1;  // concurrent classifications already share the cores
            status = avcodec_open2(codec_.get(), codec, nullptr);
        }
        if (status < 0) throw std::runtime_error("cannot decode audio: " + errorText(status));
        packet_.reset(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        if (!packet_ || !frame_) throw std::bad_alloc();
        const AVCodecID codecId = stream_->codecpar->codec_id;
        if (codecId >= AV_CODEC_ID_PCM_S16LE && codecId < AV_CODEC_ID_ADPCM_IMA_QT) {
            pcmFrameBytes_ = std::max(0, stream_->codecpar->block_align);
        }
        if (std::string_view(format_->iformat->name) == "ogg" && format_->nb_streams == 1) pages_.emplace();
    }

    double sampleRate() const { return static_cast<double>(codec_->sample_rate); }

    // Size of the file in bytes, or 0 when the input cannot tell.
    int64_t fileBytes() const {
        const int64_t size = format_->pb != nullptr ? avio_size(format_->pb) : -1;
        return size > 0 ? size : 0;
    }

    // Frames at `sampleRate` expected from the container's duration, or 0 when it gives none.
    int64_t estimatedFrames(double sampleRate) const {
        double seconds = 0.0;
        if (stream_->duration > 0) {
            seconds = static_cast<double>(stream_->duration) * av_q2d(stream_->time_base);
        } else if (format_->duration > 0) {
            seconds = static_cast<double>(format_->duration) / AV_TIME_BASE;
        }
        if (!(seconds > 0.0) || !std::isfinite(seconds)) return 0;
        return static_cast<int64_t>(std::min(seconds * sampleRate, 1e12));
    }

    // 16 kHz samples the container declares, or 0 when it declares none or only guesses
    // (a duration estimated from the bit rate, as for an MP3 without a header of its own).
    // An Ogg file declares its length by its last good page: pages its demuxer dropped
    // (their checksum failed) are counted from the bytes they held instead, at the rate
    // of the `decodedSamples` the delivered pages gave.
    int64_t declaredSamples(int64_t decodedSamples) const {
        if (pages_) {
            const int64_t lost = pages_->lostBytes(fileBytes());
            if (pages_->deliveredBytes > 0 && lost > 0) {
                const double share =
                    static_cast<double>(pages_->deliveredBytes + lost) / static_cast<double>(pages_->deliveredBytes);
                return std::max(estimatedFrames(static_cast<double>(targetSampleRate)),
                                static_cast<int64_t>(static_cast<double>(decodedSamples) * share));
            }
        }
        // FFmpeg clamps a WAV's data size to what the file holds: read the header's own.
        if (std::string_view(format_->iformat->name) == "wav") {
            const int blockAlign = stream_->codecpar->block_align;
            const int rate = stream_->codecpar->sample_rate;
            const int64_t dataBytes = wavDataBytes(path_);
            if (blockAlign > 0 && rate > 0 && dataBytes > 0) {
                return static_cast<int64_t>(static_cast<double>(dataBytes / blockAlign) * targetSampleRate / rate);
            }
        }
        if (format_->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return 0;
        return estimatedFrames(static_cast<double>(targetSampleRate));
    }

    // Bytes of the 16 kHz float signal, from the container's duration with the reader's
    // reservation slack, else from the file's size.
    int64_t estimatedSignalBytes() const {
        // Rounded up: a signal of a fraction of a sample still takes one.
        if (const int64_t samples = estimatedFrames(static_cast<double>(targetSampleRate)); samples > 0) {
            return withSlack(samples + 1) * static_cast<int64_t>(sizeof(float));
        }
        return std::min<int64_t>(fileBytes(), int64_t{1} << 40) * kBytesPerFileByteUnknownDuration;
    }

    // Calls sink(const AVFrame&) for every decoded frame, in order. Data the decoder
    // rejects, wherever it lies (the last packet too), is damage: decoding ends with
    // "damaged audio at m:ss (reason)", m:ss being the audio decoded before it, so no
    // partial signal is ever classified. A container read error ends the input like
    // its end; what a file lost that way shows as a signal shorter than declared
    // (declaredSamples).
    template <typename Sink>
    void decodeAll(Sink&& sink) {
        struct Rejection {
            int code = 0;
            double atSeconds = 0;
        };
        std::optional<Rejection> rejection;  // the first
        double decodedSeconds = 0;
        auto reject = [&](int code) {
            if (!rejection) rejection = Rejection{code, decodedSeconds};
        };
        auto damaged = [&] {
            return std::runtime_error("damaged audio at " + clockText(rejection->atSeconds) + " (" +
                                      errorText(rejection->code) + ")");
        };
        auto drain = [&] {
            while (true) {
                const int status = avcodec_receive_frame(codec_.get(), frame_.get());
                if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
                if (status < 0) {
                    reject(status);
                    return;
                }
                if (frame_->sample_rate > 0)
                    decodedSeconds += static_cast<double>(frame_->nb_samples) / frame_->sample_rate;
                sink(*frame_);
                av_frame_unref(frame_.get());
            }
        };
        while (av_read_frame(format_.get(), packet_.get()) >= 0) {
            if (packet_->stream_index == stream_->index) {
                if (rejection) throw damaged();
                // Raw PCM cut inside a sample frame (a file cut at any byte) loses that
                // frame, not the file: the demuxer hands out whole frames otherwise.
                if (pcmFrameBytes_ > 0) packet_->size -= packet_->size % pcmFrameBytes_;
                if (pages_) pages_->add(packet_->pos, packet_->size);
            }
            if (packet_->stream_index == stream_->index && packet_->size > 0) {
                int sent = avcodec_send_packet(codec_.get(), packet_.get());
                if (sent == AVERROR(EAGAIN)) {  // the decoder wants its frames taken first
                    drain();
                    sent = avcodec_send_packet(codec_.get(), packet_.get());
                }
                if (sent < 0) reject(sent);
                drain();
            }
            av_packet_unref(packet_.get());
        }
        avcodec_send_packet(codec_.get(), nullptr);
        drain();
        if (rejection) throw damaged();
    }

private:
    // Bytes of packets FFmpeg reads, beyond the first, for the stream parameters in the
    // short read.
    static constexpr int64_t kQuickProbeBytes = 4096;

    // Opens `url` and reads its stream information, reading `probeBytes` at most for it
    // (0: FFmpeg's default); stream_ is its first audio stream, or null.
    void openAndFindStream(const std::string& url, int64_t probeBytes) {
        AVDictionary* options = nullptr;
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        AVFormatContext* rawFormat = nullptr;
        int status = avformat_open_input(&rawFormat, url.c_str(), nullptr, &options);
        const std::unique_ptr<AVDictionary, DictionaryFreer> unusedOptions(options);
        // No demuxer recognised the content at all: EINVAL, not a failure of reading.
        if (status == AVERROR(EINVAL)) throw std::runtime_error(std::string(kNotAudioText));
        if (status == AVERROR_INVALIDDATA) throw std::runtime_error(std::string(kNotAudioOrBrokenHeaderText));
        if (status == AVERROR_EOF) throw std::runtime_error(std::string(kEndsInHeaderText));
        if (status < 0) throw std::runtime_error("cannot open audio file: " + errorText(status));
        format_.reset(rawFormat);
        // Set after opening: the container itself was recognised with the default probe.
        if (probeBytes > 0) format_->probesize = probeBytes;
        status = avformat_find_stream_info(format_.get(), nullptr);
        if (status == AVERROR_EOF) throw std::runtime_error(std::string(kEndsInHeaderText));
        if (status == AVERROR_INVALIDDATA) {
            throw std::runtime_error(std::string(kDamagedHeaderText) + " (" + errorText(status) + ")");
        }
        if (status < 0) throw std::runtime_error("cannot open audio file: " + errorText(status));
        for (unsigned i = 0; i < format_->nb_streams; ++i) {
            if (format_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                stream_ = format_->streams[i];
                break;
            }
        }
    }

    // Whether the stream information names an audio stream with its codec, rate,
    // channels and sample format (the parameters the longer read would settle).
    bool hasStreamParameters() const {
        if (stream_ == nullptr) return false;
        const AVCodecParameters& parameters = *stream_->codecpar;
        return parameters.codec_id != AV_CODEC_ID_NONE && parameters.sample_rate > 0 &&
               parameters.ch_layout.nb_channels > 0 && parameters.format != AV_SAMPLE_FMT_NONE;
    }

    std::string path_;
    int pcmFrameBytes_ = 0;  // bytes of one frame of all channels, for raw PCM only
    std::optional<OggPages> pages_;
    FormatPtr format_;
    CodecPtr codec_;
    PacketPtr packet_;
    FramePtr frame_;
    AVStream* stream_ = nullptr;
};

}  // namespace

constexpr int64_t maxSourceSampleRate = 4'000'000;

int64_t wholeSampleRate(double sampleRate) {
    if (!std::isfinite(sampleRate)) return 0;
    const double rounded = std::round(sampleRate);
    // Rates beyond 1e12 Hz are refused too: no resampling plan could serve them.
    if (rounded <= 0.0 || rounded > 1e12 || std::fabs(sampleRate - rounded) >= 0.5) return 0;
    return static_cast<int64_t>(rounded);
}

namespace {

// Far beyond any real file, and small enough that no sum of estimates overflows.
constexpr int64_t maxEstimateBytes = int64_t{1} << 50;

// Decodes every frame, down-mixes it and resamples to 16 kHz, appending to `output`.
// Decoded frames go straight through the down-mix into the resampler, so neither the
// channels nor the full-rate mono signal are ever held whole. The rate is the decoded
// frames' own (a decoder may revise the container's, e.g. HE-AAC). Once the rate is
// known, started(resampler, sampleRate) runs; after each resampler step,
// appended(from) with the index in `output` of its first new sample.
template <typename Started, typename Appended>
void decodeMono16k(Decoder& decoder, const DecodeProgress& progress, std::vector<float>& output, Started&& started,
                   Appended&& appended) {
    DownMixer mixer;
    std::optional<int64_t> sourceRate;
    std::optional<SincResampler::Stream> resampler;
    auto start = [&](double sampleRate) {
        sourceRate = wholeSampleRate(sampleRate);
        if (*sourceRate == 0) return;  // judged after decoding, so decoding failures come first
        // No audio format goes near this; a forged header above it would cost the
        // resampler gigabytes and seconds per file.
        if (*sourceRate > maxSourceSampleRate) {
            throw std::runtime_error("unsupported sample rate: " + std::to_string(*sourceRate) + " Hz (at most " +
                                     std::to_string(maxSourceSampleRate) + " Hz)");
        }
        resampler.emplace(*sourceRate, targetSampleRate);
        started(*resampler, sampleRate);
    };
    auto resample = [&](std::span<const float> input) {
        const size_t from = output.size();
        resampler->push(input, output);
        appended(from);
    };
    // Decoded frames are short (often about a thousand samples); the resampler works
    // better on longer runs, so mono samples are gathered into batches first. A batch
    // is cut where its output would pass batchSamples, however the file's rate
    // multiplies it: one push of a 1 Hz file's frame would be a gigabyte at 16 kHz.
    // How the input is split changes no sample (SincResampler::Stream).
    std::vector<float> batch;
    batch.reserve(batchSamples);
    size_t pushSamples = batchSamples;
    int64_t decodedFrames = 0;
    double expectedSeconds = 0.0;
    decoder.decodeAll([&](const AVFrame& frame) {
        std::span<const float> mono = mixer.mix(frame);
        if (!sourceRate) {
            start(frame.sample_rate > 0 ? frame.sample_rate : decoder.sampleRate());
            if (resampler) {
                pushSamples = static_cast<size_t>(std::clamp<int64_t>(
                    static_cast<int64_t>(batchSamples) * *sourceRate / targetSampleRate, 1, batchSamples));
            }
        }
        if (!resampler) return;
        while (!mono.empty()) {
            const size_t taken = std::min(mono.size(), pushSamples - std::min(pushSamples, batch.size()));
            batch.insert(batch.end(), mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(taken));
            mono = mono.subspan(taken);
            if (batch.size() < pushSamples) break;
            resample(batch);
            decodedFrames += static_cast<int64_t>(batch.size());
            batch.clear();
            if (progress) {
                if (expectedSeconds == 0.0) {
                    expectedSeconds = static_cast<double>(decoder.estimatedFrames(1.0));
                }
                progress(static_cast<double>(decodedFrames) / static_cast<double>(*sourceRate), expectedSeconds);
            }
        }
    });
    if (!sourceRate) start(decoder.sampleRate());
    if (!resampler) throw HelperError::invalidRequest("Source audio sample rate must be a positive integer");
    resample(batch);
    const size_t from = output.size();
    resampler->finish(output);
    appended(from);
}

}  // namespace

std::vector<float> readMono16kSamples(const std::string& path) { return readMono16kAudio(path).samples; }

bool audioFileIsThere(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        const int error = errno;
        // Nothing can be at a name longer than the system allows either.
        if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG) return false;
        throw std::runtime_error("cannot read audio file: " + std::string(std::strerror(error)));
    }
    if (S_ISDIR(status.st_mode)) return true;
    if (!S_ISREG(status.st_mode)) {
        const char* kind = S_ISFIFO(status.st_mode)   ? "a FIFO"
                           : S_ISCHR(status.st_mode)  ? "a character device"
                           : S_ISBLK(status.st_mode)  ? "a block device"
                           : S_ISSOCK(status.st_mode) ? "a socket"
                                                      : "a special file";
        throw std::runtime_error(std::string("not a regular file (") + kind + ")");
    }
    // The mode bits do not tell (root, access lists): opening does.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw std::runtime_error("cannot read audio file: " + std::string(std::strerror(errno)));
    ::close(fd);
    return true;
}

Mono16kAudio readMono16kAudio(const std::string& path, const DecodeProgress& progress) {
    return AudioFile(path).readMono16k(progress);
}

int64_t streamedReadBytes(int64_t sampleCount) {
    // Per block: its energy in each pass, its peak, and its share of the frame sums
    // that silence removal adds up once.
    constexpr int64_t bytesPerBlock = 4 * static_cast<int64_t>(sizeof(float));
    const int64_t blocks =
        std::clamp<int64_t>(sampleCount, 0, maxEstimateBytes) / SilenceSplitter::kDefaultHopLength + 1;
    return std::min(maxEstimateBytes, kDecodingOverheadBytes + blocks * bytesPerBlock);
}

struct AudioFile::Opened {
    Opened(const std::string& path, int64_t heldSignalLimitBytes)
        : path(path),
          heldSignalLimitBytes(std::max<int64_t>(0, heldSignalLimitBytes)),
          decoder(std::make_unique<Decoder>(path)) {}
    std::string path;
    int64_t heldSignalLimitBytes;
    std::unique_ptr<Decoder> decoder;  // until the first pass has read it
    // The first pass's energies, when the signal was not held: the second pass must match them.
    std::optional<SilenceSplitter::BlockLevels> firstPassLevels;
};

AudioFile::AudioFile(const std::string& path, int64_t heldSignalLimitBytes)
    : opened_(std::make_unique<Opened>(path, heldSignalLimitBytes)) {}
AudioFile::~AudioFile() = default;
AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;

bool AudioFile::expectsTwoPasses() const noexcept {
    try {
        return opened_ && opened_->decoder && opened_->decoder->estimatedSignalBytes() > opened_->heldSignalLimitBytes;
    } catch (...) {
        return false;
    }
}

int64_t AudioFile::estimatedDecodedBytes() const noexcept {
    try {
        if (!opened_ || !opened_->decoder) return kDecodingOverheadBytes;
        const int64_t signalBytes = opened_->decoder->estimatedSignalBytes();
        if (expectsTwoPasses()) return streamedReadBytes(signalBytes / static_cast<int64_t>(sizeof(float)));
        return std::min(maxEstimateBytes, signalBytes + kDecodingOverheadBytes);
    } catch (...) {
        return kDecodingOverheadBytes;
    }
}

Mono16kAudio AudioFile::readMono16k(const DecodeProgress& progress, bool measurePeak) {
    if (!opened_ || !opened_->decoder) throw std::logic_error("AudioFile::readMono16k called twice");
    const std::unique_ptr<Decoder> decoder = std::move(opened_->decoder);
    const int64_t heldSampleLimit = opened_->heldSignalLimitBytes / static_cast<int64_t>(sizeof(float));
    bool holding = decoder->estimatedSignalBytes() <= opened_->heldSignalLimitBytes;

    SilenceSplitter::BlockLevels levels(measurePeak);
    std::vector<float> samples;
    auto started = [&](const SincResampler::Stream& resampler, double sampleRate) {
        const int64_t expected = decoder->estimatedFrames(sampleRate);
        if (expected <= 0) return;
        int64_t reserve = std::min(maxReservedSamples, SincResampler::outputCount(resampler.plan(), expected));
        if (const int64_t bytes = decoder->fileBytes(); bytes > 0) {
            reserve = std::min(reserve, bytes * maxReservedSamplesPerByte);
        }
        try {
            levels.reserveFor(withSlack(reserve));
            if (holding) audio::reserveSamples(samples, static_cast<size_t>(withSlack(reserve)));
        } catch (const std::bad_alloc&) {
            throw HelperError::invalidRequest("Failed to allocate source audio buffer");
        }
    };
    auto appended = [&](size_t from) {
        levels.push(std::span<const float>(samples).subspan(from));
        if (!holding) {
            samples.clear();
        } else if (static_cast<int64_t>(samples.size()) > heldSampleLimit) {
            // Longer than its container said: from here on only the energies are kept.
            holding = false;
            std::vector<float>().swap(samples);
        }
    };
    decodeMono16k(*decoder, progress, samples, started, appended);

    Mono16kAudio audio;
    audio.originalSampleCount = levels.sampleCount();
    audio.declaredSampleCount = decoder->declaredSamples(levels.sampleCount());
    audio.keptRanges = levels.keptRanges();
    for (const SampleRange& range : audio.keptRanges) audio.keptSampleCount += range.endSample - range.startSample;
    audio.peakAmplitude = levels.peakAmplitude(audio.keptRanges);
    audio.held = holding;
    if (!holding) {
        opened_->firstPassLevels.emplace(std::move(levels));
        return audio;
    }
    SilenceSplitter::keepRangesInPlace(samples, audio.keptRanges);
    // Return the room of a reservation the result no longer needs (a container that
    // overstated its duration, or long silences).
    if (samples.capacity() - samples.size() > samples.size() / 4 + (size_t{1} << 20)) samples.shrink_to_fit();
    audio.samples = std::move(samples);
    opened_.reset();
    return audio;
}

void AudioFile::streamKept(const Mono16kAudio& firstPass, const DecodeProgress& progress, const KeptSamplesSink& sink) {
    if (!opened_ || !opened_->firstPassLevels) {
        throw std::logic_error("AudioFile::streamKept needs a first pass that did not hold the signal");
    }
    const std::unique_ptr<Opened> opened = std::move(opened_);
    Decoder decoder(opened->path);
    SilenceSplitter::BlockLevels levels;
    levels.reserveFor(firstPass.originalSampleCount);
    const std::vector<SampleRange>& ranges = firstPass.keptRanges;
    size_t rangeIndex = 0;
    int64_t position = 0;  // 16 kHz samples of the signal before output[0]
    std::vector<float> output;
    auto appended = [&](size_t /*from*/) {
        const std::span<const float> piece(output);
        levels.push(piece);
        const int64_t end = position + static_cast<int64_t>(piece.size());
        for (; rangeIndex < ranges.size() && ranges[rangeIndex].startSample < end; ++rangeIndex) {
            const int64_t first = std::max(ranges[rangeIndex].startSample, position);
            const int64_t last = std::min(ranges[rangeIndex].endSample, end);
            if (first < last)
                sink(piece.subspan(static_cast<size_t>(first - position), static_cast<size_t>(last - first)));
            if (ranges[rangeIndex].endSample > end) break;  // continues in the next piece
        }
        position = end;
        output.clear();
    };
    decodeMono16k(
        decoder, progress, output, [](const SincResampler::Stream&, double) {}, appended);
    // A file replaced or rewritten between the passes would otherwise give chunks of
    // another signal cut where the first one was silent.
    if (!levels.sameEnergies(*opened->firstPassLevels)) {
        throw std::runtime_error("audio file changed while it was read");
    }
}

std::vector<SampleRange> originalPieces(const std::vector<SampleRange>& keptRanges, int64_t keptStart,
                                        int64_t keptEnd) {
    return OriginalPositions(keptRanges).pieces(keptStart, keptEnd);
}

OriginalPositions::OriginalPositions(const std::vector<SampleRange>& keptRanges) : keptRanges_(keptRanges) {
    for (const SampleRange& range : keptRanges) keptCount_ += range.endSample - range.startSample;
}

int64_t OriginalPositions::positionOf(int64_t index) {
    for (; rangeIndex_ < keptRanges_.size(); ++rangeIndex_) {
        const SampleRange& range = keptRanges_[rangeIndex_];
        const int64_t length = range.endSample - range.startSample;
        if (index < before_ + length) return range.startSample + (index - before_);
        before_ += length;
    }
    return keptRanges_.empty() ? 0 : keptRanges_.back().endSample;
}

std::vector<SampleRange> OriginalPositions::pieces(int64_t keptStart, int64_t keptEnd) {
    keptStart = std::clamp<int64_t>(keptStart, 0, keptCount_);
    keptEnd = std::clamp<int64_t>(keptEnd, keptStart, keptCount_);
    std::vector<SampleRange> result;
    for (int64_t index = keptStart; index < keptEnd;) {
        // positionOf leaves rangeIndex_ on the kept range holding `index`.
        const int64_t start = positionOf(index);
        const SampleRange& holder = keptRanges_[rangeIndex_];
        const int64_t stop = std::min(keptEnd, before_ + (holder.endSample - holder.startSample));
        result.push_back({start, start + (stop - index)});
        index = stop;
    }
    return result;
}

}  // namespace coreml::AudioReader
