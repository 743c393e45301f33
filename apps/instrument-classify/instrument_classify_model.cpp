/*
 * Boils a model folder down to the folder name and a short hash. One running hash takes in the
 * names and bytes of the model files in their listed order, so reordering that list changes the
 * identity of each model.
 */
#include "instrument_classify_model.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace instrument_classify {
namespace {

// The files a model folder is loaded from (runtime/ModelRuntime.h).
constexpr const char* modelFiles[] = {"model.pt", "labels.txt", "config.json"};

// 64-bit FNV-1a. The state carries over between calls, so where the data is cut into buffers does
// not affect the result.
struct Fnv1a {
    uint64_t value = 14695981039346656037ULL;
    void add(const char* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            value ^= static_cast<unsigned char>(data[i]);
            value *= 1099511628211ULL;
        }
    }
};

}  // namespace

ModelIdentity identifyModel(const std::string& modelDir) {
    Fnv1a hash;
    std::vector<char> buffer(size_t{1} << 16);
    for (const char* name : modelFiles) {
        const std::filesystem::path path = std::filesystem::path(modelDir) / name;
        hash.add(name, std::strlen(name) + 1);  // the name and NUL: which file the bytes are
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            // Only a missing file may be skipped; another failure, such as a denied folder, must
            // not pass for absence.
            if (ec && ec != std::errc::no_such_file_or_directory) {
                throw std::runtime_error("cannot read model folder " + modelDir + ": " + ec.message());
            }
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read model folder " + modelDir + ": " + std::strerror(errno));
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            // The last read comes up short and fails the stream, yet gcount() still counts its
            // bytes.
            hash.add(buffer.data(), static_cast<size_t>(in.gcount()));
        }
        if (in.bad()) throw std::runtime_error("cannot read model folder " + modelDir + ": read error");
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash.value));
    // The first 12 of 16 digits are the hash's top 48 bits.
    return {modelDir, std::string(text, 12)};
}

std::string describeModel(const ModelIdentity& model) { return model.folder + " (hash " + model.hash + ")"; }

}  // namespace instrument_classify
