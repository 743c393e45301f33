// FFmpeg's demuxing and decoding; the container's declarations (duration, a WAV
// header's data size, the Ogg pages a demuxer dropped) read beside them.
#include "audio/AudioDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "audio/AudioFileCheck.h"
#include "audio/DownMix.h"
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

using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;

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

}  // namespace

// The opened container and codec; what its members do is AudioDecoder's contract.
class AudioDecoder::Opened {
public:
    explicit Opened(const FoundAudioFile& file) : path_(file.path) {
        silenceLibraryLog();
        if (file.isDirectory) throw std::runtime_error("cannot open audio file: " + errorText(AVERROR(EISDIR)));
        if (file.sizeBytes == 0) throw std::runtime_error(std::string(kEmptyFileText));
        // The path is a local file name, never a URL of another protocol ("http:", "concat:").
        const std::string url = "file:" + path_;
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

    int64_t fileBytes() const {
        const int64_t size = format_->pb != nullptr ? avio_size(format_->pb) : -1;
        return size > 0 ? size : 0;
    }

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

    int64_t estimatedSignalBytes() const {
        // Rounded up: a signal of a fraction of a sample still takes one.
        if (const int64_t samples = estimatedFrames(static_cast<double>(targetSampleRate)); samples > 0) {
            return withSlack(samples + 1) * static_cast<int64_t>(sizeof(float));
        }
        return std::min<int64_t>(fileBytes(), int64_t{1} << 40) * kBytesPerFileByteUnknownDuration;
    }

    void decodeAll(const FrameSink& sink) {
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

// Only regular files: a device or pipe could feed the decoder without end.
FoundAudioFile requireAudioFile(const std::string& path) {
    std::optional<FoundAudioFile> found = findAudioFile(path);
    if (!found) throw std::runtime_error("cannot open audio file: " + errorText(AVERROR(ENOENT)));
    return std::move(*found);
}

AudioDecoder::AudioDecoder(const std::string& path) : AudioDecoder(requireAudioFile(path)) {}
AudioDecoder::AudioDecoder(const FoundAudioFile& file) : opened_(std::make_unique<Opened>(file)) {}
AudioDecoder::~AudioDecoder() = default;

double AudioDecoder::sampleRate() const { return opened_->sampleRate(); }
int64_t AudioDecoder::fileBytes() const { return opened_->fileBytes(); }
int64_t AudioDecoder::estimatedFrames(double sampleRate) const { return opened_->estimatedFrames(sampleRate); }
int64_t AudioDecoder::declaredSamples(int64_t decodedSamples) const { return opened_->declaredSamples(decodedSamples); }
int64_t AudioDecoder::estimatedSignalBytes() const { return opened_->estimatedSignalBytes(); }
void AudioDecoder::decodeAll(const FrameSink& sink) { opened_->decodeAll(sink); }

}  // namespace coreml::AudioReader
