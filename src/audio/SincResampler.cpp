#include "audio/SincResampler.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace coreml::SincResampler {
namespace {

// Taps are stored in groups of this many so the dot product runs on whole vectors.
constexpr int64_t tapGroup = 8;
// Above this many stored weights the phases are computed per block instead of kept.
constexpr int64_t maxTableWeights = int64_t{1} << 23;

// One kernel weight, in 32-bit float exactly as the kernel formula states.
class TapFormula {
public:
    explicit TapFormula(const Plan& plan)
        : baseFrequency_(static_cast<float>(plan.baseFrequency)),
          scale_(static_cast<float>(plan.baseFrequency / static_cast<double>(plan.originalFrequency))),
          originalFrequency_(static_cast<float>(plan.originalFrequency)),
          targetFrequency_(static_cast<float>(plan.targetFrequency)),
          width_(plan.width) {}

    // Unclamped kernel argument of tap j of phase i.
    float argument(int64_t phase, int64_t tap) const {
        const float t0 = static_cast<float>(-phase) / targetFrequency_;
        return (t0 + static_cast<float>(tap - width_) / originalFrequency_) * baseFrequency_;
    }

    float weight(float t) const {
        constexpr float pi = std::numbers::pi_v<float>;
        constexpr auto bound = static_cast<float>(lowpassFilterWidth);
        t = std::max(-bound, t);
        t = std::min(bound, t);
        const float c = std::cos(((t * pi) / bound) / 2.0f);
        const float window = c * c;
        const float x = t * pi;
        const float sinc = x == 0.0f ? 1.0f : std::sin(x) / x;
        return sinc * (window * scale_);
    }

private:
    float baseFrequency_;
    float scale_;
    float originalFrequency_;
    float targetFrequency_;
    int64_t width_;
};

// Taps of one phase whose argument lies inside (-6, 6), rounded up to whole groups.
struct PhaseSpan {
    int64_t first = 0;  // first tap index (offset into the block's padded window)
    int64_t count = 0;  // stored taps, a multiple of tapGroup; the extra ones weigh 0
};

PhaseSpan findSupport(const Plan& plan, const TapFormula& formula, int64_t phase) {
    const auto bound = static_cast<float>(lowpassFilterWidth);
    const double centre = static_cast<double>(plan.width) +
                          static_cast<double>(phase) * static_cast<double>(plan.originalFrequency) /
                              static_cast<double>(plan.targetFrequency);
    const double half = static_cast<double>(lowpassFilterWidth) *
                        static_cast<double>(plan.originalFrequency) / plan.baseFrequency;
    // The argument is monotonic in the tap index, so trimming from a slightly wider
    // estimate finds the exact run of taps with |t| < 6.
    int64_t low = std::max<int64_t>(0, static_cast<int64_t>(std::floor(centre - half)) - 2);
    int64_t high = std::min<int64_t>(plan.kernelLength - 1,
                                     static_cast<int64_t>(std::ceil(centre + half)) + 2);
    while (low <= high && formula.argument(phase, low) <= -bound) ++low;
    while (high >= low && formula.argument(phase, high) >= bound) --high;
    PhaseSpan span;
    span.first = low;
    const int64_t taps = std::max<int64_t>(0, high - low + 1);
    span.count = (taps + tapGroup - 1) / tapGroup * tapGroup;
    return span;
}

// Real taps of a phase into `weights` (span.count floats), zeros after them.
void fillPhase(const Plan& plan, const TapFormula& formula, int64_t phase, const PhaseSpan& span,
               float* weights) {
    for (int64_t k = 0; k < span.count; ++k) {
        const int64_t tap = span.first + k;
        const float t = formula.argument(phase, tap);
        const bool inside = tap < plan.kernelLength && std::fabs(t) < static_cast<float>(lowpassFilterWidth);
        weights[k] = inside ? formula.weight(t) : 0.0f;
    }
}

// Dot products over whole tap groups: AVX2+FMA where the CPU has it, else a plain
// eight-lane loop the compiler vectorises with SSE.
using DotFunction = float (*)(const float*, const float*, int64_t);

float dotPortable(const float* x, const float* w, int64_t count) {
    float lanes[tapGroup] = {};
    for (int64_t j = 0; j < count; j += tapGroup) {
        for (int64_t l = 0; l < tapGroup; ++l) lanes[l] += x[j + l] * w[j + l];
    }
    float sum = 0.0f;
    for (float lane : lanes) sum += lane;
    return sum;
}

__attribute__((target("avx2,fma"))) float dotAvx2(const float* x, const float* w, int64_t count) {
    __m256 sum0 = _mm256_setzero_ps();
    __m256 sum1 = _mm256_setzero_ps();
    int64_t j = 0;
    for (; j + 16 <= count; j += 16) {
        sum0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + j), _mm256_loadu_ps(w + j), sum0);
        sum1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + j + 8), _mm256_loadu_ps(w + j + 8), sum1);
    }
    if (j < count) sum0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + j), _mm256_loadu_ps(w + j), sum0);
    const __m256 sum = _mm256_add_ps(sum0, sum1);
    __m128 half = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
    half = _mm_add_ps(half, _mm_movehl_ps(half, half));
    half = _mm_add_ss(half, _mm_movehdup_ps(half));
    return _mm_cvtss_f32(half);
}

