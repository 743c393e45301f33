#include "runtime/AttentionSoftmax.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <ATen/Parallel.h>
#include <torch/csrc/jit/ir/ir.h>
#include <torch/csrc/jit/passes/dead_code_elimination.h>
#include <torch/csrc/jit/runtime/graph_iterator.h>
#include <torch/script.h>

#include "base/CpuInfo.h"
#include "runtime/GraphConstants.h"

namespace coreml {

namespace {

constexpr const char* kOperatorName = "coreml::scaled_softmax";

// Elements of work a parallel task gets at least: a few rows of a transformer's scores.
constexpr int64_t kTaskElements = 1 << 15;

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start their unmasked forms from an undefined register,
// which its flow analysis reports as uninitialised.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define COREML_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))

COREML_AVX512 inline __m512 loadBf16(const uint16_t* source, __mmask16 lanes) {
    const __m256i bits = _mm256_maskz_loadu_epi16(lanes, source);
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(bits), 16));
}

// Rounded to the nearest bfloat16, ties to even (values here are never NaN).
COREML_AVX512 inline void storeBf16(uint16_t* target, __mmask16 lanes, __m512 values) {
    __m512i bits = _mm512_castps_si512(values);
    const __m512i lowestKept = _mm512_and_si512(_mm512_srli_epi32(bits, 16), _mm512_set1_epi32(1));
    bits = _mm512_add_epi32(bits, _mm512_add_epi32(lowestKept, _mm512_set1_epi32(0x7FFF)));
    _mm256_mask_storeu_epi16(target, lanes, _mm512_cvtepi32_epi16(_mm512_srli_epi32(bits, 16)));
}

// The two element types the kernel reads and writes: bfloat16 (its bits) and float32.
struct Bf16Elements {
    using Element = uint16_t;
    static constexpr int kExpDegree = 5;
    static constexpr Element kNaN = 0x7FC0;
    COREML_AVX512 static __m512 load(const Element* source, __mmask16 lanes) { return loadBf16(source, lanes); }
    COREML_AVX512 static void store(Element* target, __mmask16 lanes, __m512 values) {
        storeBf16(target, lanes, values);
    }
};

struct Float32Elements {
    using Element = float;
    static constexpr int kExpDegree = 7;
    static constexpr Element kNaN = NAN;
    COREML_AVX512 static __m512 load(const Element* source, __mmask16 lanes) {
        return _mm512_maskz_loadu_ps(lanes, source);
    }
    COREML_AVX512 static void store(Element* target, __mmask16 lanes, __m512 values) {
        _mm512_mask_storeu_ps(target, lanes, values);
    }
};

// e^x for x <= 0 (a NaN stays NaN): the power of two by scalef, e^r for
// |r| <= ln 2 / 2 by its Taylor polynomial of degree `Degree`. Degree 5 has a
// relative error under 3e-6, far below the bfloat16 rounding of its results;
// degree 7 under 1e-8, below float32's own rounding.
template <int Degree>
COREML_AVX512 inline __m512 expNonPositive(__m512 x) {
    static_assert(Degree == 5 || Degree == 7);
    // Below this e^x is under the smallest float; the operand order keeps a NaN.
    x = _mm512_max_ps(_mm512_set1_ps(-104.0f), x);
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693147180559945309f), x);
    __m512 p;
    if constexpr (Degree == 7) {
        p = _mm512_set1_ps(1.0f / 5040.0f);
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 720.0f));
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 120.0f));
    } else {
        p = _mm512_set1_ps(1.0f / 120.0f);
    }
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 24.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 6.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    return _mm512_scalef_ps(p, n);
}

COREML_AVX512 inline __mmask16 lanesFrom(int64_t index, int64_t length) {
    const int64_t left = length - index;
    return left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1U << left) - 1U);
}

