#include "runtime/TorchMessages.h"

#include <c10/util/Exception.h>

namespace coreml {

// One line of a libtorch message: the first, which names the failure; the rest
// is a C++ trace that means nothing to the host. A TorchScript interpreter error
// starts with a fixed header and a script trace and names the failure last.
std::string firstLine(const std::string& text) {
    std::string line;
    if (text.rfind("The following operation failed in the TorchScript interpreter", 0) == 0) {
        const size_t last = text.find_last_not_of("\r\n ");
        if (last != std::string::npos) {
            const size_t newline = text.rfind('\n', last);
            const size_t begin = newline == std::string::npos ? 0 : newline + 1;
            line = text.substr(begin, last - begin + 1);
        }
    } else {
        line = text.substr(0, text.find('\n'));
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line.empty() ? std::string("unknown error") : line;
}

std::string shortMessage(const std::exception& error) {
    if (auto* torchError = dynamic_cast<const c10::Error*>(&error)) {
        return firstLine(torchError->what_without_backtrace());
    }
    return firstLine(error.what());
}

}  // namespace coreml
