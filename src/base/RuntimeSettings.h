// RuntimeSettings: every process-wide choice that follows the machine or the
// environment, decided once (at the first call of current()) and logged by the
// process in one line at start. A program's main reads them and hands each layer its
// part (ClassifierOptions, RuntimeOptions); no other code reads these environment
// variables.
//
//   setting              decided by                                    default
//   usableCpus           the process's affinity mask                   -
//   modelThreads         OMP_NUM_THREADS caps it                       usableCpus
//   reducedPrecision     COREML_HELPER_PRECISION=fp32 turns it off     where the CPU multiplies bf16 natively
//   int8Linear           COREML_HELPER_PRECISION=int8 turns it on      off
//   avx512Kernels        ATEN_CPU_CAPABILITY (the host's choice)       where the CPU runs AVX-512
//   convolutionKernels   ATEN_CPU_CAPABILITY=avx2 or default holds     the widest build of our convolution
//                        them below the CPU, as libtorch's             kernels the CPU runs: AVX-512 F,
//                                                                      AVX2 + FMA, or none
//   audioBudgetBytes     COREML_HELPER_AUDIO_BUDGET_MB (whole MiB)     min(1 GiB, physical memory / 4)
//   heldSignalBytes      COREML_HELPER_HELD_SIGNAL_MB (whole MiB, 0 ok) 64 MiB: a longer decoded signal is
//                                                                      read twice, never held whole
//   decodingConcurrency  -                                             usableCpus
//   melConcurrency       -                                             max(1, usableCpus - 1)
//   jemalloc             the allocator the process was linked with     -
//   mallocArenas         MALLOC_ARENA_MAX or GLIBC_TUNABLES arena_max  usableCpus, within 2..4
//   mmapThresholdBytes   MALLOC_MMAP_THRESHOLD_ or its tunable         32 MiB
//   trimThresholdBytes   MALLOC_TRIM_THRESHOLD_ or its tunable         256 MiB
//   topPadBytes          MALLOC_TOP_PAD_ or its tunable                16 MiB
//   tensorCacheBytes     -                                             min(1 GiB, physical memory / 8);
//                                                                      0 under jemalloc
//
// The four malloc settings tune the C library's allocator; a process that jemalloc
// serves (the release programs link it) leaves them at 0.
// An invalid value is ignored (the default holds) and named in `ignored`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace coreml {

// A build of the helper's own vector kernels (where libtorch's kernels run at that
// width too).
enum class VectorKernels { none, avx2, avx512 };

struct RuntimeSettings {
    static constexpr const char* kPrecisionVariable = "COREML_HELPER_PRECISION";
    static constexpr const char* kAudioBudgetVariable = "COREML_HELPER_AUDIO_BUDGET_MB";
    static constexpr const char* kHeldSignalVariable = "COREML_HELPER_HELD_SIGNAL_MB";
    static constexpr int64_t kMaxAudioBudgetBytes = int64_t{1} << 30;
    static constexpr int64_t kDefaultHeldSignalBytes = int64_t{64} << 20;  // about 17 minutes

    int usableCpus = 1;
    int modelThreads = 1;           // threads of a costly forward, or of a cheap model's forwards side by side
    bool reducedPrecision = false;  // bfloat16 for a costly model, or a cheap one's convolutions
    bool int8Linear = false;        // a costly model's linear layers in int8 (before bfloat16)
    bool float32Forced = false;     // COREML_HELPER_PRECISION=fp32 turned reducedPrecision off
    bool avx512Kernels = false;     // libtorch is pointed at its AVX-512 kernels
    VectorKernels convolutionKernels = VectorKernels::none;
    int64_t audioBudgetBytes = kMaxAudioBudgetBytes;
    int64_t heldSignalBytes = kDefaultHeldSignalBytes;  // the longest decoded signal held whole
    int decodingConcurrency = 1;                        // files decoding at once
    int melConcurrency = 1;                             // feature builds at once
    bool jemalloc = false;                              // jemalloc serves every allocation
    int mallocArenas = 0;                               // 0: left as the user set it
    // The heap's thresholds; 0: left as the user set it.
    int mmapThresholdBytes = 0;
    int trimThresholdBytes = 0;
    int topPadBytes = 0;
    std::size_t tensorCacheBytes = std::size_t{1} << 30;
    std::vector<std::string> ignored;  // "VARIABLE: why" for each invalid value

    // This process's settings, decided at the first call: the environment then
    // counts, later changes do not. Safe on any thread.
    static const RuntimeSettings& current();

    // The settings of a process that sees `environment` (name -> value lookup, null
    // when unset) on a machine with `usableCpus` CPUs, `physicalBytes` of memory
    // (0: unknown) and the given processor features.
    struct Machine {
        int usableCpus = 1;
        int64_t physicalBytes = 0;
        bool avx512 = false;
        bool nativeBf16 = false;
        bool jemalloc = false;  // jemalloc, not the C library, serves malloc
        bool avx2Fma = false;
    };
    using Environment = const char* (*)(const char* name);
    static RuntimeSettings decide(const Machine& machine, Environment environment);

    // Applies the process-wide parts once per process (later calls do nothing): the C
    // library allocator's arenas and thresholds, and libtorch's kernel choice (set in
    // the environment, which libtorch reads at its first kernel). Call before worker
    // threads start.
    void applyToProcess() const noexcept;

    // "runtime settings cpus=2 modelThreads=2 ..." for the log. Precision reads as
    // COREML_HELPER_PRECISION's words: "fp32" or "int8" when that asked for it, else
    // "auto:bf16" (bfloat16 where a model allows it) or "auto:fp32" (the processor has
    // no native bfloat16).
    std::string text() const;

    // Bytes for a value in whole mebibytes, from minMegabytes to 2^40, surrounding
    // spaces allowed. Throws std::invalid_argument, naming `what`, otherwise.
    static int64_t parseMegabytes(std::string_view text, std::string_view what = "audio budget",
                                  int64_t minMegabytes = 1);
};

}  // namespace coreml
