// The model's input array: contiguous float of the shape asked for, aligned for
// vector kernels, refused for shapes that name no array.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/MLMultiArray.h"

namespace coreml {
namespace {

TEST(MLMultiArrayTest, IsContiguousAlignedFloatOfTheGivenShape) {
    const std::vector<int64_t> shape = {1, 1024, 128};
    auto array = MLMultiArray::create(shape);
    EXPECT_EQ(array->count(), 131072);
    EXPECT_EQ(array->shape(), shape);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(array->data()) % 64, 0u);
    array->data()[131071] = 3.5f;
    EXPECT_EQ(std::as_const(*array).data()[131071], 3.5f);
}

TEST(MLMultiArrayTest, ShapesThatNameNoArrayThrow) {
    const int64_t huge = std::numeric_limits<int64_t>::max() / 2;
    const std::vector<std::vector<int64_t>> shapes = {{}, {1, 0, 128}, {1, -4}, {huge, huge}, {huge, 8}};
    for (const std::vector<int64_t>& shape : shapes) {
        EXPECT_THROW(MLMultiArray::create(shape), std::runtime_error) << ::testing::PrintToString(shape);
    }
}

}  // namespace
}  // namespace coreml
