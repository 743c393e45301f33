// A model's preparation (TorchModel::prepare, defined in ModelPreparation.cpp): on
// the forward thread, before any prediction of the model, a few probe forwards choose
// its cost class, threads, graph (frozen, rewritten) and precision, as ModelRuntime.h
// describes ("Preparation"). Nothing it chooses changes afterwards.
#pragma once

#include <cstdint>

namespace coreml {

// A model with this many weights or more is costly without a probe: a forward that
// reads 80 MB of weights does far more arithmetic than a cheap model's, and its
// one-thread probe would cost seconds.
inline constexpr int64_t kCostlyParameterCount = 20'000'000;

}  // namespace coreml
