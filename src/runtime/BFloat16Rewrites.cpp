/*
 * Edits the forward graph of a frozen module in place, to choose which operations run in bfloat16.
 * One pass walks the top-level nodes, swaps the constants of convolutions for bfloat16 copies and
 * tracks which values are now reduced, so that casts appear only where a reduced chain begins or
 * ends. The other matches layer norms by a subgraph pattern and surrounds them with conversions to
 * float32 and back. Neither runs the model.
 */
#include "runtime/BFloat16Rewrites.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <torch/csrc/jit/ir/subgraph_matcher.h>
#include <torch/csrc/jit/passes/subgraph_rewrite.h>
#include <torch/script.h>

#include "runtime/GraphConstants.h"

namespace coreml {

// Works in two sweeps: the first reduces convolutions and records reduced values, the second casts
// back for readers that need float32. In conv, relu, conv, mean, only the first convolution gets a
// cast to bfloat16 and only the mean reads through a cast to float32.
size_t convolutionsInBFloat16(torch::jit::Module& frozen) {
    using torch::jit::Value;
    std::shared_ptr<torch::jit::Graph> graph = frozen.get_method("forward").graph();
    const auto passesThrough = [](const torch::jit::Node* node) {
        const c10::Symbol kind = node->kind();
        return kind == c10::aten::relu || kind == c10::aten::relu_ || kind == c10::aten::max_pool2d;
    };
    std::unordered_set<Value*> reduced;  // values held in bfloat16, channels-last
    std::vector<torch::jit::Node*> convolutions;
    // Nodes come in execution order, so whether an input is reduced is already settled when its
    // reader is reached.
    for (torch::jit::Node* node : graph->nodes()) {
        if (node->kind() == c10::aten::conv2d) {
            const std::optional<ConstantConvolution> constant = constantConvolution(node);
            if (!constant) continue;
            const at::Tensor& weight = constant->weight;
            // New constants and casts land just before this node: defined ahead of their use, and
            // behind the loop, which does not visit them.
            torch::jit::WithInsertPoint here(node);
            // Channels-last strides spelled out: a weight of one input channel made
            // contiguous keeps its strides, and its convolution would then write its
            // output channels-first, for the next one to copy.
            at::Tensor reducedWeight = at::empty(
                weight.sizes(), weight.options().dtype(at::kBFloat16).memory_format(at::MemoryFormat::ChannelsLast));
            reducedWeight.copy_(weight);
            node->replaceInput(1, graph->insertConstant(reducedWeight));
            if (constant->bias.defined())
                node->replaceInput(2, graph->insertConstant(constant->bias.to(at::kBFloat16)));
            if (!reduced.count(node->input(0))) {
                Value* cast = graph->insert(c10::aten::to, {node->input(0), static_cast<int64_t>(at::kBFloat16)});
                Value* layout =
                    graph->insert(c10::aten::contiguous, {cast},
                                  {torch::jit::NamedValue("memory_format", at::MemoryFormat::ChannelsLast)});
                node->replaceInput(0, layout);
            }
            reduced.insert(node->output());
            convolutions.push_back(node);
        } else if (passesThrough(node) && node->inputs().size() > 0 && reduced.count(node->input(0))) {
            reduced.insert(node->output());
        }
    }
    for (Value* value : reduced) {
        // Collected before the cast back exists: that cast reads `value` too, and redirecting its
        // use would make it its own input.
        std::vector<torch::jit::Use> leaving;
        for (const torch::jit::Use& use : value->uses()) {
            const bool staysReduced =
                use.offset == 0 && (passesThrough(use.user) || std::find(convolutions.begin(), convolutions.end(),
                                                                         use.user) != convolutions.end());
            if (!staysReduced) leaving.push_back(use);
        }
        if (leaving.empty()) continue;
        // Placed right behind the producer, the one cast precedes every reader it serves,
        // including the graph's return.
        torch::jit::WithInsertPoint after(value->node()->next());
        Value* back = graph->insert(c10::aten::to, {value, static_cast<int64_t>(at::kFloat)});
        for (const torch::jit::Use& use : leaving) use.user->replaceInput(use.offset, back);
    }
    return convolutions.size();
}

void layerNormsInFloat32(torch::jit::Module& frozen) {
    static const std::string pattern = R"(
graph(%input, %shape, %weight, %bias, %eps, %cudnn):
  %out = aten::layer_norm(%input, %shape, %weight, %bias, %eps, %cudnn)
  return (%out))";
    // A graph holds a dtype as an integer, and 6 is at::kFloat. aten::to hands back a tensor
    // already in float32, and type_as restores the input's type for the readers that follow.
    static const std::string replacement = R"(
graph(%input, %shape, %weight, %bias, %eps, %cudnn):
  %float : int = prim::Constant[value=6]()
  %false : bool = prim::Constant[value=0]()
  %none : NoneType = prim::Constant()
  %input32 = aten::to(%input, %float, %false, %false, %none)
  %weight32 = aten::to(%weight, %float, %false, %false, %none)
  %bias32 = aten::to(%bias, %float, %false, %false, %none)
  %out32 = aten::layer_norm(%input32, %shape, %weight32, %bias32, %eps, %cudnn)
  %out = aten::type_as(%out32, %input)
  return (%out))";
    auto hasTensor = [](const torch::jit::Match& match,
                        const std::unordered_map<std::string, torch::jit::Value*>& patternValues, const char* name) {
        const torch::jit::Value* value = match.values_map.at(patternValues.at(name));
        return value->type()->kind() == c10::TypeKind::TensorType;
    };
    torch::jit::SubgraphRewriter rewriter;
    rewriter.RegisterRewritePattern(pattern, replacement);
    std::shared_ptr<torch::jit::Graph> graph = frozen.get_method("forward").graph();
    rewriter.runOnGraph(graph, [&](const torch::jit::Match& match,
                                   const std::unordered_map<std::string, torch::jit::Value*>& patternValues) {
        // A layer norm without weight or bias has None there, which the replacement's aten::to
        // cannot convert.
        return hasTensor(match, patternValues, "weight") && hasTensor(match, patternValues, "bias");
    });
}

}  // namespace coreml
