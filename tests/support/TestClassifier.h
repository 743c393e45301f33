// The options a test's classifier runs with: the process's settings, as the helper
// would pass them (the runtime's part as support/TestRuntime.h gives it), with the
// limits the test sets. Header only; for the tests that
// link the engine.
#pragma once

#include <cstdint>

#include "base/RuntimeSettings.h"
#include "engine/CoreMLClassifier.h"
#include "support/TestRuntime.h"

namespace coreml::testing {

inline ClassifierOptions classifierOptions(int melConcurrency,
                                           int64_t audioBudgetBytes = RuntimeSettings::current().audioBudgetBytes,
                                           int64_t heldSignalBytes = RuntimeSettings::current().heldSignalBytes) {
    ClassifierOptions options = ClassifierOptions::fromSettings(RuntimeSettings::current());
    options.melConcurrency = melConcurrency;
    options.audioBudgetBytes = audioBudgetBytes;
    options.heldSignalBytes = heldSignalBytes;
    options.runtime = runtimeOptions();
    return options;
}

}  // namespace coreml::testing
