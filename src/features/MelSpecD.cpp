#include "features/MelSpecD.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "features/MelKernel.h"

namespace coreml {

namespace {

constexpr int kWin = MelSpecD::kWinSize;
constexpr int kDft = MelSpecD::kDftSize;
constexpr int kBins = MelSpecD::kCoefSize;
constexpr int kBands = MelSpecD::kMelWinSize;
constexpr int kFrames = MelSpecD::kMaxLength;
constexpr int kMelWindowsSize = 65536;  // only the first 128 · 257 are used
constexpr int kMelSize = kFrames * kBands;
// Spacing of the spectrum bins: 31.25 Hz.
constexpr float kBinHz = static_cast<float>(recipe::kSampleRate) / static_cast<float>(kDft);

// The fixed tables, identical for every engine.
struct FixedTables {
    double sigWin[kWin];
    float sigWinF[kWin];
    float melWindows[kMelWindowsSize];
    melkernel::Band bands[kBands];
    std::vector<double> bandWeights;
    melkernel::Tables kernel;
};

void initWindow(FixedTables& t) {
    for (int n = 0; n < kWin; ++n) {
        // Reduced modulo π so that n = 399 gives exactly 0.
        const double r = std::fmod(std::numbers::pi * n / (kWin - 1), std::numbers::pi);
        const double s = std::sin(r);
        t.sigWin[n] = s * s;
        t.sigWinF[n] = static_cast<float>(t.sigWin[n]);
    }
}

void initDFT(std::vector<double>& dftmatrix) {
    dftmatrix.assign(static_cast<std::size_t>(kDft) * kDft, 0.0);
    double* row0 = dftmatrix.data();
    double* row511 = dftmatrix.data() + static_cast<std::size_t>(kDft - 1) * kDft;
    for (int j = 0; j < kDft; ++j) {
        row0[j] = 1.0;
        row511[j] = j % 2 == 0 ? 1.0 : -1.0;
    }
    for (int k = 1; k < kDft / 2; ++k) {
        double* cosRow = dftmatrix.data() + static_cast<std::size_t>(2 * k - 1) * kDft;
        double* sinRow = dftmatrix.data() + static_cast<std::size_t>(2 * k) * kDft;
        for (int j = 0; j < kDft; ++j) {
            const double a = std::numbers::pi * static_cast<double>(2 * k * j) / kDft;
            cosRow[j] = std::cos(a);
            sinRow[j] = std::sin(a);
        }
    }
}

// The 512 x 512 basis of the direct DFT: 2 MiB that only the direct path reads, so it
// is built on that path's first use.
const std::vector<double>& dftMatrix() {
    static const std::vector<double>* matrix = [] {
        auto* m = new std::vector<double>();  // lives for the whole process
        initDFT(*m);
        return m;
    }();
    return *matrix;
}

void initMelWindows(FixedTables& t) {
    const double low = MelSpecD::HzToMel(recipe::kMelLowHz);
    const double high = MelSpecD::HzToMel(recipe::kMelHighHz);
    const double step = (high - low) / (kBands + 1);
    float edges[kBands + 2];
    for (int i = 0; i < kBands + 2; ++i) edges[i] = static_cast<float>(low + i * step);
    float binMel[kBins];
    for (int k = 0; k < kBins - 1; ++k) binMel[k] = MelSpecD::HzToMelF(static_cast<float>(k) * kBinHz);
    binMel[kBins - 1] = 0.0f;  // the Nyquist bin lies in no band

    std::memset(t.melWindows, 0, sizeof t.melWindows);
    for (int m = 0; m < kBands; ++m) {
        const float left = edges[m], centre = edges[m + 1], right = edges[m + 2];
        for (int k = 0; k < kBins; ++k) {
            const float b = binMel[k];
            float w = 0.0f;
            if (left < b && b < centre) {
                w = (b - left) / (centre - left);
            } else if (centre <= b && b < right) {
                w = (right - b) / (right - centre);
            }
            if (!(w >= 0.0f)) w = 0.0f;  // negative or NaN
            t.melWindows[m * kBins + k] = w;
        }
    }

    // Sparse copy: each band's stretch from its first to its last non-zero bin.
    for (int m = 0; m < kBands; ++m) {
        const float* row = t.melWindows + m * kBins;
        int first = 0;
        while (first < kBins && row[first] == 0.0f) ++first;
        int last = kBins - 1;
        while (last >= first && row[last] == 0.0f) --last;
        const int count = last >= first ? last - first + 1 : 0;
        t.bands[m] = {first < kBins ? first : 0, count, static_cast<int32_t>(t.bandWeights.size())};
        for (int k = first; k < first + count; ++k) t.bandWeights.push_back(row[k]);
    }
}

const FixedTables& fixedTables() {
    static const FixedTables* tables = [] {
        auto* t = new FixedTables();  // lives for the whole process
        initWindow(*t);
        initMelWindows(*t);
        t->kernel = {t->sigWinF, nullptr, t->melWindows, t->bands, t->bandWeights.data()};
        return t;
    }();
    return *tables;
}

const float* zeroMelSpectro() {
    static const std::vector<float> zeros(kMelSize, 0.0f);
    return zeros.data();
}

// Buffers larger than this many frames are not kept for reuse.
constexpr int32_t kMaxCachedFrames = 2048;

// A finished engine's buffers wait here for the next engine on any thread. The list
// is shared rather than per thread so that its memory follows the engines working at
// once (bounded by the callers, e.g. the classifier's feature semaphore), not the
// number of threads that ever built features.
class SpareBufferList {
public:
    std::unique_ptr<MelSpecD::Buffers> take() {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (spares_.empty()) return nullptr;
        std::unique_ptr<MelSpecD::Buffers> buffers = std::move(spares_.back());
        spares_.pop_back();
        return buffers;
    }

