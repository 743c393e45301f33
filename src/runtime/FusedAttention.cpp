/*
 * Replaces the attention chain matmul(softmax(matmul(q, kᵀ) × scale), v) by one operator and
 * implements that operator. The graph pass looks for coreml::scaled_softmax, so
 * fuseAttentionSoftmax has to have rewritten the graph first. At run time the operator flattens
 * its inputs to batches of matrices, fetches two oneDNN products from a process-wide cache, and
 * runs the row softmax between them. Inputs that do not fit this path are computed with libtorch's
 * matmul instead.
 */
#include "runtime/FusedAttention.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <torch/csrc/jit/ir/ir.h>
#include <torch/csrc/jit/passes/dead_code_elimination.h>
#include <torch/script.h>
#include <oneapi/dnnl/dnnl.hpp>

#include "runtime/AttentionSoftmax.h"
#include "runtime/GraphConstants.h"

namespace coreml {

namespace {

constexpr const char* kOperatorName = "coreml::fused_attention";
constexpr const char* kSoftmaxName = "coreml::scaled_softmax";

// Cached products and the memories passed to them must belong to the same engine, so all of them
// take this one.
const dnnl::engine& cpuEngine() {
    static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

using Dims = dnnl::memory::dims;

// A [batch, rows, columns] float32 matrix at the strides of `t`.
dnnl::memory::desc matrixOf(const at::Tensor& t) {
    // Both libraries count strides in elements, so they carry over without conversion.
    return {Dims{t.size(0), t.size(1), t.size(2)}, dnnl::memory::data_type::f32,
            Dims{t.stride(0), t.stride(1), t.stride(2)}};
}

// kᵀ of a [batch, rows, columns] k: [batch, columns, rows], its strides swapped.
dnnl::memory::desc transposedMatrixOf(const at::Tensor& k) {
    // Nothing is moved: a k of sizes [2, 5, 64] and strides [320, 64, 1] is described as [2, 64,
    // 5] with strides [320, 1, 64].
    return {Dims{k.size(0), k.size(2), k.size(1)}, dnnl::memory::data_type::f32,
            Dims{k.stride(0), k.stride(2), k.stride(1)}};
}

// Both products take their scratch memory from the caller, so the cached pair holds none of its
// own and several threads can execute it at once. The descriptors say how much to allocate for
// each run.
struct Products {
    dnnl::matmul scores;  // q kᵀ × scale
    dnnl::memory::desc scoresScratchpad;
    dnnl::matmul output;  // weights v
    dnnl::memory::desc outputScratchpad;
};

// The two products for one set of shapes, strides and scale, made once.
const Products& productsFor(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& scores,
                            const at::Tensor& output, float scale) {
    using Key = std::vector<int64_t>;
    static std::mutex mutex;
    // Map entries do not move on insertion and none is erased, so a returned reference stays valid
    // after the lock is released.
    static std::map<Key, Products> made;
    Key key;
    // The layouts of `scores` and `output` are left out of the key: the caller allocates both
    // contiguous, with sizes that follow from q, k and v. Three tensors of three dimensions give
    // 18 numbers, and the scale makes 19.
    for (const at::Tensor* t : {&q, &k, &v}) {
        key.insert(key.end(), t->sizes().begin(), t->sizes().end());
        key.insert(key.end(), t->strides().begin(), t->strides().end());
    }
    // The bits keep different scales apart; converted to an integer, 0.125 and 0.5 would both
    // become 0.
    uint32_t scaleBits = 0;
    std::memcpy(&scaleBits, &scale, sizeof scale);
    key.push_back(scaleBits);
    // Held while the products are made as well, so threads meeting a new shape together make it
    // once.
    std::lock_guard lock(mutex);
    if (auto found = made.find(key); found != made.end()) return found->second;
    const dnnl::engine& engine = cpuEngine();
    dnnl::primitive_attr scaled;
    // Mask 0 means one factor for the whole result: the scale is applied inside the product, with
    // no pass of its own.
    scaled.set_output_scales(0, {scale});
    scaled.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    dnnl::primitive_attr plain;
    plain.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    const dnnl::matmul::primitive_desc first(dnnl::matmul::desc(matrixOf(q), transposedMatrixOf(k), matrixOf(scores)),
                                             scaled, engine);
    const dnnl::matmul::primitive_desc second(dnnl::matmul::desc(matrixOf(scores), matrixOf(v), matrixOf(output)),
                                              plain, engine);
    return made
        .emplace(key,
                 Products{dnnl::matmul(first), first.scratchpad_desc(), dnnl::matmul(second), second.scratchpad_desc()})
        .first->second;
}

// The descriptors must match those `product` was made with. The memories only wrap the tensors'
// data, so the tensors must outlive the execution.
void runProduct(const dnnl::matmul& product, const dnnl::memory::desc& scratchpadDesc, const at::Tensor& a,
                const dnnl::memory::desc& aDesc, const at::Tensor& b, const dnnl::memory::desc& bDesc,
                at::Tensor& result) {
    const dnnl::engine& engine = cpuEngine();
    at::Tensor scratchpad =
        at::empty({static_cast<int64_t>(scratchpadDesc.get_size())}, result.options().dtype(at::kByte));
    dnnl::stream stream(engine);
    product.execute(stream, {{DNNL_ARG_SRC, dnnl::memory(aDesc, engine, a.data_ptr())},
                             {DNNL_ARG_WEIGHTS, dnnl::memory(bDesc, engine, b.data_ptr())},
                             {DNNL_ARG_DST, dnnl::memory(matrixOf(result), engine, result.data_ptr())},
                             {DNNL_ARG_SCRATCHPAD, dnnl::memory(scratchpadDesc, engine, scratchpad.data_ptr())}});
    // The scratchpad is released on return, so the product has to be finished by then.
    stream.wait();
}

// A [batch, rows, columns] view of `t` (a copy where its batch dimensions do not
// merge), with unit stride along one of its last two dimensions, as oneDNN reads it.
at::Tensor asMatrices(const at::Tensor& t) {
    // Sizes [2, 12, 50, 64] become [24, 50, 64]. With heads split from [2, 50, 12, 64] by a
    // transpose, the batch strides are 38400 and 64; merging needs 12 × 64 = 768 for the first, so
    // this copies.
    at::Tensor matrices = t.dim() == 3 ? t : t.flatten(0, -3);
    if (matrices.stride(2) != 1 && matrices.stride(1) != 1) matrices = matrices.contiguous();
    return matrices;
}

at::Tensor fusedAttention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale) {
    // The fast path neither broadcasts batch dimensions nor converts types, and leaves empty
    // tensors to libtorch.
    const bool computable = q.scalar_type() == at::kFloat && k.scalar_type() == at::kFloat &&
                            v.scalar_type() == at::kFloat && q.dim() >= 3 && k.dim() == q.dim() && v.dim() == q.dim() &&
                            q.sizes().slice(0, q.dim() - 2) == k.sizes().slice(0, k.dim() - 2) &&
                            v.sizes().slice(0, v.dim() - 2) == k.sizes().slice(0, k.dim() - 2) &&
                            q.size(-1) == k.size(-1) && v.size(-2) == k.size(-2) && q.numel() > 0 && k.numel() > 0 &&
                            v.numel() > 0;
    if (!computable) return at::matmul(scaledSoftmax(at::matmul(q, k.transpose(-2, -1)), scale), v);
    const at::Tensor qs = asMatrices(q);
    const at::Tensor ks = asMatrices(k);
    const at::Tensor vs = asMatrices(v);
    at::Tensor scores = at::empty({qs.size(0), qs.size(1), ks.size(1)}, q.options());
    at::Tensor output = at::empty({qs.size(0), qs.size(1), vs.size(2)}, q.options());
    const Products& products = productsFor(qs, ks, vs, scores, output, static_cast<float>(scale));
    runProduct(products.scores, products.scoresScratchpad, qs, matrixOf(qs), ks, transposedMatrixOf(ks), scores);
    // Scale 1, because the product already applied it. The weights come back contiguous like
    // `scores`, whose layout the second product was made for.
    const at::Tensor weights = scaledSoftmax(scores, 1.0);
    scores = at::Tensor();  // its memory back before the second product
    runProduct(products.output, products.outputScratchpad, weights, matrixOf(weights), vs, matrixOf(vs), output);
    // Puts q's batch dimensions back: for q [2, 12, 50, 64] and a v of 32 columns, [24, 50, 32] is
    // viewed as [2, 12, 50, 32].
    std::vector<int64_t> sizes = q.sizes().vec();
    sizes.back() = v.size(-1);
    return output.view(sizes);
}

// The static registers the operator once and keeps it registered, as destroying the registry
// object would remove it.
void registerOperatorOnce() {
    static const auto registry = torch::RegisterOperators().op(
        std::string(kOperatorName) + "(Tensor q, Tensor k, Tensor v, float scale) -> Tensor",
        torch::RegisterOperators::options().catchAllKernel<decltype(fusedAttention), &fusedAttention>().aliasAnalysis(
            c10::AliasAnalysisKind::FROM_SCHEMA));
}

// Whether `node` is aten::transpose of its input's last two dimensions.
bool transposesLastTwo(const torch::jit::Node* node) {
    // Only the negative spelling matches; dimensions such as 2 and 3 are the last two only for a
    // known rank.
    if (node->kind() != c10::aten::transpose || node->inputs().size() != 3) return false;
    return (isConstantInt(node->input(1), -2) && isConstantInt(node->input(2), -1)) ||
           (isConstantInt(node->input(1), -1) && isConstantInt(node->input(2), -2));
}

}  // namespace

// Searches the top-level nodes only, and returns the number of chains replaced.
int fuseAttentionChains(std::shared_ptr<torch::jit::Graph> graph) {
    registerOperatorOnce();
    const c10::Symbol softmax = c10::Symbol::fromQualString(kSoftmaxName);
    // Chains are collected first, since destroying nodes during the walk would break its iterator.
    std::vector<std::array<torch::jit::Node*, 3>> chains;  // scores, softmax, output
    for (torch::jit::Node* node : graph->nodes()) {
        if (node->kind() != c10::aten::matmul || node->inputs().size() != 2) continue;
        torch::jit::Node* transpose = node->input(1)->node();
        // Scores and weights may have no other reader, because their nodes are destroyed with the
        // chain.
        torch::jit::Node* weights = soleUser(node->output());
        if (!transposesLastTwo(transpose) || weights == nullptr || weights->kind() != softmax ||
            !torch::jit::toIValue(weights->input(1))) {
            continue;
        }
        torch::jit::Node* output = soleUser(weights->output());
        // The weights must be the left factor; matmul(v, weights) is another product.
        if (output == nullptr || output->kind() != c10::aten::matmul || output->input(0) != weights->output()) continue;
        chains.push_back({node, weights, output});
    }
    for (const auto& [scores, weights, output] : chains) {
        // v may be computed after the scores, so the fused node goes where the last product stood,
        // with all its inputs defined.
        torch::jit::WithInsertPoint insertBefore(output);
        // Takes k from before its transpose, since the operator swaps the strides itself.
        torch::jit::Node* fused =
            graph->create(c10::Symbol::fromQualString(kOperatorName),
                          {scores->input(0), scores->input(1)->node()->input(0), output->input(1), weights->input(1)});
        fused->insertBefore(output);
        fused->output()->setType(output->output()->type());
        output->output()->replaceAllUsesWith(fused->output());
        // Readers go before producers: a node whose output is still used cannot be destroyed.
        output->destroy();
        weights->destroy();
        scores->destroy();
    }
    // Clears transposes that nothing reads any more.
    if (!chains.empty()) torch::jit::EliminateDeadCode(graph);
    return static_cast<int>(chains.size());
}

}  // namespace coreml
