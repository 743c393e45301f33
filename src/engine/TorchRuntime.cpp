// Model runtime on libtorch (placeholder until the runtime lands).
#include <stdexcept>

#include "engine/MLMultiArray.h"
#include "engine/ModelRuntime.h"

namespace coreml {

struct MLMultiArray::Impl {};

std::shared_ptr<MLMultiArray> MLMultiArray::create(const std::vector<int64_t>&) {
    throw std::logic_error("not implemented");
}
MLMultiArray::MLMultiArray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, below Impl's definition, because unique_ptr can only delete a complete type.
MLMultiArray::~MLMultiArray() = default;
float* MLMultiArray::data() noexcept { return nullptr; }
const float* MLMultiArray::data() const noexcept { return nullptr; }
// Zero agrees with the null data(), so a loop bounded by count() never dereferences it.
int64_t MLMultiArray::count() const noexcept { return 0; }
const std::vector<int64_t>& MLMultiArray::shape() const noexcept {
    // Static so that the returned reference outlives the call; all instances share this one empty
    // vector.
    static const std::vector<int64_t> none;
    return none;
}

std::shared_ptr<const MLModel> MLModel::load(const std::string&) {
    throw std::logic_error("not implemented");
}

}  // namespace coreml
