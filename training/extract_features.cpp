// extract-features: runs the helper's own front end (audio/FrontEnd.h: the file read
// whole, its kept samples in 10-second chunks, each chunk's features) over a list of
// audio files and stores every chunk's [1, 1024, 128] feature tensor for training, so
// the model learns from exactly the tensors the helper will feed it.
//
//   extract-features --manifest data/x/manifest.csv --out data/x/features [--threads 2]
//   extract-features --list paths.txt --out dir [--threads 2]
//
// The manifest is a CSV with a header naming at least "path" and "split" (paths
// relative to the manifest's folder; plain fields, no quoting). A list holds one
// path per line and puts every file in the split "all".
//
// Per split S the output folder receives
//   S_frames.npy  float32 [F, 128]: the stored frames of all chunks, one after another
//   S_index.npy   int64 [R, 4]: per chunk (input row, chunk number, first frame, frames)
// A chunk stores its frames up to the last one that differs from the padding a
// 160 000-sample chunk always ends with: frames below 998 past the signal hold the
// silence value (ln 2^-23 + 4.2677393) / 9.1379948 bit for bit, frames 998 to 1023
// the fill value 4.2677393 / 9.1379948. A loader re-pads with exactly these values,
// so stored + padding == the tensor. Files the front end rejects are listed in
// failed.tsv (row, path, message) and skipped. Work is spread over --threads
// workers, each taking one file at a time; output order is the input order.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "audio/FrontEnd.h"
#include "base/ErrorReport.h"
#include "base/MLMultiArray.h"
#include "base/OrderedWork.h"
#include "features/FeatureRecipe.h"

namespace {

namespace recipe = coreml::recipe;

constexpr int64_t kFrames = recipe::kFrames;
constexpr int64_t kBands = recipe::kMelBands;
// Frames of a full chunk; the model input's rows past them are fill.
constexpr int64_t kComputedFrames = recipe::computedFrames(recipe::kChunkSamples);

// The value of a frame of silence inside the signal (the log floor), and of a frame
// past its end.
float silenceValue() { return static_cast<float>(recipe::normalisedLogMel(std::log(recipe::kLogFloor))); }
float fillValue() { return static_cast<float>(recipe::normalisedLogMel(0.0)); }

struct Input {
    std::string path;   // as opened
    std::string split;  // output group
};

struct Chunk {
    int64_t number = 0;
    std::vector<float> frames;  // stored frames * 128
};

struct Result {
    std::optional<std::string> error;
    std::vector<Chunk> chunks;
};

// Appends float32 or int64 rows to an .npy file; the header (fixed 128 bytes) is
// rewritten with the final row count on close. The rows go to a file beside `path`
// that close() renames over it: trainings that map the old file keep reading it whole,
// and a run that fails leaves the old file as it was.
class NpyWriter {
public:
    NpyWriter(const std::filesystem::path& path, const char* descr, int64_t columns)
        : path_(path),
          partialPath_(path.string() + ".partial"),
          file_(partialPath_, std::ios::binary),
          descr_(descr),
          columns_(columns) {
        if (!file_) throw std::runtime_error("cannot write " + partialPath_.string());
        writeHeader();
    }
    ~NpyWriter() {
        if (!file_.is_open()) return;
        file_.close();
        discardPartial();
    }
    void append(const void* data, int64_t rows, size_t bytesPerValue) {
        file_.write(static_cast<const char*>(data), static_cast<std::streamsize>(rows * columns_ * bytesPerValue));
        rows_ += rows;
    }
    int64_t rows() const { return rows_; }
    void close() {
        if (!file_.is_open()) return;
        file_.seekp(0);
        writeHeader();
        file_.close();
        if (file_.fail()) {
            discardPartial();
            throw std::runtime_error("cannot write " + partialPath_.string());
        }
        std::filesystem::rename(partialPath_, path_);
    }

private:
    void discardPartial() noexcept {
        std::error_code ignored;
        std::filesystem::remove(partialPath_, ignored);
    }
    void writeHeader() {
        static constexpr size_t kHeaderBytes = 128;
        std::string dict = "{'descr': '" + std::string(descr_) + "', 'fortran_order': False, 'shape': (" +
                           std::to_string(rows_) + ", " + std::to_string(columns_) + "), }";
        std::string header("\x93NUMPY\x01\x00", 8);
        const size_t used = header.size() + 2 + dict.size() + 1;
        dict.append(kHeaderBytes - used, ' ');
        dict += '\n';
        const uint16_t length = static_cast<uint16_t>(dict.size());
        header += static_cast<char>(length & 0xFF);
        header += static_cast<char>(length >> 8);
        header += dict;
        file_.write(header.data(), static_cast<std::streamsize>(header.size()));
    }

    std::filesystem::path path_, partialPath_;
    std::ofstream file_;
    const char* descr_;
    int64_t columns_;
    int64_t rows_ = 0;
};

std::vector<std::string> splitCsvLine(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, ',')) fields.push_back(field);
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    return fields;
}

