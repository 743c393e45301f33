/*
 * Starts a child with posix_spawn and serves its three standard streams from a single poll loop,
 * so no helper threads are needed. The parent first drops the pipe ends that belong to the child,
 * then feeds input and collects output until both output pipes are closed, and only then reaps the
 * child for its status and memory use. The check for an unprivileged user is built on the same
 * call, as a trial run whose exit status decides the answer. Running a child leaves SIGPIPE
 * ignored in the calling process.
 */
#include "support/ServiceProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace coreml::testing {

namespace {

// Owns both ends; -1 marks a closed one, so closing twice is harmless and the destructor also
// cleans up after a throw. Close-on-exec matters: the child keeps only the dup2 copies on 0, 1 and
// 2. If it inherited the write end of its own stdin, it would never see end of file.
struct Pipe {
    int readEnd = -1;
    int writeEnd = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        readEnd = fds[0];
        writeEnd = fds[1];
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (readEnd >= 0) ::close(readEnd);
        readEnd = -1;
    }
    void closeWrite() {
        if (writeEnd >= 0) ::close(writeEnd);
        writeEnd = -1;
    }
};

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                         std::string_view input, bool readOutput) {
    Pipe in, out, err;
    SpawnActions spawn;
    posix_spawn_file_actions_adddup2(&spawn.actions, in.readEnd, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, out.writeEnd, 1);
    posix_spawn_file_actions_adddup2(&spawn.actions, err.writeEnd, 2);

    std::vector<std::string> argvText{executable};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers stay valid because argvText no longer grows from here on.
    for (std::string& text : argvText) argv.push_back(text.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawnError = posix_spawn(&pid, executable.c_str(), &spawn.actions, nullptr, argv.data(), environ);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (spawnError != 0) {
        throw std::runtime_error("cannot start " + executable + ": " + std::strerror(spawnError));
    }
    // End of file on stdout and stderr arrives only once no writer is left, so the parent's own
    // copies of the write ends must go, or the loop below would never end.
    in.closeRead();
    out.closeWrite();
    err.closeWrite();
    if (!readOutput) out.closeRead();
    // Non-blocking, so that a large input never stalls the reading of the child's output.
    ::fcntl(in.writeEnd, F_SETFL, ::fcntl(in.writeEnd, F_GETFL) | O_NONBLOCK);
    // Our writes must fail with EPIPE, not kill the test, if the child stops reading.
    std::signal(SIGPIPE, SIG_IGN);

    ProcessResult result;
    size_t written = 0;
    // With nothing to write, the child should see end of file at once.
    if (input.empty()) in.closeWrite();
    char buffer[65536];
    // Only the output pipes keep the loop going; a child may finish without reading all its input.
    while (out.readEnd >= 0 || err.readEnd >= 0) {
        pollfd fds[3];
        nfds_t count = 0;
        // Skips closed ends, so a stream's index in fds varies between rounds; that is why the
        // entries are matched by descriptor below.
        auto watch = [&](int fd, short events) {
            if (fd >= 0) fds[count++] = {fd, events, 0};
        };
        watch(out.readEnd, POLLIN);
        watch(err.readEnd, POLLIN);
        watch(in.writeEnd, POLLOUT);
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            // A hang-up or error also sets revents, and the read or write that follows then
            // reports it.
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in.writeEnd) {
                const ssize_t n = ::write(in.writeEnd, input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<size_t>(n);
                // A partial write keeps the pipe open and the next round goes on from written. A
                // finished input or a real error such as EPIPE closes it.
                if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) in.closeWrite();
                continue;
            }
            Pipe& source = fds[i].fd == out.readEnd ? out : err;
            std::string& sink = fds[i].fd == out.readEnd ? result.standardOutput : result.standardError;
            const ssize_t n = ::read(source.readEnd, buffer, sizeof buffer);
            if (n > 0) {
                sink.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                source.closeRead();
            }
        }
    }
    // Does nothing if already closed. Otherwise the child has closed its outputs but may still be
    // reading, and needs the end of file before the wait below.
    in.closeWrite();
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child, where getrusage would combine all children waited
    // for.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.peakResidentKiB = usage.ru_maxrss;
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
    return result;
}

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t begin = 0;
    // An LF at the very end adds no empty line, but one in the middle does: "a\n\nb\n" gives "a",
    // "" and "b". Empty text gives no lines.
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

std::optional<std::vector<std::string>> unprivilegedPrefix(const std::string& program) {
    const std::vector<std::string> prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    // Switching to another user needs root, so other callers get nullopt without a trial run.
    if (::geteuid() != 0 || ::access(prefix[0].c_str(), X_OK) != 0) return std::nullopt;
    // Leaves out the first element, since runProcess puts the executable's path into argv itself.
    std::vector<std::string> probe(prefix.begin() + 1, prefix.end());
    probe.insert(probe.end(), {program, "--version"});
    if (runProcess(prefix[0], probe, "").exitStatus != 0) return std::nullopt;
    return prefix;
}

}  // namespace coreml::testing
