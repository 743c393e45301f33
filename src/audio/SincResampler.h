// SincResampler: band-limited polyphase resampling of mono float samples between two
// positive integer rates (Hann-windowed sinc, 6 zero crossings each side, cut-off at
// 0.99 of the lower Nyquist frequency; the torchaudio "sinc_interpolation" kernel).
//
// Output sample q stands for input instant q * originalFrequency / targetFrequency;
// N inputs give ceil(targetFrequency * N / originalFrequency) outputs (64-bit float
// arithmetic). Equal rates pass samples through unchanged; an empty input gives an
// empty output.
//
// Each phase keeps only the taps whose kernel argument lies inside (-6, 6); the taps
// outside sit at the clamped argument, weigh about 1e-22 of the centre tap and are
// dropped, so memory follows the signal and time follows output length times the
// kernel's real support, whatever the rates' reduced ratio.
//
// Stateless functions may run on any thread; a Stream belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace coreml::SincResampler {

// Half-width of the window in zero crossings; also the clamp bound of the kernel argument.
inline constexpr int64_t lowpassFilterWidth = 6;
// Cut-off as a fraction of the lower Nyquist frequency.
inline constexpr double rolloff = 0.99;

// Quantities derived from a pair of rates.
struct Plan {
    int64_t originalFrequency = 1;  // source rate / gcd: input stride between blocks
    int64_t targetFrequency = 1;    // target rate / gcd: phases (outputs) per block
    double baseFrequency = 0.0;     // min(originalFrequency, targetFrequency) * rolloff
    int64_t width = 0;              // ceil(6 * originalFrequency / baseFrequency)
    int64_t kernelLength = 0;       // 2 * width + originalFrequency
};

// Both rates must be positive.
Plan makePlan(int64_t originalSampleRate, int64_t targetSampleRate);

// ceil(targetFrequency * inputCount / originalFrequency), in 64-bit float.
int64_t outputCount(const Plan& plan, int64_t inputCount);

// Resamples `samples` (both rates positive) and returns a new buffer at the target rate.
std::vector<float> resample(std::span<const float> samples, int64_t originalSampleRate, int64_t targetSampleRate);

// Euclid's algorithm; gcd(a, 0) = a.
int64_t greatestCommonDivisor(int64_t a, int64_t b);

// The full kernel table: targetFrequency rows of kernelLength float weights, row-major;
// row i is the kernel of output phase i. Its size is the product, so it is meant for
// small ratios (tests, inspection); resample() uses a trimmed table instead.
std::vector<float> makeKernels(int64_t originalFrequency, int64_t targetFrequency, double baseFrequency, int64_t width,
                               int64_t kernelLength);

// Incremental resampling: push decoded input block by block, then finish(). The outputs
// appended over the whole stream equal resample() of the concatenated input exactly,
// whatever the block sizes. Memory: the kernel taps plus about one block of input.
class Stream {
public:
    Stream(int64_t originalSampleRate, int64_t targetSampleRate);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Appends to `output` every output sample that the input so far fully determines.
    void push(std::span<const float> block, std::vector<float>& output);
    // Ends the input (zeros beyond it) and appends the remaining output samples.
    void finish(std::vector<float>& output);

    const Plan& plan() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace coreml::SincResampler