// Rows of `length` values from `in` to `out`, in three passes over each row while
// it is in the first-level cache: the largest scaled value, the exponentials (kept
// in `scratch`, one row of float32) and their sum, the quotients.
template <typename Elements>
COREML_AVX512 void softmaxRowsAvx512(const typename Elements::Element* in, typename Elements::Element* out,
                                     int64_t rowCount, int64_t length, float scale, float* scratch) {
    constexpr int kDegree = Elements::kExpDegree;
    const __m512 scales = _mm512_set1_ps(scale);
    for (int64_t row = 0; row < rowCount; ++row, in += length, out += length) {
        __m512 largest[2] = {_mm512_set1_ps(-INFINITY), _mm512_set1_ps(-INFINITY)};
        int64_t i = 0;
        for (; i + 32 <= length; i += 32) {
            largest[0] = _mm512_max_ps(largest[0], _mm512_mul_ps(Elements::load(in + i, 0xFFFF), scales));
            largest[1] = _mm512_max_ps(largest[1], _mm512_mul_ps(Elements::load(in + i + 16, 0xFFFF), scales));
        }
        for (; i < length; i += 16) {
            const __mmask16 lanes = lanesFrom(i, length);
            largest[0] =
                _mm512_mask_max_ps(largest[0], lanes, largest[0], _mm512_mul_ps(Elements::load(in + i, lanes), scales));
        }
        const float rowMax = _mm512_reduce_max_ps(_mm512_max_ps(largest[0], largest[1]));
        const __m512 shift = _mm512_set1_ps(rowMax);
        // Two sums, so that consecutive steps do not wait for each other's addition.
        __m512 sums[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()};
        for (i = 0; i + 32 <= length; i += 32) {
            const __m512 e0 = expNonPositive<kDegree>(_mm512_fmsub_ps(Elements::load(in + i, 0xFFFF), scales, shift));
            const __m512 e1 =
                expNonPositive<kDegree>(_mm512_fmsub_ps(Elements::load(in + i + 16, 0xFFFF), scales, shift));
            _mm512_storeu_ps(scratch + i, e0);
            _mm512_storeu_ps(scratch + i + 16, e1);
            sums[0] = _mm512_add_ps(sums[0], e0);
            sums[1] = _mm512_add_ps(sums[1], e1);
        }
        for (; i < length; i += 16) {
            const __mmask16 lanes = lanesFrom(i, length);
            const __m512 e = expNonPositive<kDegree>(_mm512_fmsub_ps(Elements::load(in + i, lanes), scales, shift));
            _mm512_mask_storeu_ps(scratch + i, lanes, e);
            sums[0] = _mm512_mask_add_ps(sums[0], lanes, sums[0], e);
        }
        const float sum = _mm512_reduce_add_ps(_mm512_add_ps(sums[0], sums[1]));
        // A NaN anywhere in the row reaches the sum; an infinite largest value
        // leaves no finite shift.
        if (!std::isfinite(sum) || !std::isfinite(rowMax)) {
            for (int64_t i = 0; i < length; ++i) out[i] = Elements::kNaN;
            continue;
        }
        const __m512 inverse = _mm512_set1_ps(1.0f / sum);
        for (i = 0; i + 16 <= length; i += 16) {
            Elements::store(out + i, 0xFFFF, _mm512_mul_ps(_mm512_loadu_ps(scratch + i), inverse));
        }
        if (i < length) {
            const __mmask16 lanes = lanesFrom(i, length);
            Elements::store(out + i, lanes, _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, scratch + i), inverse));
        }
    }
}

// Runs the kernel over every row of the contiguous `rows`, in parallel tasks of a few rows.
template <typename Elements>
void softmaxAllRows(const typename Elements::Element* in, typename Elements::Element* out, int64_t rowCount,
                    int64_t length, float scale) {
    at::parallel_for(0, rowCount, std::max<int64_t>(1, kTaskElements / length), [&](int64_t first, int64_t end) {
        std::vector<float> scratch(static_cast<size_t>(length));
        softmaxRowsAvx512<Elements>(in + first * length, out + first * length, end - first, length, scale,
                                    scratch.data());
    });
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

}  // namespace

