#include "audio/SincResampler.h"

#include "audio/LargeBuffer.h"
#include "base/CpuInfo.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Run of taps [first, last] of one phase whose argument lies inside (-6, 6).
struct TapRun {
    int64_t first = 0;
    int64_t last = -1;
};

TapRun findSupport(const Plan& plan, const TapFormula& formula, int64_t phase) {
    const auto bound = static_cast<float>(lowpassFilterWidth);
    const double centre = static_cast<double>(plan.width) + static_cast<double>(phase) *
                                                                static_cast<double>(plan.originalFrequency) /
                                                                static_cast<double>(plan.targetFrequency);
    const double half =
        static_cast<double>(lowpassFilterWidth) * static_cast<double>(plan.originalFrequency) / plan.baseFrequency;
    // The argument is monotonic in the tap index, so trimming from a slightly wider
    // estimate finds the exact run of taps with |t| < 6.
    TapRun run;
    run.first = std::max<int64_t>(0, static_cast<int64_t>(std::floor(centre - half)) - 2);
    run.last = std::min<int64_t>(plan.kernelLength - 1, static_cast<int64_t>(std::ceil(centre + half)) + 2);
    while (run.first <= run.last && formula.argument(phase, run.first) <= -bound) ++run.first;
    while (run.last >= run.first && formula.argument(phase, run.last) >= bound) --run.last;
    return run;
}

// `tapCount` weights of a phase from tap `first` on: the formula's value where the
// argument lies inside (-6, 6), zero elsewhere (the clamped tails and the padding).
void fillPhase(const Plan& plan, const TapFormula& formula, int64_t phase, int64_t first, int64_t tapCount,
               float* weights) {
    for (int64_t k = 0; k < tapCount; ++k) {
        const int64_t tap = first + k;
        const float t = formula.argument(phase, tap);
        const bool inside = tap < plan.kernelLength && std::fabs(t) < static_cast<float>(lowpassFilterWidth);
        weights[k] = inside ? formula.weight(t) : 0.0f;
    }
}

// Output samples of `blockCount` consecutive blocks of `phaseCount` phases each
// (phaseCount < targetFrequency only for a single last block). `window` points at the
// first block's padded input, blocks are `stride` inputs apart; phase i reads
// `tapCount` inputs from window + firsts[i] against weights + i * tapCount.
using BlockRunner = void (*)(const float* window, int64_t stride, int64_t blockCount, const int64_t* firsts,
                             int64_t phaseCount, const float* weights, int64_t tapCount, float* out);

// Plain eight-lane loop the compiler vectorises for the baseline instruction set.
void runBlocksPortable(const float* window, int64_t stride, int64_t blockCount, const int64_t* firsts,
                       int64_t phaseCount, const float* weights, int64_t tapCount, float* out) {
    for (int64_t block = 0; block < blockCount; ++block, window += stride) {
        for (int64_t phase = 0; phase < phaseCount; ++phase) {
            const float* x = window + firsts[phase];
            const float* w = weights + phase * tapCount;
            float lanes[tapGroup] = {};
            for (int64_t j = 0; j < tapCount; j += tapGroup) {
                for (int64_t l = 0; l < tapGroup; ++l) lanes[l] += x[j + l] * w[j + l];
            }
            float sum = 0.0f;
            for (float lane : lanes) sum += lane;
            *out++ = sum;
        }
    }
}

#if defined(__x86_64__)
// Sum of each of eight accumulators, lane o holding accumulator o's:
// ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)) over its elements.
__attribute__((target("avx2,fma"))) inline __m256 reduceEight(const __m256* a) {
    const __m256 t0 = _mm256_hadd_ps(a[0], a[1]);
    const __m256 t1 = _mm256_hadd_ps(a[2], a[3]);
    const __m256 t2 = _mm256_hadd_ps(a[4], a[5]);
    const __m256 t3 = _mm256_hadd_ps(a[6], a[7]);
    const __m256 u0 = _mm256_hadd_ps(t0, t1);
    const __m256 u1 = _mm256_hadd_ps(t2, t3);
    return _mm256_add_ps(_mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u0, u1, 0x31));
}

