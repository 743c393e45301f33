// A one-line progress display on a terminal, redrawn in place with a carriage return:
// the files being worked on now (with their chunk counts), done/total, elapsed time
// and an estimate of the time left, weighted by audio duration where known.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace instrument_classify {

struct FileProgress {
    enum class Stage { waiting, reading, predicting, done };
    std::string name;
    Stage stage = Stage::waiting;
    double audioSeconds = -1;  // decoded length; negative while unknown
    size_t chunksDone = 0;
    size_t chunkCount = 0;
    double readShare = -1;  // share of the file decoded while reading; negative while unknown
};

// The share of the work done, 0..1: each file weighs its audio duration (a file not
// yet decoded weighs the mean of the known durations, or 1 when none is known); a
// file being predicted counts its done chunks; a finished file counts whole.
double workDone(const std::vector<FileProgress>& files);

// What the line shows besides the files: the share of the work done (0..1) and the
// estimated seconds left (negative: none shown).
struct ProgressShown {
    double fraction = 0;
    double secondsLeft = -1;
};

// The next ProgressShown after `previous`, `elapsedSeconds` into the run with
// `fraction` of the work done: the share never goes down (a long file's duration,
// learnt late, must not pull the bar back) and the time left never goes up. The time
// left appears once some work is done and a second has passed.
ProgressShown nextProgressShown(const ProgressShown& previous, double fraction, double elapsedSeconds);

// Whether the progress line is drawn: as --progress/--no-progress force it; otherwise
// only when stderr is a terminal and stdout is no pipe or socket (rows that reach the
// same terminal through a pipe would be cut by the line being redrawn).
bool progressWanted(std::optional<bool> forced, bool stderrIsTerminal, bool stdoutIsPipe);

// "[####----]  3/10  0:42  ETA 1:05  a.wav 12/180, b.wav reading": the bar, files
// done/total, elapsed time, the time left (as `shown` gives them), then the files
// being worked on (names shortened in the middle, "+N more" for those that do not fit).
// At most `columns` - 1 terminal columns, so it never wraps; below 20 columns only the
// count.
std::string renderProgressLine(const std::vector<FileProgress>& files, double elapsedSeconds, size_t columns,
                               const ProgressShown& shown);

// Redraws at most this often; events in between are drawn with the next redraw.
inline constexpr int minRedrawIntervalMs = 100;

class ProgressBar {
public:
    // Draws on file descriptor `fd` (not owned) when `enabled`; otherwise nothing is
    // ever written. The terminal width is read once, here (80 when unknown). When
    // enabled and redrawIntervalMs > 0, a thread redraws that often so the clock moves,
    // and draws what events left waiting; the line is drawn at most once per
    // minRedrawMs (0: on every event, for a bar without that thread).
    ProgressBar(int fd, std::vector<std::string> names, bool enabled, int redrawIntervalMs = 500,
                int minRedrawMs = minRedrawIntervalMs);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Events of file `index`, from any thread; each redraws the line.
    void started(size_t index);
    void reading(size_t index, double decodedSeconds, double expectedSeconds);
    void audioRead(size_t index, double audioSeconds, size_t chunkCount);
    void chunkDone(size_t index, size_t chunksDone);
    void finished(size_t index);

    // Runs `write` with the line erased and draws it again after, so what `write`
    // prints lands above the bar. From any thread; `write` must not call back.
    void printAbove(const std::function<void()>& write);

    // Erases the line and ends the redraw thread; nothing is drawn afterwards.
    void stop();

private:
    // Draws the line unless it was drawn less than minRedraw_ ago (then it waits for
    // the redraw thread).
    void redrawLocked();
    void drawLocked();
    void writeLocked(const std::string& text);

    int fd_;
    bool enabled_;
    size_t columns_ = 80;
    std::chrono::milliseconds minRedraw_;
    std::mutex mutex_;
    std::condition_variable stopRequested_;
    bool stopped_ = false;                            // guarded by mutex_
    bool shown_ = false;                              // guarded by mutex_
    bool pending_ = false;                            // guarded by mutex_: an event not drawn yet
    std::vector<FileProgress> files_;                 // guarded by mutex_
    ProgressShown progressShown_;                     // guarded by mutex_
    std::chrono::steady_clock::time_point lastDraw_;  // guarded by mutex_
    std::chrono::steady_clock::time_point start_;
    std::thread redrawThread_;
};

}  // namespace instrument_classify
