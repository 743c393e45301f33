#include "base/RuntimeSettings.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "base/CpuInfo.h"
#include "base/Jemalloc.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace coreml {
namespace {

constexpr std::size_t kMaxTensorCacheBytes = std::size_t{1} << 30;
// Every file allocates and frees buffers of a few hundred kilobytes to a few
// megabytes (decoded batches, the padded last chunk, resampler output); served by
// mmap, each was unmapped on free and faulted in page by page on the next file.
// Larger blocks (the signal of a long recording) still go back to the system.
constexpr int kMmapThresholdBytes = 32 << 20;
constexpr int kTrimThresholdBytes = 256 << 20;
constexpr int kTopPadBytes = 16 << 20;
// Each arena keeps the high-water mark of what its threads freed (up to the trim
// threshold), so the memory held beyond the audio budget grows with the arena count.
constexpr int kMaxMallocArenas = 4;

int64_t physicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageBytes = sysconf(_SC_PAGESIZE);
    return pages > 0 && pageBytes > 0 ? static_cast<int64_t>(pages) * pageBytes : 0;
}

// Whether the user set a glibc allocator setting, by its variable or a tunable.
bool userSetsMalloc(RuntimeSettings::Environment environment, const char* variable, const char* tunable) {
    const char* tunables = environment("GLIBC_TUNABLES");
    return environment(variable) != nullptr || (tunables != nullptr && std::strstr(tunables, tunable) != nullptr);
}

}  // namespace

RuntimeSettings RuntimeSettings::decide(const Machine& machine, Environment environment) {
    RuntimeSettings settings;
    settings.usableCpus = std::max(1, machine.usableCpus);

    settings.modelThreads = settings.usableCpus;
    if (const char* text = environment("OMP_NUM_THREADS")) {
        char* end = nullptr;
        const long requested = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && requested >= 1) {
            settings.modelThreads = static_cast<int>(std::min<long>(settings.modelThreads, requested));
        } else {
            settings.ignored.push_back(std::string("OMP_NUM_THREADS: \"") + text + "\" is not a thread count");
        }
    }

    // int8 linear layers are asked for, never automatic: without VNNI (7-bit
    // activations) they keep a confident base-size transformer's label and top-3
    // probabilities within 0.03 of float32's on its test tone, but moved them by up to
    // 0.12 on real recordings and changed one label, where bfloat16 stays within 0.02.
    settings.reducedPrecision = machine.nativeBf16;
    if (const char* text = environment(kPrecisionVariable)) {
        const std::string_view precision(text);
        if (precision == "fp32") {
            settings.reducedPrecision = false;
            settings.float32Forced = true;
        } else if (precision == "int8") {
            settings.int8Linear = true;
        } else if (precision != "auto") {
            settings.ignored.push_back(std::string(kPrecisionVariable) + ": \"" + text +
                                       "\" is not fp32, int8 or auto");
        }
    }
    const char* heldKernels = environment("ATEN_CPU_CAPABILITY");
    settings.avx512Kernels = machine.avx512 && heldKernels == nullptr;
    const std::string_view held = heldKernels != nullptr ? heldKernels : "";
    if (machine.avx512 && (held.empty() || held == "avx512")) {
        settings.convolutionKernels = VectorKernels::avx512;
    } else if ((machine.avx2Fma || machine.avx512) && held != "default") {
        settings.convolutionKernels = VectorKernels::avx2;
    }

    settings.audioBudgetBytes = kMaxAudioBudgetBytes;
    if (machine.physicalBytes > 0) {
        settings.audioBudgetBytes = std::max<int64_t>(1, std::min(kMaxAudioBudgetBytes, machine.physicalBytes / 4));
    }
    if (const char* text = environment(kAudioBudgetVariable)) {
        try {
            settings.audioBudgetBytes = parseMegabytes(text);
        } catch (const std::invalid_argument& error) {
            settings.ignored.push_back(std::string(kAudioBudgetVariable) + ": " + error.what());
        }
    }

    if (const char* text = environment(kHeldSignalVariable)) {
        try {
            settings.heldSignalBytes = parseMegabytes(text, "held signal limit", 0);
        } catch (const std::invalid_argument& error) {
            settings.ignored.push_back(std::string(kHeldSignalVariable) + ": " + error.what());
        }
    }

    // Decoding is bounded to one file per CPU: more at once only thrash the caches and
    // the allocator. Features leave a CPU to the model's forwards.
    settings.decodingConcurrency = settings.usableCpus;
    settings.melConcurrency = std::max(1, settings.usableCpus - 1);

    // jemalloc keeps a cache per thread, returns freed pages on its own and keeps
    // freed blocks near the thread that freed them: nothing of the C library's
    // allocator is tuned, and no block cache of ours goes in front of it (one made
    // forwards side by side slower: on 15 CPUs 7 % fewer files per second).
    settings.jemalloc = machine.jemalloc;
    settings.tensorCacheBytes = 0;
    if (settings.jemalloc) return settings;

    // glibc creates up to 8 arenas per CPU, each keeping the high-water mark of what
    // its threads freed, so with a pool of up to 64 workers the memory kept would grow
    // with the number of threads that ever classified. One per usable CPU, but at most
    // kMaxMallocArenas, so that what the arenas keep stays small beside the budget.
    if (!userSetsMalloc(environment, "MALLOC_ARENA_MAX", "arena_max")) {
        settings.mallocArenas = std::clamp(settings.usableCpus, 2, kMaxMallocArenas);
    }
    if (!userSetsMalloc(environment, "MALLOC_MMAP_THRESHOLD_", "mmap_threshold")) {
        settings.mmapThresholdBytes = kMmapThresholdBytes;
    }
    if (!userSetsMalloc(environment, "MALLOC_TRIM_THRESHOLD_", "trim_threshold")) {
        settings.trimThresholdBytes = kTrimThresholdBytes;
    }
    if (!userSetsMalloc(environment, "MALLOC_TOP_PAD_", "top_pad")) settings.topPadBytes = kTopPadBytes;

    settings.tensorCacheBytes = kMaxTensorCacheBytes;
    if (machine.physicalBytes > 0) {
        settings.tensorCacheBytes = std::min(kMaxTensorCacheBytes, static_cast<std::size_t>(machine.physicalBytes) / 8);
    }
    return settings;
}