// Eight dot products of `tapCount` taps, x[o] against w[o] (against w[0] for all when
// the weights are shared, loaded once per step), one accumulator each, lane o of the
// result holding output o. Every output is summed in the same order either way.
template <bool kSharedWeights>
__attribute__((target("avx2,fma"))) inline __m256 dotEight(const float* const* x, const float* const* w,
                                                           int64_t tapCount) {
    __m256 a[8];
    for (__m256& accumulator : a) accumulator = _mm256_setzero_ps();
    for (int64_t j = 0; j < tapCount; j += 8) {
        const __m256 shared = _mm256_loadu_ps(w[0] + j);
#pragma GCC unroll 8
        for (int o = 0; o < 8; ++o) {
            const __m256 weight = kSharedWeights ? shared : _mm256_loadu_ps(w[o] + j);
            a[o] = _mm256_fmadd_ps(_mm256_loadu_ps(x[o] + j), weight, a[o]);
        }
    }
    return reduceEight(a);
}

// AVX2+FMA, eight outputs at a time. Where eight blocks are at hand the eight outputs
// are one phase of eight blocks, sharing each weight load; otherwise consecutive
// outputs, a short group repeating its last one. Either way every output is summed in
// the same order, so results never depend on how the input was split into pushes.
__attribute__((target("avx2,fma"))) void runBlocksAvx2(const float* window, int64_t stride, int64_t blockCount,
                                                       const int64_t* firsts, int64_t phaseCount, const float* weights,
                                                       int64_t tapCount, float* out) {
    const int64_t groupedBlocks = blockCount / 8 * 8;
    for (int64_t block = 0; block < groupedBlocks; block += 8) {
        const float* blockWindow = window + block * stride;
        for (int64_t phase = 0; phase < phaseCount; ++phase) {
            const float* x[8];
            for (int64_t o = 0; o < 8; ++o) x[o] = blockWindow + o * stride + firsts[phase];
            const float* w[1] = {weights + phase * tapCount};
            const __m256 sums = dotEight<true>(x, w, tapCount);
            float* target = out + block * phaseCount + phase;
            if (phaseCount == 1) {
                _mm256_storeu_ps(target, sums);
            } else {
                alignas(32) float lanes[8];
                _mm256_store_ps(lanes, sums);
                for (int o = 0; o < 8; ++o) target[o * phaseCount] = lanes[o];
            }
        }
    }

    window += groupedBlocks * stride;
    out += groupedBlocks * phaseCount;
    const int64_t total = (blockCount - groupedBlocks) * phaseCount;
    int64_t block = 0;
    int64_t phase = 0;
    for (int64_t done = 0; done < total; done += 8) {
        const float* x[8];
        const float* w[8];
        const int64_t valid = std::min<int64_t>(8, total - done);
        for (int64_t o = 0; o < 8; ++o) {
            if (o < valid) {
                x[o] = window + block * stride + firsts[phase];
                w[o] = weights + phase * tapCount;
                if (++phase == phaseCount) {
                    phase = 0;
                    ++block;
                }
            } else {
                x[o] = x[valid - 1];
                w[o] = w[valid - 1];
            }
        }
        const __m256 sums = dotEight<false>(x, w, tapCount);
        if (valid == 8) {
            _mm256_storeu_ps(out + done, sums);
        } else {
            alignas(32) float lanes[8];
            _mm256_store_ps(lanes, sums);
            std::copy_n(lanes, valid, out + done);
        }
    }
}
#endif

// The AVX2 build where the processor has it (base/CpuInfo.h), the portable loop elsewhere.
BlockRunner chooseRunner() {
#if defined(__x86_64__)
    if (cpuHasAvx2AndFma()) return runBlocksAvx2;
#endif
    return runBlocksPortable;
}

