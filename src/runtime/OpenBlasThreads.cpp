/*
 * Looks up OpenBLAS's thread setter by name among the already loaded libraries, once.
 */
#include "runtime/OpenBlasThreads.h"

#include <dlfcn.h>

namespace coreml {

SetBlasThreads openBlasThreadSetter() {
    static const auto setter = reinterpret_cast<SetBlasThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    return setter;
}

}  // namespace coreml
