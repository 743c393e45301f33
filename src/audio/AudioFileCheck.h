// audioFileIsThere: whether a path names a file the audio reader can read, told
// without blocking and without reading it. Stateless; safe on any thread.
#pragma once

#include <string>

namespace coreml::AudioReader {

// Whether a file the reader can read is at `path`: false when nothing is there (or a
// folder on the way is missing, or a name is too long to exist). Throws std::runtime_error "cannot read audio file:
// Permission denied" when something is there that cannot be read or reached (and
// "cannot read audio file: REASON" for other failures of the test), and "not a
// regular file (a FIFO)" (a character device, a block device, a socket) for a
// special file, which could feed the decoder without end. A folder counts as there
// (opening it says "Is a directory"). Never blocks on a FIFO.
bool audioFileIsThere(const std::string& path);

}  // namespace coreml::AudioReader
