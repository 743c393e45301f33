// The response writer.
#include <cmath>
#include <csignal>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "service/JsonLineWriter.h"
#include "support/EngineStderr.h"
#include "support/ServiceProcess.h"

namespace coreml {
namespace {

using nlohmann::json;

// Reads a pipe to its end on a thread of its own while the test writes into it.
class PipeDrain {
public:
    // The thread starts in the body, not the initializer list, because its lambda appends to
    // text_, which is declared last and so built last.
    PipeDrain() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        readFd_ = fds[0];
        writeFd = fds[1];
        reader_ = std::thread([this] {
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(readFd_, buffer, sizeof buffer)) > 0) text_.append(buffer, static_cast<size_t>(n));
        });
    }
    // Covers a scope left without finish(), for example by an exception: destroying a std::thread
    // that is still joinable would terminate the process.
    ~PipeDrain() {
        if (writeFd >= 0) finish();
    }
    // Closes the write end and returns everything that was written.
    std::string finish() {
        ::close(writeFd);
        // Tells the destructor that the pipe is closed and the thread joined, so neither happens
        // twice.
        writeFd = -1;
        // The reader's loop ends when read returns 0, which needs the write end closed first.
        // After the join nothing appends to text_ any more, so it is returned without a lock.
        reader_.join();
        ::close(readFd_);
        return text_;
    }
    int writeFd = -1;

private:
    int readFd_ = -1;
    std::thread reader_;
    std::string text_;
};

TEST(JsonLineWriter, ConcurrentSendsYieldWholeLines) {
    constexpr int kThreads = 16;
    constexpr int kPerThread = 50;
    PipeDrain drain;
    JsonLineWriter writer(drain.writeFd);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&writer, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Messages up to 5x the pipe's atomic size, so the kernel splits writes.
                const std::string message(static_cast<size_t>((i * 977 + t * 131) % 20'000), 'a' + t);
                // Ids run from 0 to 799 without repeats, and the id alone gives the fill letter.
                // For t = 1 and i = 21 the id is 71, 71 / 50 = 1 means 'b', and the length is
                // 20648 % 20000 = 648.
                writer.send(HelperResponse{.id = t * kPerThread + i, .ok = false, .error = "e", .message = message});
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const std::string text = drain.finish();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::set<int64_t> ids;
    for (const std::string& line : testing::splitLines(text)) {
        const json parsed = json::parse(line);  // throws on an interleaved line
        const int64_t id = parsed["id"].get<int64_t>();
        const std::string& message = parsed["message"].get_ref<const std::string&>();
        const char fill = static_cast<char>('a' + id / kPerThread);
        // An empty message, as id 0 has, passes too, since it holds no character to find.
        EXPECT_EQ(message.find_first_not_of(fill), std::string::npos);
        ids.insert(id);
    }
    // The set drops duplicates, so a lost response or a repeated id would leave fewer than 800.
    EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(JsonLineWriter, UnencodableResponseIsLoggedNotWritten) {
    PipeDrain drain;
    JsonLineWriter writer(drain.writeFd);
    testing::StderrCapture capture;
    // JSON has no form for NaN or infinity, so this response and the next cannot be encoded.
    writer.send(HelperResponse{.id = 1, .ok = true, .confidence = std::nan("")});
    writer.send(HelperResponse{.id = 2, .ok = true, .topProbs = std::vector<TopProbability>{{"a", INFINITY}}});
    // Shows that the writer still works after two failures, and that an empty list is written as
    // [] rather than left out.
    writer.send(HelperResponse{.id = 3, .ok = true, .warnings = std::vector<std::string>{}});
    const std::vector<std::string> logged = capture.stop();
    EXPECT_EQ(drain.finish(), "{\"id\":3,\"ok\":true,\"warnings\":[]}\n");
    ASSERT_EQ(logged.size(), 2u);
    for (const std::string& line : logged) {
        EXPECT_EQ(line.rfind("[coreml-helper] failed to encode response: ", 0), 0u) << line;
    }
}

TEST(JsonLineWriter, ClosedOutputIsNotFatal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    std::signal(SIGPIPE, SIG_IGN);  // as the service does at start-up
    JsonLineWriter writer(fds[1]);
    writer.send(HelperResponse{.id = 1, .ok = true});
    // By now the first send has already met the closed pipe; the test passes when both calls
    // return.
    writer.send(HelperResponse{.id = 2, .ok = true});
    ::close(fds[1]);
}

}  // namespace
}  // namespace coreml
