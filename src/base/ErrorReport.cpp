/*
 * Rethrows a captured exception to recover its type; HelperError derives from std::exception, so
 * its handler must come first to keep its code.
 */
#include "base/ErrorReport.h"

#include "base/HelperError.h"

namespace coreml {

ErrorReport reportError(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const HelperError& caught) {
        return {caught.code(), caught.errorDescription()};
    } catch (const std::exception& caught) {
        return {"helper-error", caught.what()};
    } catch (...) {
        return {"helper-error", "unknown error"};
    }
}

}  // namespace coreml
