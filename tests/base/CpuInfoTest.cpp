// The processor's features and the process's CPUs, checked against what the kernel
// reports in /proc, read here independently of the instructions the code uses.
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/CpuInfo.h"

namespace coreml {
namespace {

// The value of the first "key:" line of a /proc file, empty when there is none.
std::string procField(const std::string& path, const std::string& key) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind(key, 0) == 0 && line.find(':') != std::string::npos) return line.substr(line.find(':') + 1);
    }
    return "";
}

// "0-3,8,10-11" -> 7.
int countCpuList(const std::string& list) {
    int count = 0;
    std::stringstream ranges(list);
    std::string range;
    while (std::getline(ranges, range, ',')) {
        const size_t dash = range.find('-');
        const int first = std::stoi(range.substr(0, dash));
        const int last = dash == std::string::npos ? first : std::stoi(range.substr(dash + 1));
        count += last - first + 1;
    }
    return count;
}

TEST(CpuInfo, UsableCpusAreTheAffinityTheKernelReports) {
    const std::string allowed = procField("/proc/self/status", "Cpus_allowed_list");
    if (allowed.empty()) GTEST_SKIP() << "no Cpus_allowed_list in /proc/self/status";
    EXPECT_EQ(usableCpuCount(), countCpuList(allowed)) << allowed;
}

TEST(CpuInfo, InstructionSetsMatchTheKernelsFlags) {
#if !defined(__x86_64__)
    EXPECT_FALSE(cpuHasAvx2());
    EXPECT_FALSE(cpuHasAvx2AndFma());
    EXPECT_FALSE(cpuHasAvx512());
    EXPECT_FALSE(cpuHasNativeBf16());
#else
    std::stringstream words(procField("/proc/cpuinfo", "flags"));
    std::set<std::string> flags;
    for (std::string flag; words >> flag;) flags.insert(flag);
    if (flags.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    const auto has = [&](const char* flag) { return flags.count(flag) == 1; };
    EXPECT_EQ(cpuHasAvx2(), has("avx2"));
    EXPECT_EQ(cpuHasAvx2AndFma(), has("avx2") && has("fma"));
    const bool avx512 = has("avx512f") && has("avx512bw") && has("avx512dq") && has("avx512vl");
    EXPECT_EQ(cpuHasAvx512(), avx512);
    EXPECT_EQ(cpuHasNativeBf16(), has("avx512f") && (has("avx512_bf16") || has("amx_bf16")));
#endif
}

}  // namespace
}  // namespace coreml
