#include "support/TestModels.h"

#include <stdexcept>

namespace coreml::test {

std::string makeTempDir(const std::string&) { throw std::logic_error("not implemented"); }
std::string writeModelDir(const std::string&, const std::vector<std::string>&, bool) {
    throw std::logic_error("not implemented");
}

}  // namespace coreml::test
