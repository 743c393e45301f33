// MLMultiArray: the model's input, a contiguous row-major float32 array of a fixed
// shape in 64-byte aligned memory of its own. Element [0][t][m] of the
// [1, 1024, 128] feature array is at linear index t * 128 + m. The model runtime
// reads it in place, without a copy.
//
// Created on any thread; one owner at a time (the feature engine, then the
// pipeline); shared_ptr lets the array outlive the engine that filled it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace coreml {

class MLMultiArray {
public:
    // Throws std::runtime_error when the array cannot be created (bad shape,
    // allocation failure). The values are not initialised.
    static std::shared_ptr<MLMultiArray> create(const std::vector<int64_t>& shape);

    MLMultiArray(const MLMultiArray&) = delete;
    MLMultiArray& operator=(const MLMultiArray&) = delete;

    float* data() noexcept { return values_.get(); }
    const float* data() const noexcept { return values_.get(); }
    int64_t count() const noexcept { return count_; }  // number of elements
    const std::vector<int64_t>& shape() const noexcept { return shape_; }

private:
    struct AlignedDelete {
        void operator()(float* values) const noexcept;
    };
    MLMultiArray(std::vector<int64_t> shape, int64_t count);

    std::vector<int64_t> shape_;
    int64_t count_;
    std::unique_ptr<float[], AlignedDelete> values_;
};

}  // namespace coreml
