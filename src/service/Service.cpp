#include "service/Service.h"

#include <chrono>
#include <csignal>
#include <string>
#include <utility>

#include <unistd.h>

#include "base/ErrorReport.h"
#include "base/HelperError.h"
#include "base/Log.h"
#include "base/RuntimeSettings.h"
#include "base/WorkerPool.h"
#include "runtime/ModelRuntime.h"
#include "service/LineReader.h"

namespace coreml::TansywickCoreMLHelper {

namespace {

// Texts the host reads: part of the helper's contract.
constexpr std::string_view kMalformedCode = "malformed-json";
constexpr std::string_view kConfigureNeedsModelText = "configure requires modelPath";
constexpr std::string_view kClassifyNeedsFileText = "classify requires filePath";
constexpr std::string_view kNulInFilePathText = "filePath contains a NUL character";
constexpr std::string_view kUnsupportedTypeText = "Unsupported request type: ";

// The text a diagnostic line shows for an error.
std::string describe(std::exception_ptr error) { return reportError(std::move(error)).message; }

HelperResponse failure(int64_t id, std::string code, std::string message) {
    HelperResponse response;
    response.id = id;
    response.ok = false;
    response.error = std::move(code);
    response.message = std::move(message);
    return response;
}

// Decodes and answers one line; classifications go to `pool`.
void serveLine(const std::string& line, JsonLineWriter& writer, CoreMLClassifier& classifier, WorkerPool& pool) {
    HelperRequest request;
    try {
        request = decodeRequest(line);
    } catch (const DecodingError& error) {
        // The decoder's parse already found what extractId would: spare a second
        // pass over a line that may be megabytes long.
        writer.send(failure(error.requestId().value_or(-1), std::string(kMalformedCode), error.what()));
        return;
    } catch (...) {
        writer.send(failure(extractId(line), std::string(kMalformedCode), describe(std::current_exception())));
        return;
    }
    if (request.type == "classify") {
        try {
            pool.submit([request, &writer, &classifier] {
                // A host that has gone cannot read the answer: skip the work.
                if (writer.outputClosed()) return;
                writer.send(handleSafely(request, classifier));
            });
        } catch (...) {
            writer.send(errorResponse(request.id, std::current_exception()));
        }
        return;
    }
    writer.send(handleSafely(request, classifier));
}

}  // namespace

int main(int argc, char** argv, const HostGoneHandler& hostGone) {
    // A host that has gone away makes writes fail with EPIPE instead of killing us.
    std::signal(SIGPIPE, SIG_IGN);
    JsonLineWriter writer;
    const RuntimeSettings& settings = RuntimeSettings::current();
    // The process's allocator is tuned for its classifications, and the model runtime
    // set up, before workers start.
    settings.applyToProcess();
    const ClassifierOptions options = ClassifierOptions::fromSettings(settings);
    startModelRuntime(options.runtime);
    CoreMLClassifier classifier(options);
    logError(settings.text());
    if (argc > 1) {
        try {
            classifier.configure(argv[1]);
        } catch (...) {
            logError(describe(std::current_exception()));
        }
    }
    serve(STDIN_FILENO, writer, classifier, hostGone);
    return 0;
}

void serve(int inputFd, JsonLineWriter& writer, CoreMLClassifier& classifier, const HostGoneHandler& hostGone) {
    WorkerPool pool;
    LineReader reader(inputFd);
    while (true) {
        std::optional<std::string> line;
        try {
            line = reader.next();
        } catch (const std::exception& error) {
            // Only running out of memory for an enormous line gets here.
            logError(std::string("cannot read request line: ") + error.what());
            break;
        }
        if (!line) break;
        serveLine(*line, writer, classifier, pool);
    }
    // Wait for every classification; once the host has gone away entirely no answer
    // can be delivered, and whoever owns the process may end it instead.
    while (!pool.waitFor(std::chrono::milliseconds(100))) {
        if (hostGone && writer.outputClosed()) hostGone();
    }
}

HelperResponse handle(const HelperRequest& request, CoreMLClassifier& classifier) {
    if (request.type == "configure") {
        if (!request.modelPath) {
            throw HelperError::invalidRequest(std::string(kConfigureNeedsModelText));
        }
        classifier.configure(*request.modelPath);
        HelperResponse response;
        response.id = request.id;
        response.ok = true;
        response.warnings.emplace();
        return response;
    }
    if (request.type == "classify") {
        // An empty path names no file (as a relative path it would be the current
        // directory), so it is answered like a missing one.
        if (!request.filePath || request.filePath->empty()) {
            throw HelperError::invalidRequest(std::string(kClassifyNeedsFileText));
        }
        // A file name ends at its first NUL: the rest would silently name another file.
        if (request.filePath->find('\0') != std::string::npos) {
            throw HelperError::invalidRequest(std::string(kNulInFilePathText));
        }
        const auto start = WallClock::now();
        ClassificationResult result = classifier.classify(*request.filePath);
        const double durationMs = elapsedMs(start);
        HelperResponse response;
        response.id = request.id;
        response.ok = true;
        response.label = std::move(result.label);
        response.confidence = result.confidence;
        response.topProbs = std::move(result.topProbs);
        response.durationMs = durationMs;
        response.warnings = std::move(result.warnings);
        return response;
    }
    throw HelperError::invalidRequest(std::string(kUnsupportedTypeText) + request.type);
}

HelperResponse handleSafely(const HelperRequest& request, CoreMLClassifier& classifier) noexcept {
    try {
        return handle(request, classifier);
    } catch (...) {
        return errorResponse(request.id, std::current_exception());
    }
}

HelperResponse errorResponse(int64_t id, std::exception_ptr error) noexcept {
    ErrorReport report = reportError(std::move(error));
    return failure(id, std::move(report.code), std::move(report.message));
}

int64_t extractId(std::string_view line) noexcept {
    try {
        return extractRequestId(line).value_or(-1);
    } catch (...) {
        return -1;
    }
}

}  // namespace coreml::TansywickCoreMLHelper
