// Runs an executable as a child process with pipes on its standard streams: the
// whole input is written to its stdin (then closed) while stdout and stderr are
// collected, so inputs and outputs of any size cannot deadlock on a full pipe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace coreml::testing {

struct ProcessResult {
    std::string standardOutput;
    std::string standardError;
    int exitStatus = -1;       // -1 when the child did not exit normally
    int termSignal = 0;        // the signal that ended it, 0 when it exited
    long peakResidentKiB = 0;  // the child's peak resident set
};

// Blocks until the child has exited. With readOutput false the read end of its
// stdout is closed at once, as by a host that has gone away. Throws
// std::runtime_error when the child cannot be started.
ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                         std::string_view input, bool readOutput = true);

// The arguments that run `program` as the unprivileged user nobody (setpriv before the
// program's own), or nullopt when this process cannot, or nobody cannot start it
// (`program --version` fails: a build tree, or a sanitizer's suppressions file, that
// only its owner may read): permission tests skip then (a root process reads every
// file whatever its mode).
std::optional<std::vector<std::string>> unprivilegedPrefix(const std::string& program);

// The text split at LF; a last piece without LF is kept as a line too.
std::vector<std::string> splitLines(std::string_view text);

}  // namespace coreml::testing