DotFunction chooseDot() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return dotAvx2;
    return dotPortable;
}

const DotFunction dot = chooseDot();

}  // namespace

int64_t greatestCommonDivisor(int64_t a, int64_t b) {
    while (b != 0) {
        const int64_t rest = a % b;
        a = b;
        b = rest;
    }
    return a;
}

Plan makePlan(int64_t originalSampleRate, int64_t targetSampleRate) {
    Plan plan;
    const int64_t divisor = greatestCommonDivisor(originalSampleRate, targetSampleRate);
    plan.originalFrequency = originalSampleRate / divisor;
    plan.targetFrequency = targetSampleRate / divisor;
    plan.baseFrequency =
        static_cast<double>(std::min(plan.originalFrequency, plan.targetFrequency)) * rolloff;
    plan.width = static_cast<int64_t>(std::ceil(static_cast<double>(lowpassFilterWidth) *
                                                static_cast<double>(plan.originalFrequency) /
                                                plan.baseFrequency));
    plan.kernelLength = 2 * plan.width + plan.originalFrequency;
    return plan;
}

int64_t outputCount(const Plan& plan, int64_t inputCount) {
    return static_cast<int64_t>(std::ceil(static_cast<double>(plan.targetFrequency) *
                                          static_cast<double>(inputCount) /
                                          static_cast<double>(plan.originalFrequency)));
}

std::vector<float> makeKernels(int64_t originalFrequency, int64_t targetFrequency,
                               double baseFrequency, int64_t width, int64_t kernelLength) {
    Plan plan;
    plan.originalFrequency = originalFrequency;
    plan.targetFrequency = targetFrequency;
    plan.baseFrequency = baseFrequency;
    plan.width = width;
    plan.kernelLength = kernelLength;
    const TapFormula formula(plan);
    std::vector<float> kernels(static_cast<size_t>(targetFrequency * kernelLength), 0.0f);
    for (int64_t phase = 0; phase < targetFrequency; ++phase) {
        float* row = kernels.data() + phase * kernelLength;
        for (int64_t tap = 0; tap < kernelLength; ++tap) {
            row[tap] = formula.weight(formula.argument(phase, tap));
        }
    }
    return kernels;
}

struct Stream::Impl {
    Plan plan;
    bool passThrough = false;
    std::vector<PhaseSpan> spans;
    std::vector<int64_t> offsets;  // start of each phase's weights in `weights` (table mode)
    std::vector<float> weights;    // every phase's taps, or empty when computed per block
    std::vector<float> scratch;    // one phase's taps when computed per block
    int64_t minFirst = 0;          // smallest first tap over the phases
    int64_t maxReach = 0;          // largest first + count over the phases

    // Input in padded coordinates (input index + width); buffer[0] is padded index bufferStart.
    std::vector<float> buffer;
    int64_t bufferStart = 0;
    int64_t received = 0;   // input samples pushed so far
    int64_t nextBlock = 0;  // block k covers padded input from k * originalFrequency
    int64_t produced = 0;   // output samples appended so far

    Impl(int64_t originalSampleRate, int64_t targetSampleRate) {
        passThrough = originalSampleRate == targetSampleRate;
        if (passThrough) return;
        plan = makePlan(originalSampleRate, targetSampleRate);
        const TapFormula formula(plan);
        spans.resize(static_cast<size_t>(plan.targetFrequency));
        int64_t totalWeights = 0;
        minFirst = plan.kernelLength;
        for (int64_t phase = 0; phase < plan.targetFrequency; ++phase) {
            PhaseSpan& span = spans[static_cast<size_t>(phase)];
            span = findSupport(plan, formula, phase);
            totalWeights += span.count;
            minFirst = std::min(minFirst, span.first);
            maxReach = std::max(maxReach, span.first + span.count);
        }
        if (totalWeights <= maxTableWeights) {
            offsets.resize(spans.size());
            weights.resize(static_cast<size_t>(totalWeights));
            int64_t offset = 0;
            for (int64_t phase = 0; phase < plan.targetFrequency; ++phase) {
                const PhaseSpan& span = spans[static_cast<size_t>(phase)];
                offsets[static_cast<size_t>(phase)] = offset;
                fillPhase(plan, formula, phase, span, weights.data() + offset);
                offset += span.count;
            }
        }
        buffer.assign(static_cast<size_t>(plan.width), 0.0f);
    }