std::vector<Input> readManifest(const std::filesystem::path& manifest) {
    std::ifstream in(manifest);
    if (!in) throw std::runtime_error("cannot read " + manifest.string());
    std::string line;
    std::getline(in, line);
    const auto header = splitCsvLine(line);
    int pathColumn = -1, splitColumn = -1;
    for (size_t i = 0; i < header.size(); ++i) {
        if (header[i] == "path") pathColumn = static_cast<int>(i);
        if (header[i] == "split") splitColumn = static_cast<int>(i);
    }
    if (pathColumn < 0) throw std::runtime_error("manifest has no \"path\" column");
    const auto root = manifest.parent_path();
    std::vector<Input> inputs;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const auto fields = splitCsvLine(line);
        Input input;
        input.path = (root / fields.at(static_cast<size_t>(pathColumn))).string();
        input.split = splitColumn >= 0 ? fields.at(static_cast<size_t>(splitColumn)) : "all";
        inputs.push_back(std::move(input));
    }
    return inputs;
}

std::vector<Input> readList(const std::filesystem::path& list) {
    std::ifstream in(list);
    if (!in) throw std::runtime_error("cannot read " + list.string());
    std::vector<Input> inputs;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) inputs.push_back({line, "all"});
    }
    return inputs;
}

// The chunk's frames up to the last one that is not padding (see the header).
std::vector<float> storedFrames(const float* tensor) {
    const float silence = silenceValue(), fill = fillValue();
    int64_t stored = kFrames;
    while (stored > 0) {
        const float expected = stored - 1 < kComputedFrames ? silence : fill;
        const float* row = tensor + (stored - 1) * kBands;
        bool padding = true;
        for (int64_t m = 0; m < kBands && padding; ++m) padding = row[m] == expected;
        if (!padding) break;
        --stored;
    }
    return std::vector<float>(tensor, tensor + stored * kBands);
}

Result extract(const std::string& path) {
    Result result;
    try {
        coreml::FrontEnd::forEachChunkFeatures(path, [&](size_t index, const coreml::MLMultiArray& features) {
            if (features.count() != kFrames * kBands)
                throw std::runtime_error("unexpected tensor size " + std::to_string(features.count()));
            result.chunks.push_back({static_cast<int64_t>(index), storedFrames(features.data())});
        });
    } catch (...) {
        result.chunks.clear();
        result.error = coreml::reportError(std::current_exception()).message;
    }
    return result;
}

struct Options {
    std::filesystem::path manifest, list, out;
    unsigned threads = 2;
};

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--manifest")
            options.manifest = value();
        else if (arg == "--list")
            options.list = value();
        else if (arg == "--out")
            options.out = value();
        else if (arg == "--threads")
            options.threads = static_cast<unsigned>(std::stoul(value()));
        else
            throw std::runtime_error("unknown argument " + arg);
    }
    if (options.out.empty() || (options.manifest.empty() == options.list.empty()))
        throw std::runtime_error(
            "usage: extract-features (--manifest file.csv | --list paths.txt) --out dir [--threads n]");
    if (options.threads == 0) options.threads = 1;
    return options;
}

void run(const Options& options) {
    const auto inputs = options.manifest.empty() ? readList(options.list) : readManifest(options.manifest);
    std::filesystem::create_directories(options.out);

    struct SplitFiles {
        std::unique_ptr<NpyWriter> frames, index;
    };
    std::map<std::string, SplitFiles> splits;
    std::ofstream failed(options.out / "failed.tsv");
    size_t failures = 0, chunkCount = 0;
    coreml::OrderedWork<Result> work;
    work.work = [&](size_t i) { return extract(inputs[i].path); };
    work.deliver = [&](size_t i, Result&& result) {
        if (result.error) {
            ++failures;
            failed << i << '\t' << inputs[i].path << '\t' << *result.error << '\n';
            std::cerr << "skipped " << inputs[i].path << ": " << *result.error << '\n';
            return;
        }
        auto& files = splits[inputs[i].split];
        if (!files.frames) {
            files.frames = std::make_unique<NpyWriter>(options.out / (inputs[i].split + "_frames.npy"), "<f4", kBands);
            files.index = std::make_unique<NpyWriter>(options.out / (inputs[i].split + "_index.npy"), "<i8", 4);
        }
        for (const auto& chunk : result.chunks) {
            const int64_t count = static_cast<int64_t>(chunk.frames.size()) / kBands;
            const int64_t row[4] = {static_cast<int64_t>(i), chunk.number, files.frames->rows(), count};
            files.frames->append(chunk.frames.data(), count, sizeof(float));
            files.index->append(row, 1, sizeof(int64_t));
            ++chunkCount;
        }
        if ((i + 1) % 200 == 0) std::cerr << (i + 1) << "/" << inputs.size() << " files\n";
    };
    coreml::runInOrder(inputs.size(), static_cast<int>(options.threads), work);
    for (auto& [name, files] : splits) {
        files.frames->close();
        files.index->close();
    }
    std::cerr << inputs.size() - failures << " files, " << chunkCount << " chunks, " << failures << " skipped\n";
}

}  // namespace

int main(int argc, char** argv) {
    try {
        run(parseOptions(argc, argv));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "extract-features: " << e.what() << '\n';
        return 1;
    }
}
