// The options a test's models load with: the process's settings, as the helper's
// main passes them, with the process set up and the model runtime started as that
// main does first. Header only; for the tests that link the runtime.
#pragma once

#include "base/RuntimeSettings.h"
#include "runtime/ModelRuntime.h"

namespace coreml::testing {

inline RuntimeOptions runtimeOptions() {
    const RuntimeSettings& settings = RuntimeSettings::current();
    settings.applyToProcess();
    const RuntimeOptions options = RuntimeOptions::fromSettings(settings);
    startModelRuntime(options);
    return options;
}

}  // namespace coreml::testing
