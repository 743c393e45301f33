// The process's settings from the machine and the environment: each variable does
// what the table in the settings' header says, an invalid value keeps the default
// and is named, and the log line shows what was decided.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/RuntimeSettings.h"

namespace coreml {
namespace {

// The environment a decision sees: set per test, read through a plain function.
std::map<std::string, std::string>& fakeEnvironment() {
    // Static because lookUp is passed as a plain function pointer and cannot capture a map of its
    // own.
    static std::map<std::string, std::string> variables;
    return variables;
}

// Returns nullptr for an unset variable, as getenv does, so unset stays distinct from set but
// empty. The pointer leads into the map's own string and holds only until the map is next
// replaced.
const char* lookUp(const char* name) {
    const auto found = fakeEnvironment().find(name);
    return found == fakeEnvironment().end() ? nullptr : found->second.c_str();
}

RuntimeSettings decideWith(const std::map<std::string, std::string>& environment,
                           const RuntimeSettings::Machine& machine) {
    // Replaces the whole map, so a variable set by an earlier case cannot leak into this one.
    fakeEnvironment() = environment;
    return RuntimeSettings::decide(machine, lookUp);
}

constexpr int64_t kMiB = int64_t{1} << 20;
// Filled by position, so the order of Machine's members matters: CPUs, bytes of memory, then two
// flags that are both on here and both off in the machine below. Tests that need other members
// copy this constant and set them by name.
const RuntimeSettings::Machine kEightCpus{8, int64_t{16} << 30, true, true};
const RuntimeSettings::Machine kOneCpuSmallMemory{1, int64_t{2} << 30, false, false};

TEST(RuntimeSettings, DefaultsFollowTheMachine) {
    const RuntimeSettings big = decideWith({}, kEightCpus);
    EXPECT_EQ(big.usableCpus, 8);
    EXPECT_EQ(big.modelThreads, 8);
    EXPECT_TRUE(big.reducedPrecision);
    EXPECT_FALSE(big.int8Linear);
    EXPECT_TRUE(big.avx512Kernels);
    EXPECT_EQ(big.audioBudgetBytes, int64_t{1} << 30);  // a quarter of 16 GiB is above the ceiling
    EXPECT_EQ(big.decodingConcurrency, 8);
    // Mel work gets one fewer than the CPUs, 7 of 8, but never drops to zero: the one-CPU machine
    // below still gets 1.
    EXPECT_EQ(big.melConcurrency, 7);
    EXPECT_EQ(big.mallocArenas, 4);  // one per CPU, capped
    EXPECT_EQ(big.tensorCacheBytes, std::size_t{1} << 30);
    EXPECT_TRUE(big.ignored.empty());

    const RuntimeSettings small = decideWith({}, kOneCpuSmallMemory);
    EXPECT_EQ(small.modelThreads, 1);
    EXPECT_FALSE(small.reducedPrecision);
    EXPECT_FALSE(small.int8Linear);
    EXPECT_FALSE(small.avx512Kernels);
    // A quarter of 2 GiB is 512 MiB, which is under the 1 GiB ceiling and so is used as it is.
    EXPECT_EQ(small.audioBudgetBytes, 512 * kMiB);
    EXPECT_EQ(small.melConcurrency, 1);
    // One arena per CPU would give 1 here, so the count has a lower bound of 2 as well as the cap
    // of 4 seen above.
    EXPECT_EQ(small.mallocArenas, 2);
    EXPECT_EQ(small.tensorCacheBytes, std::size_t{256} << 20);
    EXPECT_EQ(small.heldSignalBytes, 64 * kMiB);
    // Compares the complete line, so adding, renaming or reordering an entry in text() means
    // changing this string too.
    EXPECT_EQ(small.text(),
              "runtime settings cpus=1 modelThreads=1 precision=auto:fp32 avx512Kernels=off convolutionKernels=none "
              "audioBudgetMB=512 "
              "heldSignalMB=64 decoding=1 mel=1 mallocArenas=2 tensorCacheMB=256");
    // Zero is a valid limit here and must come through as 0, not be taken for unset and replaced
    // by the default.
    EXPECT_EQ(decideWith({{"COREML_HELPER_HELD_SIGNAL_MB", "0"}}, kEightCpus).heldSignalBytes, 0);
}

TEST(RuntimeSettings, UnderJemallocNeitherTheCLibraryAllocatorNorABlockCacheIsTuned) {
    RuntimeSettings::Machine machine = kEightCpus;
    machine.jemalloc = true;
    const RuntimeSettings settings = decideWith({}, machine);
    EXPECT_TRUE(settings.jemalloc);
    // Zero in this and the three glibc thresholds below means the setting is left alone, not that
    // a limit of zero is applied.
    EXPECT_EQ(settings.mallocArenas, 0);
    EXPECT_EQ(settings.mmapThresholdBytes, 0);
    EXPECT_EQ(settings.trimThresholdBytes, 0);
    EXPECT_EQ(settings.topPadBytes, 0);
    EXPECT_EQ(settings.tensorCacheBytes, 0u);  // jemalloc keeps libtorch's freed blocks itself
    // The allocator entry stands directly before tensorCacheMB, the place mallocArenas has in the
    // ordinary line.
    EXPECT_NE(settings.text().find(" allocator=jemalloc tensorCacheMB=0"), std::string::npos) << settings.text();
}

// Our convolution kernels follow libtorch's: as wide as the processor runs unless
// ATEN_CPU_CAPABILITY holds libtorch below that.
TEST(RuntimeSettings, ConvolutionKernelsFollowTheProcessorAndLibtorchsChoice) {
    struct Case {
        const char* name;
        bool avx512, avx2Fma;
        const char* held;  // ATEN_CPU_CAPABILITY, nullptr: unset
        VectorKernels expected;
        const char* logged;
    };
    // The variable can only lower the choice: avx2 holds an AVX-512 processor at AVX2, but avx512
    // does not raise an AVX2 processor above what it can run.
    const Case cases[] = {
        {"AVX-512 processor", true, true, nullptr, VectorKernels::avx512, "convolutionKernels=avx512"},
        {"held at AVX2", true, true, "avx2", VectorKernels::avx2, "convolutionKernels=avx2"},
        {"held at baseline", true, true, "default", VectorKernels::none, "convolutionKernels=none"},
        {"AVX2 processor", false, true, nullptr, VectorKernels::avx2, "convolutionKernels=avx2"},
        {"AVX2 processor asked for AVX-512", false, true, "avx512", VectorKernels::avx2, "convolutionKernels=avx2"},
        {"older processor", false, false, nullptr, VectorKernels::none, "convolutionKernels=none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeSettings::Machine machine = kEightCpus;
        machine.avx512 = c.avx512;
        machine.avx2Fma = c.avx2Fma;
        std::map<std::string, std::string> environment;
        // An unset variable is left out of the map, so lookUp returns nullptr for it and not an
        // empty string.
        if (c.held != nullptr) environment["ATEN_CPU_CAPABILITY"] = c.held;
        const RuntimeSettings settings = decideWith(environment, machine);
        EXPECT_EQ(settings.convolutionKernels, c.expected);
        EXPECT_NE(settings.text().find(c.logged), std::string::npos) << settings.text();
    }
}

// The log line says "fp32" or "int8" only when the variable asked for it, and
// otherwise what the automatic choice gave on this processor: bfloat16 where it is
// native, else float32 (int8 is never automatic). int8 leaves a cheap model's
// bfloat16 convolutions as the automatic choice has them.
TEST(RuntimeSettings, ThePrecisionLoggedTellsForcedFromChosen) {
    struct Case {
        const char* name;
        bool nativeBf16;
        const char* precision;  // COREML_HELPER_PRECISION, nullptr: unset
        bool reducedPrecision;
        bool int8Linear;
        const char* logged;
    };
    // The spaces around each logged text make the match cover the whole entry, so a forced fp32
    // cannot be confused with auto:fp32. int8 switches on int8Linear and leaves reducedPrecision
    // as the processor decides: true with native bfloat16, false without. The unknown fp16 is
    // logged as auto because the value was dropped.
    const Case cases[] = {
        {"bfloat16 processor", true, nullptr, true, false, " precision=auto:bf16 "},
        {"bfloat16 processor, auto", true, "auto", true, false, " precision=auto:bf16 "},
        {"bfloat16 processor, float32 forced", true, "fp32", false, false, " precision=fp32 "},
        {"bfloat16 processor, int8 forced", true, "int8", true, true, " precision=int8 "},
        {"older processor", false, nullptr, false, false, " precision=auto:fp32 "},
        {"older processor, float32 forced", false, "fp32", false, false, " precision=fp32 "},
        {"older processor, int8 forced", false, "int8", false, true, " precision=int8 "},
        {"older processor, unknown precision", false, "fp16", false, false, " precision=auto:fp32 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeSettings::Machine machine = kEightCpus;
        machine.nativeBf16 = c.nativeBf16;
        std::map<std::string, std::string> environment;
        if (c.precision != nullptr) environment["COREML_HELPER_PRECISION"] = c.precision;
        const RuntimeSettings settings = decideWith(environment, machine);
        EXPECT_EQ(settings.reducedPrecision, c.reducedPrecision);
        EXPECT_EQ(settings.int8Linear, c.int8Linear);
        EXPECT_NE(settings.text().find(c.logged), std::string::npos) << settings.text();
    }
}

TEST(RuntimeSettings, EachVariableDoesItsPartAndInvalidValuesAreNamed) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        int modelThreads;
        bool reducedPrecision;
        bool avx512Kernels;
        int64_t audioBudgetBytes;
        int mallocArenas;
        const char* ignoredStart;  // nullptr: nothing ignored
    };
    const int64_t defaultBudget = int64_t{1} << 30;
    // Each case changes one variable, and the other columns must keep the eight-CPU defaults. A
    // thread count of 64 is lowered to the 8 CPUs without being reported as ignored, while 0 and
    // "two" are reported. Arenas become 0 when the user sets them either way, whatever number was
    // given. The budget " 300 " is accepted with its spaces and gives 300 MiB.
    const Case cases[] = {
        {"thread cap", {{"OMP_NUM_THREADS", "3"}}, 3, true, true, defaultBudget, 4, nullptr},
        {"thread cap above the CPUs", {{"OMP_NUM_THREADS", "64"}}, 8, true, true, defaultBudget, 4, nullptr},
        {"bad thread cap", {{"OMP_NUM_THREADS", "two"}}, 8, true, true, defaultBudget, 4, "OMP_NUM_THREADS"},
        {"zero threads", {{"OMP_NUM_THREADS", "0"}}, 8, true, true, defaultBudget, 4, "OMP_NUM_THREADS"},
        {"float32 forced", {{"COREML_HELPER_PRECISION", "fp32"}}, 8, false, true, defaultBudget, 4, nullptr},
        {"precision auto", {{"COREML_HELPER_PRECISION", "auto"}}, 8, true, true, defaultBudget, 4, nullptr},
        {"unknown precision",
         {{"COREML_HELPER_PRECISION", "fp16"}},
         8,
         true,
         true,
         defaultBudget,
         4,
         "COREML_HELPER_PRECISION"},
        {"host chose kernels", {{"ATEN_CPU_CAPABILITY", "avx2"}}, 8, true, false, defaultBudget, 4, nullptr},
        {"audio budget", {{"COREML_HELPER_AUDIO_BUDGET_MB", " 300 "}}, 8, true, true, 300 * kMiB, 4, nullptr},
        {"bad audio budget",
         {{"COREML_HELPER_AUDIO_BUDGET_MB", "lots"}},
         8,
         true,
         true,
         defaultBudget,
         4,
         "COREML_HELPER_AUDIO_BUDGET_MB"},
        {"user arenas", {{"MALLOC_ARENA_MAX", "1"}}, 8, true, true, defaultBudget, 0, nullptr},
        {"bad held signal limit",
         {{"COREML_HELPER_HELD_SIGNAL_MB", "-1"}},
         8,
         true,
         true,
         defaultBudget,
         4,
         "COREML_HELPER_HELD_SIGNAL_MB"},
        {"user arena tunable",
         {{"GLIBC_TUNABLES", "glibc.malloc.arena_max=4"}},
         8,
         true,
         true,
         defaultBudget,
         0,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RuntimeSettings settings = decideWith(c.environment, kEightCpus);
        EXPECT_EQ(settings.modelThreads, c.modelThreads);
        EXPECT_EQ(settings.reducedPrecision, c.reducedPrecision);
        EXPECT_EQ(settings.avx512Kernels, c.avx512Kernels);
        EXPECT_EQ(settings.audioBudgetBytes, c.audioBudgetBytes);
        EXPECT_EQ(settings.mallocArenas, c.mallocArenas);
        if (c.ignoredStart == nullptr) {
            EXPECT_TRUE(settings.ignored.empty());
        } else {
            // Must stop the test on an empty list, since the next lines read its first element.
            ASSERT_EQ(settings.ignored.size(), 1u);
            // rfind with position 0 can match only at the start, so this checks that the message
            // begins with the variable's name.
            EXPECT_EQ(settings.ignored[0].rfind(c.ignoredStart, 0), 0u) << settings.ignored[0];
            EXPECT_NE(settings.text().find("; ignored " + settings.ignored[0]), std::string::npos);
        }
    }
}

// Each heap threshold the user sets, by its variable or a tunable, stays theirs; the
// others are still ours.
TEST(RuntimeSettings, HeapThresholdsTheUserSetsAreLeftAlone) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        bool mmapOurs;
        bool trimOurs;
        bool topPadOurs;
    };
    // One GLIBC_TUNABLES value can hold several settings separated by colons, and each has to be
    // recognised. In the last case top_pad=0 still counts as the user's choice: what matters is
    // that it is set, not that it is above zero.
    const Case cases[] = {
        {"none set", {}, true, true, true},
        {"mmap variable", {{"MALLOC_MMAP_THRESHOLD_", "65536"}}, false, true, true},
        {"trim tunable", {{"GLIBC_TUNABLES", "glibc.malloc.trim_threshold=1"}}, true, false, true},
        {"two tunables",
         {{"GLIBC_TUNABLES", "glibc.malloc.top_pad=0:glibc.malloc.mmap_threshold=4096"}},
         false,
         true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RuntimeSettings settings = decideWith(c.environment, kEightCpus);
        // A positive value is one we would apply, and 0 marks a threshold left to the user.
        EXPECT_EQ(settings.mmapThresholdBytes > 0, c.mmapOurs);
        EXPECT_EQ(settings.trimThresholdBytes > 0, c.trimOurs);
        EXPECT_EQ(settings.topPadBytes > 0, c.topPadOurs);
        // Setting a heap threshold does not hand over the arena count as well, which keeps its
        // default of 4.
        EXPECT_EQ(settings.mallocArenas, 4);
    }
}

TEST(RuntimeSettings, AudioBudgetValueIsWholeMegabytes) {
    struct Case {
        const char* text;
        int64_t expectedBytes;  // 0: refused
    };
    // 1099511627776 is 2^40 megabytes, or 2^60 bytes, the largest value accepted here; one
    // megabyte more is refused, though its byte count would still fit an int64. Spaces around the
    // digits are allowed, but signs, fractions, exponents and trailing letters are not.
    const Case cases[] = {
        {"1024", int64_t{1} << 30},
        {"1", int64_t{1} << 20},
        {" 256 ", int64_t{256} << 20},
        {"1099511627776", int64_t{1} << 60},
        {"1099511627777", 0},
        {"99999999999999999999999", 0},
        {"0", 0},
        {"", 0},
        {"  ", 0},
        {"-5", 0},
        {"+5", 0},
        {"12x", 0},
        {"1.5", 0},
        {"1e3", 0},
    };
    for (const Case& c : cases) {
        if (c.expectedBytes == 0) {
            EXPECT_THROW(RuntimeSettings::parseMegabytes(c.text), std::invalid_argument) << '"' << c.text << '"';
        } else {
            EXPECT_EQ(RuntimeSettings::parseMegabytes(c.text), c.expectedBytes) << '"' << c.text << '"';
        }
        // The held-signal limit reads the same numbers and takes 0 too (every file read twice).
        const auto heldSignal = [&] { return RuntimeSettings::parseMegabytes(c.text, "held signal limit", 0); };
        // "0" is the one text on which the two readings differ, so it is tested first; the other
        // refused texts must still throw, including the empty one.
        if (std::string_view(c.text) == "0") {
            EXPECT_EQ(heldSignal(), 0);
        } else if (c.expectedBytes == 0) {
            EXPECT_THROW(heldSignal(), std::invalid_argument) << c.text;
        } else {
            EXPECT_EQ(heldSignal(), c.expectedBytes) << c.text;
        }
    }
    try {
        // The checks above see only the exception's type. This one pins the message, which quotes
        // the caller's name for the value and the text as it was given.
        RuntimeSettings::parseMegabytes("12x", "held signal limit", 0);
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "held signal limit \"12x\" is not a number of megabytes");
    }
}

}  // namespace
}  // namespace coreml