const RuntimeSettings& RuntimeSettings::current() {
    static const RuntimeSettings settings = [] {
        Machine machine;
        machine.usableCpus = usableCpuCount();
        machine.physicalBytes = physicalMemoryBytes();
        machine.avx512 = cpuHasAvx512();
        machine.avx2Fma = cpuHasAvx2AndFma();
        machine.nativeBf16 = cpuHasNativeBf16();
        machine.jemalloc = jemallocServesProcess();
        return decide(machine, [](const char* name) -> const char* { return std::getenv(name); });
    }();
    return settings;
}

void RuntimeSettings::applyToProcess() const noexcept {
    static std::once_flag once;
    try {
        std::call_once(once, [this] {
            // libtorch's own processor detection misses AVX-512 on processors newer
            // than it and runs its vector kernels at AVX2 width (a bfloat16 softmax
            // takes 12.7 ms instead of 8.3).
            if (avx512Kernels) setenv("ATEN_CPU_CAPABILITY", "avx512", 0);
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
            if (mallocArenas > 0) mallopt(M_ARENA_MAX, mallocArenas);
            if (mmapThresholdBytes > 0) mallopt(M_MMAP_THRESHOLD, mmapThresholdBytes);
            if (trimThresholdBytes > 0) mallopt(M_TRIM_THRESHOLD, trimThresholdBytes);
            if (topPadBytes > 0) mallopt(M_TOP_PAD, topPadBytes);
#endif
        });
    } catch (...) {
        // call_once only throws when the system cannot synchronise; the settings are an optimisation.
    }
}

namespace {

const char* kernelsName(VectorKernels kernels) {
    switch (kernels) {
        case VectorKernels::avx512: return "avx512";
        case VectorKernels::avx2: return "avx2";
        case VectorKernels::none: break;
    }
    return "none";
}

// In COREML_HELPER_PRECISION's words, with what the automatic choice gave.
const char* precisionName(const RuntimeSettings& settings) {
    if (settings.float32Forced) return "fp32";
    if (settings.int8Linear) return "int8";
    return settings.reducedPrecision ? "auto:bf16" : "auto:fp32";
}

}  // namespace

std::string RuntimeSettings::text() const {
    std::string text =
        "runtime settings cpus=" + std::to_string(usableCpus) + " modelThreads=" + std::to_string(modelThreads) +
        " precision=" + precisionName(*this) + " avx512Kernels=" + (avx512Kernels ? "on" : "off") +
        " convolutionKernels=" + kernelsName(convolutionKernels) +
        " audioBudgetMB=" + std::to_string(audioBudgetBytes >> 20) +
        " heldSignalMB=" + std::to_string(heldSignalBytes >> 20) + " decoding=" + std::to_string(decodingConcurrency) +
        " mel=" + std::to_string(melConcurrency) +
        (jemalloc ? std::string(" allocator=jemalloc")
                  : " mallocArenas=" + (mallocArenas > 0 ? std::to_string(mallocArenas) : std::string("user"))) +
        " tensorCacheMB=" + std::to_string(tensorCacheBytes >> 20);
    for (const std::string& reason : ignored) text += "; ignored " + reason;
    return text;
}

int64_t RuntimeSettings::parseMegabytes(std::string_view text, std::string_view what, int64_t minMegabytes) {
    constexpr int64_t maxMegabytes = int64_t{1} << 40;
    const auto notSpace = [](char c) { return !std::isspace(static_cast<unsigned char>(c)); };
    const auto first = std::find_if(text.begin(), text.end(), notSpace);
    const auto last = std::find_if(text.rbegin(), text.rend(), notSpace).base();
    const std::string_view digits = first < last ? std::string_view(first, last) : std::string_view();
    const std::string quoted = std::string(what) + " \"" + std::string(text) + "\"";
    if (digits.empty()) throw std::invalid_argument(quoted + " is not a number of megabytes");
    int64_t megabytes = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') throw std::invalid_argument(quoted + " is not a number of megabytes");
        megabytes = megabytes * 10 + (c - '0');
        if (megabytes > maxMegabytes) {
            throw std::invalid_argument(quoted + " is above " + std::to_string(maxMegabytes) + " MB");
        }
    }
    if (megabytes < minMegabytes) {
        throw std::invalid_argument(quoted + " is below " + std::to_string(minMegabytes) + " MB");
    }
    return megabytes << 20;
}

}  // namespace coreml
