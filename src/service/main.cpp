// Process entry of the helper: see service/Service.h; --help, -h and --version
// (service/HelperOptions.h) answer on stdout and exit without serving.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/ModelRuntime.h"
#include "service/HelperOptions.h"
#include "service/Service.h"

int main(int argc, char** argv) {
    namespace helper = coreml::TansywickCoreMLHelper;
    const helper::StartOption option = helper::startOption(argc, argv);
    if (option != helper::StartOption::serve) {
        const std::string text = option == helper::StartOption::help ? helper::usageText() : helper::versionText();
        std::fwrite(text.data(), 1, text.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // A host that has gone away cannot read an answer: running classifications are not
    // worth finishing, so the process ends at once.
    const int status = helper::main(argc, argv, [] { std::_Exit(0); });
    coreml::stopModelRuntime();
    return status;
}