const BlockRunner runBlocksFast = chooseRunner();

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
    plan.baseFrequency = static_cast<double>(std::min(plan.originalFrequency, plan.targetFrequency)) * rolloff;
    plan.width = static_cast<int64_t>(std::ceil(static_cast<double>(lowpassFilterWidth) *
                                                static_cast<double>(plan.originalFrequency) / plan.baseFrequency));
    plan.kernelLength = 2 * plan.width + plan.originalFrequency;
    return plan;
}

int64_t outputCount(const Plan& plan, int64_t inputCount) {
    return static_cast<int64_t>(std::ceil(static_cast<double>(plan.targetFrequency) * static_cast<double>(inputCount) /
                                          static_cast<double>(plan.originalFrequency)));
}

std::vector<float> makeKernels(int64_t originalFrequency, int64_t targetFrequency, double baseFrequency, int64_t width,
                               int64_t kernelLength) {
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
    // Every phase stores the same number of taps (the widest real support, rounded up to
    // whole vectors), so outputs can be computed several at a time.
    int64_t tapCount = 0;
    std::vector<int64_t> firsts;  // first tap of each phase, counted from minFirst
    std::vector<float> weights;   // phase i's taps at i * tapCount, or empty when computed per block
    std::vector<float> scratch;   // one phase's taps when computed per block
    std::vector<float> staging;   // outputs of a few blocks, appended to the output at once
    int64_t minFirst = 0;         // smallest first tap over the phases
    int64_t maxReach = 0;         // largest first + tapCount over the phases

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
        firsts.resize(static_cast<size_t>(plan.targetFrequency));
        int64_t widest = 1;
        minFirst = plan.kernelLength;
        for (int64_t phase = 0; phase < plan.targetFrequency; ++phase) {
            const TapRun run = findSupport(plan, formula, phase);
            firsts[static_cast<size_t>(phase)] = run.first;
            widest = std::max(widest, run.last - run.first + 1);
            minFirst = std::min(minFirst, run.first);
        }
        tapCount = (widest + tapGroup - 1) / tapGroup * tapGroup;
        maxReach = *std::max_element(firsts.begin(), firsts.end()) + tapCount;
        for (int64_t& first : firsts) first -= minFirst;
        if (plan.targetFrequency * tapCount <= maxTableWeights) {
            weights.resize(static_cast<size_t>(plan.targetFrequency * tapCount));
            for (int64_t phase = 0; phase < plan.targetFrequency; ++phase) {
                fillPhase(plan, formula, phase, minFirst + firsts[static_cast<size_t>(phase)], tapCount,
                          weights.data() + phase * tapCount);
            }
        }
        buffer.assign(static_cast<size_t>(plan.width), 0.0f);
    }

    // Output samples of `blockCount` blocks from block nextBlock on, into `out`; `source[k]`
    // holds padded index sourceStart + k.
    void runBlockRange(const float* source, int64_t sourceStart, int64_t blockCount, int64_t phaseCount, float* out) {
        const int64_t of = plan.originalFrequency;
        const float* window = source + (nextBlock * of + minFirst - sourceStart);
        if (!weights.empty()) {
            runBlocksFast(window, of, blockCount, firsts.data(), phaseCount, weights.data(), tapCount, out);
            return;
        }
        const TapFormula formula(plan);
        scratch.resize(static_cast<size_t>(tapCount));
        for (int64_t block = 0; block < blockCount; ++block, window += of) {
            for (int64_t phase = 0; phase < phaseCount; ++phase) {
                const int64_t first = firsts[static_cast<size_t>(phase)];
                fillPhase(plan, formula, phase, minFirst + first, tapCount, scratch.data());
                runBlocksFast(window, of, 1, &first, 1, scratch.data(), tapCount, out++);
            }
        }
    }

    // Runs every block whose taps lie inside `source` (padded indices sourceStart up to
    // sourceEnd), stopping after `limit` outputs in all.
    void runBlocks(const float* source, int64_t sourceStart, int64_t sourceEnd, int64_t limit,
                   std::vector<float>& output) {
        const int64_t of = plan.originalFrequency;
        const int64_t tf = plan.targetFrequency;
        if (sourceEnd - maxReach < nextBlock * of || produced >= limit) return;
        int64_t blocks = (sourceEnd - maxReach) / of + 1 - nextBlock;
        if (limit - produced < blocks * tf) blocks = (limit - produced + tf - 1) / tf;
        // Whole blocks go through a small cache-resident staging area and are appended
        // together, so the output is written once (no zero-fill pass before it).
        // Multiples of eight blocks let the vector code share weight loads across blocks.
        const int64_t groupBlocks = std::max<int64_t>(1, 4096 / tf / 8) * 8;
        staging.resize(static_cast<size_t>(groupBlocks * tf));
        while (blocks > 0) {
            const int64_t remaining = limit - produced;
            int64_t group = std::min(blocks, groupBlocks);
            int64_t phaseCount = tf;
            if (remaining < group * tf) {
                // The last block is cut short by the output count: run it alone.
                group = remaining / tf;
                if (group == 0) {
                    group = 1;
                    phaseCount = remaining;
                }
            }
            runBlockRange(source, sourceStart, group, phaseCount, staging.data());
            const int64_t count = group * phaseCount;
            output.insert(output.end(), staging.begin(), staging.begin() + count);
            produced += count;
            nextBlock += group;
            blocks -= group;
        }
    }

    void push(std::span<const float> block, std::vector<float>& output) {
        if (passThrough) {
            output.insert(output.end(), block.begin(), block.end());
            return;
        }
        if (block.empty()) return;
        const auto blockSize = static_cast<int64_t>(block.size());
        const int64_t blockStart = plan.width + received;  // padded index of block[0]
        received += blockSize;
        // Blocks whose taps straddle the kept input and the new block run from the buffer,
        // extended by just enough of the block; the rest run straight from the caller's
        // samples, so the signal is never copied whole.
        const int64_t seam = std::min(blockSize, maxReach - minFirst + plan.originalFrequency);
        buffer.insert(buffer.end(), block.begin(), block.begin() + seam);
        runBlocks(buffer.data(), bufferStart, blockStart + seam, INT64_MAX, output);
        if (nextBlock * plan.originalFrequency + minFirst >= blockStart) {
            runBlocks(block.data(), blockStart, blockStart + blockSize, INT64_MAX, output);
        }
        // Keep what later blocks read: from the next block's first tap to the input's end.
        const int64_t keepFrom = std::min(nextBlock * plan.originalFrequency + minFirst, blockStart + blockSize);
        if (keepFrom >= blockStart) {
            buffer.assign(block.begin() + (keepFrom - blockStart), block.end());
            bufferStart = keepFrom;
        } else {
            buffer.insert(buffer.end(), block.begin() + seam, block.end());
            const int64_t drop = keepFrom - bufferStart;
            if (drop > 0 && drop * 2 >= static_cast<int64_t>(buffer.size())) {
                buffer.erase(buffer.begin(), buffer.begin() + drop);
                bufferStart = keepFrom;
            }
        }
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
        runBlocks(buffer.data(), bufferStart, end, total, output);
    }
};

Stream::Stream(int64_t originalSampleRate, int64_t targetSampleRate)
    : impl_(std::make_unique<Impl>(originalSampleRate, targetSampleRate)) {}

Stream::~Stream() = default;

void Stream::push(std::span<const float> block, std::vector<float>& output) { impl_->push(block, output); }

void Stream::finish(std::vector<float>& output) { impl_->finish(output); }

const Plan& Stream::plan() const noexcept { return impl_->plan; }

std::vector<float> resample(std::span<const float> samples, int64_t originalSampleRate, int64_t targetSampleRate) {
    if (originalSampleRate == targetSampleRate) return {samples.begin(), samples.end()};
    if (samples.empty()) return {};
    Stream stream(originalSampleRate, targetSampleRate);
    std::vector<float> output;
    audio::reserveSamples(output,
                          static_cast<size_t>(outputCount(stream.plan(), static_cast<int64_t>(samples.size()))));
    stream.push(samples, output);
    stream.finish(output);
    return output;
}

}  // namespace coreml::SincResampler