    // Output samples of one block; `window` points at padded index block * originalFrequency.
    void runBlock(const float* window, int64_t phaseCount, float* out) {
        if (!weights.empty()) {
            for (int64_t phase = 0; phase < phaseCount; ++phase) {
                const PhaseSpan& span = spans[static_cast<size_t>(phase)];
                out[phase] = dot(window + span.first, weights.data() + offsets[static_cast<size_t>(phase)],
                                 span.count);
            }
            return;
        }
        const TapFormula formula(plan);
        for (int64_t phase = 0; phase < phaseCount; ++phase) {
            const PhaseSpan& span = spans[static_cast<size_t>(phase)];
            scratch.resize(static_cast<size_t>(span.count));
            fillPhase(plan, formula, phase, span, scratch.data());
            out[phase] = dot(window + span.first, scratch.data(), span.count);
        }
    }

    // Runs every block whose taps lie below padded index `availableEnd`, up to `limit` outputs.
    void runBlocks(int64_t availableEnd, int64_t limit, std::vector<float>& output) {
        const int64_t of = plan.originalFrequency;
        const int64_t tf = plan.targetFrequency;
        int64_t blocks = 0;
        if (availableEnd - maxReach >= nextBlock * of) blocks = (availableEnd - maxReach) / of + 1 - nextBlock;
        if (blocks <= 0 || produced >= limit) return;
        if (limit - produced < blocks * tf) blocks = (limit - produced + tf - 1) / tf;
        const int64_t newOutputs = std::min(blocks * tf, limit - produced);
        const size_t base = output.size();
        output.resize(base + static_cast<size_t>(newOutputs));
        float* out = output.data() + base;
        for (int64_t b = 0; b < blocks; ++b) {
            const int64_t phaseCount = std::min(tf, limit - produced);
            const float* window = buffer.data() + (nextBlock * of - bufferStart);
            runBlock(window, phaseCount, out);
            out += phaseCount;
            produced += phaseCount;
            ++nextBlock;
        }
    }

    // Drops input that no later block reads, once it is most of the buffer.
    void compact() {
        const int64_t keepFrom = nextBlock * plan.originalFrequency + minFirst;
        const int64_t drop = keepFrom - bufferStart;
        if (drop <= 0 || drop * 2 < static_cast<int64_t>(buffer.size())) return;
        buffer.erase(buffer.begin(), buffer.begin() + drop);
        bufferStart = keepFrom;
    }

    void push(std::span<const float> block, std::vector<float>& output) {
        if (passThrough) {
            output.insert(output.end(), block.begin(), block.end());
            return;
        }
        if (block.empty()) return;
        buffer.insert(buffer.end(), block.begin(), block.end());
        received += static_cast<int64_t>(block.size());
        runBlocks(plan.width + received, INT64_MAX, output);
        compact();
    }

    void finish(std::vector<float>& output) {
        if (passThrough) return;
        const int64_t total = outputCount(plan, received);
        if (produced > total) {  // only if the count's 64-bit rounding fell below an exact boundary
            output.resize(output.size() - static_cast<size_t>(produced - total));
            produced = total;
        }
        if (produced == total) return;
        // Zeros after the input, as far as the last block's taps reach.
        const int64_t lastBlock = (total - 1) / plan.targetFrequency;
        const int64_t end = lastBlock * plan.originalFrequency + maxReach;
        const int64_t bufferEnd = bufferStart + static_cast<int64_t>(buffer.size());
        if (end > bufferEnd) buffer.resize(buffer.size() + static_cast<size_t>(end - bufferEnd), 0.0f);
        runBlocks(end, total, output);
    }
};

Stream::Stream(int64_t originalSampleRate, int64_t targetSampleRate)
    : impl_(std::make_unique<Impl>(originalSampleRate, targetSampleRate)) {}

Stream::~Stream() = default;

void Stream::push(std::span<const float> block, std::vector<float>& output) { impl_->push(block, output); }

void Stream::finish(std::vector<float>& output) { impl_->finish(output); }

const Plan& Stream::plan() const noexcept { return impl_->plan; }

std::vector<float> resample(std::span<const float> samples, int64_t originalSampleRate,
                            int64_t targetSampleRate) {
    if (originalSampleRate == targetSampleRate) return {samples.begin(), samples.end()};
    if (samples.empty()) return {};
    Stream stream(originalSampleRate, targetSampleRate);
    std::vector<float> output;
    output.reserve(static_cast<size_t>(outputCount(stream.plan(), static_cast<int64_t>(samples.size()))));
    stream.push(samples, output);
    stream.finish(output);
    return output;
}

}  // namespace coreml::SincResampler