    // Keeps `buffers` when there is room; otherwise they are freed here, outside the lock.
    void give(std::unique_ptr<MelSpecD::Buffers>& buffers) {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (spares_.size() < MelSpecD::maxSpareBufferSets()) spares_.push_back(std::move(buffers));
    }

    size_t size() const {
        const std::lock_guard<std::mutex> guard(mutex_);
        return spares_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<MelSpecD::Buffers>> spares_;
};

SpareBufferList& spareBuffers() {
    static auto* list = new SpareBufferList();  // lives for the whole process
    return *list;
}

// One past the last sample that is not +0.0 (bitwise), 0 for a signal of zeros.
int64_t endOfSound(const float* samples, int64_t length) {
    int64_t end = length;
    // Blocks of 16 first, so that a long fill is passed at vector speed.
    while (end >= 16) {
        uint32_t any = 0;
        for (int i = 1; i <= 16; ++i) any |= std::bit_cast<uint32_t>(samples[end - i]);
        if (any != 0) break;
        end -= 16;
    }
    while (end > 0 && std::bit_cast<uint32_t>(samples[end - 1]) == 0) --end;
    return end;
}

}  // namespace

struct MelSpecD::Buffers {
    std::vector<float> windowedSig;
    std::vector<double> spectro;
    std::vector<float> melSpectro = std::vector<float>(kMelSize);
    struct alignas(64) Scratch {
        unsigned char bytes[melkernel::kScratchBytes];
    };
    std::unique_ptr<Scratch> scratch = std::make_unique<Scratch>();
};

MelSpecD::MelSpecD() { fixedTables(); }

size_t MelSpecD::maxSpareBufferSets() {
    static const size_t count = std::max<size_t>(2, std::thread::hardware_concurrency());
    return count;
}

size_t MelSpecD::spareBufferSetCount() { return spareBuffers().size(); }

MelSpecD::~MelSpecD() {
    if (buffers_ && nframes_ <= kMaxCachedFrames) spareBuffers().give(buffers_);
}

double MelSpecD::HzToMel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

float MelSpecD::HzToMelF(float hz) { return 1127.0f * std::log(1.0f + hz / 700.0f); }

void MelSpecD::setSignal(const float* samples, int32_t length) {
    siglen_ = length;
    nframes_ = static_cast<int32_t>(recipe::computedFrames(siglen_));

    if (!buffers_) {
        buffers_ = spareBuffers().take();
        if (!buffers_) buffers_ = std::make_unique<Buffers>();
    }
    Buffers& b = *buffers_;
    // The direct DFT reads the windowed frames back, so it keeps them in any case.
    const bool direct = spectroType_ == 1;
    keptFrames_ = !melOnly_ || direct;
    keptSpectra_ = !melOnly_;
    if (keptFrames_) b.windowedSig.resize(static_cast<std::size_t>(nframes_) * kDft);
    if (keptSpectra_) b.spectro.resize(static_cast<std::size_t>(nframes_) * kBins);

    float* mel = melOutput_.empty() ? b.melSpectro.data() : melOutput_.data();
    melkernel::Tables tables = fixedTables().kernel;
    if (direct) tables.dft = dftMatrix().data();
    // Frames that lie wholly in the zeros ending the signal (a chunk's fill) all give the
    // same row, bit for bit: only the first of them is computed, the rest are copies.
    int32_t computedFrames = nframes_;
    int32_t firstSilentFrame = nframes_;
    if (!keptFrames_ && !keptSpectra_) {
        const int64_t silentFrom = (endOfSound(samples, siglen_) + kHopSize - 1) / kHopSize;
        if (silentFrom + 1 < nframes_ && silentFrom < kFrames) {
            firstSilentFrame = static_cast<int32_t>(silentFrom);
            computedFrames = firstSilentFrame + 1;
        }
    }
    const melkernel::Job job{samples,
                             siglen_,
                             computedFrames,
                             direct,
                             keptFrames_ ? b.windowedSig.data() : nullptr,
                             keptSpectra_ ? b.spectro.data() : nullptr,
                             mel};
    melkernel::computeFrames(tables, job, b.scratch->bytes);
    if (firstSilentFrame < nframes_) {
        const float* silentRow = mel + static_cast<std::ptrdiff_t>(firstSilentFrame) * kBands;
        for (int32_t frame = firstSilentFrame + 1; frame < nframes_ && frame < kFrames; ++frame) {
            std::copy_n(silentRow, kBands, mel + static_cast<std::ptrdiff_t>(frame) * kBands);
        }
    }

    // Frames past the signal: log value 0 before normalisation.
    const float fill = static_cast<float>(recipe::normalisedLogMel(0.0));
    const int computed = nframes_ < kFrames ? nframes_ : kFrames;
    std::fill(mel + static_cast<std::ptrdiff_t>(computed) * kBands, mel + kMelSize, fill);
}

void MelSpecD::setMelOutput(std::span<float> melOut) {
    if (melOut.size() != static_cast<size_t>(kMelSize)) {
        throw std::invalid_argument("the log-mel output must hold " + std::to_string(kMelSize) + " values, got " +
                                    std::to_string(melOut.size()));
    }
    melOutput_ = melOut;
}

void MelSpecD::logNaN(const float* mel) {
    if (std::isnan(mel[0])) {
        logSystem("❌ NaN melSpectro found at 0");
        logSystem("❌ NaN found at 0");
    }
}

const double* MelSpecD::sigwin() const { return fixedTables().sigWin; }

const float* MelSpecD::melwin() const { return fixedTables().melWindows; }

const float* MelSpecD::getWindowedSig() const {
    return buffers_ && keptFrames_ && nframes_ > 0 ? buffers_->windowedSig.data() : nullptr;
}

const double* MelSpecD::getSpectro() const {
    return buffers_ && keptSpectra_ && nframes_ > 0 ? buffers_->spectro.data() : nullptr;
}

const float* MelSpecD::getMelSpectro() const {
    if (!melOutput_.empty()) return melOutput_.data();
    return buffers_ ? buffers_->melSpectro.data() : zeroMelSpectro();
}

}  // namespace coreml
