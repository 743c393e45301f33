// TansywickCoreMLHelper: the process entry and its request loop.
//
// main() creates the response writer, the classifier (default concurrency limit)
// and a worker pool, loads the model named by argv[1] if there is one (a failure is
// only logged), then reads standard input line by line until it ends. An
// undecodable line is answered "malformed-json" at once; "classify" runs on a
// worker; everything else is handled on the reading thread. At end of input it
// waits for every classification to answer and returns 0.
//
// handle() returns a success response or throws; handleSafely() turns every error
// into an error response and never throws. Both may run on any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string_view>

#include "engine/CoreMLClassifier.h"
#include "service/JsonLineWriter.h"
#include "service/Protocol.h"

namespace coreml::TansywickCoreMLHelper {

// Called, repeatedly, when the host has closed its end while classifications still
// run: no answer can be delivered any more. The executable's main ends the process
// there; the library itself never does. Without one, serving waits for them all.
using HostGoneHandler = std::function<void()>;

int main(int argc, char** argv, const HostGoneHandler& hostGone = {});

// Serves every line of `inputFd` until its end, answering through `writer`.
// Blocks until every dispatched classification has answered, or calls `hostGone`.
void serve(int inputFd, JsonLineWriter& writer, CoreMLClassifier& classifier, const HostGoneHandler& hostGone = {});

HelperResponse handle(const HelperRequest& request, CoreMLClassifier& classifier);

HelperResponse handleSafely(const HelperRequest& request, CoreMLClassifier& classifier) noexcept;

// The error response for request `id` and the error in `error`: a HelperError
// keeps its code and message, any std::exception becomes "helper-error" with its
// what(), anything else "helper-error" with a fixed text.
HelperResponse errorResponse(int64_t id, std::exception_ptr error) noexcept;

// The "id" of a raw request line when it is a JSON object whose "id" is a whole
// number in the signed 64-bit range; -1 otherwise.
int64_t extractId(std::string_view line) noexcept;

}  // namespace coreml::TansywickCoreMLHelper
