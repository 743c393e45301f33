// OpenBLAS's own thread setting, looked up once in the process.
#pragma once

namespace coreml {

// OpenBLAS (behind libtorch's matrix products) keeps a thread pool of its own that
// libtorch's thread setting does not reach; its busy-waiting threads would compete
// with decoding for the cores. Absent when libtorch uses another BLAS.
using SetBlasThreads = void (*)(int);

// openblas_set_num_threads where OpenBLAS is loaded, else null.
SetBlasThreads openBlasThreadSetter();

}  // namespace coreml