at::Tensor scaledSoftmax(const at::Tensor& input, double scale) {
#if defined(__x86_64__)
    const bool bf16 = input.scalar_type() == at::kBFloat16;
    const bool float32 = input.scalar_type() == at::kFloat;
    if ((bf16 || float32) && input.dim() > 0 && input.numel() > 0 && cpuHasAvx512()) {
        const at::Tensor rows = input.contiguous();
        at::Tensor result = at::empty_like(rows);
        const int64_t length = rows.size(-1);
        const int64_t rowCount = rows.numel() / length;
        const auto scaleFloat = static_cast<float>(scale);
        if (bf16) {
            softmaxAllRows<Bf16Elements>(reinterpret_cast<const uint16_t*>(rows.data_ptr<at::BFloat16>()),
                                         reinterpret_cast<uint16_t*>(result.data_ptr<at::BFloat16>()), rowCount, length,
                                         scaleFloat);
        } else {
            softmaxAllRows<Float32Elements>(rows.data_ptr<float>(), result.data_ptr<float>(), rowCount, length,
                                            scaleFloat);
        }
        return result;
    }
#endif
    return at::softmax(scale == 1.0 ? input : input * scale, -1);
}

namespace {

void registerOperatorOnce() {
    static const auto registry = torch::RegisterOperators().op(
        std::string(kOperatorName) + "(Tensor self, float scale) -> Tensor",
        torch::RegisterOperators::options().catchAllKernel<decltype(scaledSoftmax), &scaledSoftmax>().aliasAnalysis(
            c10::AliasAnalysisKind::FROM_SCHEMA));
}

std::optional<double> constantNumber(torch::jit::Value* value) {
    const std::optional<c10::IValue> constant = torch::jit::toIValue(value);
    if (!constant) return std::nullopt;
    if (constant->isDouble()) return constant->toDouble();
    if (constant->isInt()) return static_cast<double>(constant->toInt());
    // Only a zero-dimensional tensor: one of shape [1, 1] would broadcast the product.
    if (constant->isTensor() && constant->toTensor().dim() == 0) return constant->toTensor().item<double>();
    return std::nullopt;
}

// The softmax's input and its scale: a product or quotient by a constant that only
// the softmax reads is taken into the softmax.
std::pair<torch::jit::Value*, double> scaledInput(torch::jit::Value* input) {
    torch::jit::Node* producer = input->node();
    const bool isMul = producer->kind() == c10::Symbol::fromQualString("aten::mul");
    const bool isDiv = producer->kind() == c10::Symbol::fromQualString("aten::div");
    if ((!isMul && !isDiv) || producer->inputs().size() != 2 || input->uses().size() != 1) return {input, 1.0};
    torch::jit::Value* left = producer->input(0);
    torch::jit::Value* right = producer->input(1);
    const bool leftIsTensor = left->type()->kind() == c10::TypeKind::TensorType;
    // A factor of 1 stays: the operator reads scale 1 as no product at all, which for
    // an integer tensor would skip its promotion to floating point.
    if (const std::optional<double> c = constantNumber(right); c && leftIsTensor && *c != 0.0 && *c != 1.0) {
        return {left, isMul ? *c : 1.0 / *c};
    }
    if (const std::optional<double> c = constantNumber(left);
        c && isMul && *c != 1.0 && right->type()->kind() == c10::TypeKind::TensorType) {
        return {right, *c};
    }
    return {input, 1.0};
}

}  // namespace

int fuseAttentionSoftmax(std::shared_ptr<torch::jit::Graph> graph) {
    registerOperatorOnce();
    const c10::Symbol softmax = c10::Symbol::fromQualString("aten::softmax");
    std::vector<torch::jit::Node*> softmaxes;
    for (torch::jit::DepthFirstGraphNodeIterator it(graph); torch::jit::Node* node = it.next();) {
        if (node->kind() == softmax && node->inputs().size() == 3 && isConstantInt(node->input(1), -1) &&
            isConstantNone(node->input(2))) {
            softmaxes.push_back(node);
        }
    }
    for (torch::jit::Node* node : softmaxes) {
        const auto [input, scale] = scaledInput(node->input(0));
        torch::jit::WithInsertPoint insertBefore(node);
        torch::jit::Value* scaleValue = graph->insertConstant(scale);
        torch::jit::Node* fused = graph->create(c10::Symbol::fromQualString(kOperatorName), {input, scaleValue});
        fused->insertBefore(node);
        fused->output()->setType(node->output()->type());
        node->output()->replaceAllUsesWith(fused->output());
        node->destroy();
    }
    if (!softmaxes.empty()) torch::jit::EliminateDeadCode(graph);
    return static_cast<int>(softmaxes.size());
}

}  // namespace coreml
