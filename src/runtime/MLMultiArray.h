// MLMultiArray: the model's input tensor, a contiguous row-major float32 array
// backed by a libtorch tensor (kept out of this header). Element [0][t][m] of the
// [1, 1024, 128] feature tensor is at linear index t * 128 + m.
//
// Created on any thread; one owner at a time (the feature engine, then the
// pipeline); shared_ptr lets the tensor outlive the engine that filled it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace coreml {

class MLMultiArray {
public:
    // Throws std::runtime_error when the array cannot be created (bad shape,
    // allocation failure).
    static std::shared_ptr<MLMultiArray> create(const std::vector<int64_t>& shape);

    ~MLMultiArray();
    MLMultiArray(const MLMultiArray&) = delete;
    MLMultiArray& operator=(const MLMultiArray&) = delete;

    float* data() noexcept;
    const float* data() const noexcept;
    int64_t count() const noexcept;  // number of elements
    const std::vector<int64_t>& shape() const noexcept;

    struct Impl;  // holds the torch::Tensor; defined by the runtime's source
    Impl& impl() const noexcept { return *impl_; }

private:
    explicit MLMultiArray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace coreml
