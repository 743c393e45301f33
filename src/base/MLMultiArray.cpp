/*
 * Creates float arrays in 64-byte aligned storage. The create function checks every dimension and
 * the total size before the private constructor allocates, since the constructor itself checks
 * nothing.
 */
#include "base/MLMultiArray.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace coreml {
namespace {

// The alignment of libtorch's own CPU blocks: its vector kernels read whole cache lines.
constexpr std::align_val_t kAlignment{64};

}  // namespace

// Storage from the aligned operator new[] must go back through the matching aligned form, which
// unique_ptr's default deleter would not call.
void MLMultiArray::AlignedDelete::operator()(float* values) const noexcept { ::operator delete[](values, kAlignment); }

MLMultiArray::MLMultiArray(std::vector<int64_t> shape, int64_t count)
    : shape_(std::move(shape)),
      count_(count),
      values_(static_cast<float*>(::operator new[](static_cast<size_t>(count) * sizeof(float), kAlignment))) {}

std::shared_ptr<MLMultiArray> MLMultiArray::create(const std::vector<int64_t>& shape) {
    if (shape.empty() || std::any_of(shape.begin(), shape.end(), [](int64_t n) { return n <= 0; })) {
        throw std::runtime_error("cannot create MLMultiArray: bad shape");
    }
    int64_t count = 1;
    constexpr int64_t maxCount = std::numeric_limits<int64_t>::max() / static_cast<int64_t>(sizeof(float));
    for (const int64_t n : shape) {
        // Dividing before multiplying keeps count * n from overflowing, and maxCount leaves room
        // for the constructor's multiplication by sizeof(float). Dimensions are already known to
        // be positive, so the division cannot be by zero.
        if (count > maxCount / n) throw std::runtime_error("cannot create MLMultiArray: shape too large");
        count *= n;
    }
    try {
        return std::shared_ptr<MLMultiArray>(new MLMultiArray(shape, count));
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("cannot create MLMultiArray: out of memory");
    }
}

}  // namespace coreml
