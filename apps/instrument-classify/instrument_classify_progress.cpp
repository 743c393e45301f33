/*
 * Keeps per-file state, turns it into one line of text and redraws that line in place on a
 * terminal. Events change a file's entry under the mutex and ask for a redraw, which is either
 * drawn at once or left pending for the redraw thread. A draw weighs the files into one fraction,
 * passes it through the previous ProgressShown so the display stays monotonic, and writes the
 * rendered line. Functions ending in Locked expect the caller to hold the mutex. Once stopped,
 * events still update the entries but draw nothing.
 */
#include "instrument_classify_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "base/WriteAll.h"
#include "instrument_classify_format.h"
#include "instrument_classify_width.h"

namespace instrument_classify {
namespace {

constexpr size_t barWidth = 24;
constexpr size_t minColumnsForBar = 20;
constexpr size_t maxNameColumns = 32;

std::string activity(const FileProgress& file) {
    const std::string name = shortenMiddle(printable(file.name), maxNameColumns);
    if (file.stage == FileProgress::Stage::reading) {
        if (file.readShare < 0) return name + " reading";
        return name + " reading " + std::to_string(static_cast<int>(file.readShare * 100)) + "%";
    }
    return name + " " + std::to_string(file.chunksDone) + "/" + std::to_string(file.chunkCount);
}

}  // namespace

// Two passes, because the weight of an undecoded file is the mean of the known durations. With a
// finished 30 s file, a 90 s file at 3 of 9 chunks and one unknown file, the weights are 30, 90
// and 60, so the result is (30 + 30) / 180, a third.
double workDone(const std::vector<FileProgress>& files) {
    double knownTotal = 0;
    size_t knownCount = 0;
    for (const FileProgress& file : files) {
        if (file.audioSeconds >= 0) {
            knownTotal += file.audioSeconds;
            ++knownCount;
        }
    }
    const double unknownWeight = knownCount > 0 ? knownTotal / static_cast<double>(knownCount) : 1.0;
    double total = 0, done = 0;
    for (const FileProgress& file : files) {
        // A file of no duration still takes time: weigh it as a tenth of a second at least.
        const double weight = file.audioSeconds >= 0 ? std::max(file.audioSeconds, 0.1) : std::max(unknownWeight, 0.1);
        total += weight;
        if (file.stage == FileProgress::Stage::done) {
            // A file being read adds nothing here, and one with no chunks adds nothing until it is
            // done, which also avoids dividing by zero.
            done += weight;
        } else if (file.stage == FileProgress::Stage::predicting && file.chunkCount > 0) {
            done += weight * static_cast<double>(file.chunksDone) / static_cast<double>(file.chunkCount);
        }
    }
    // An empty list counts as complete.
    return total > 0 ? std::clamp(done / total, 0.0, 1.0) : 1.0;
}

ProgressShown nextProgressShown(const ProgressShown& previous, double fraction, double elapsedSeconds) {
    ProgressShown shown;
    shown.fraction = std::max(previous.fraction, fraction);
    if (shown.fraction > 0 && shown.fraction < 1 && elapsedSeconds >= 1) {
        // Assumes the rest runs at the average speed so far: a quarter done after 30 s gives 30 *
        // 0.75 / 0.25 = 90 s left.
        shown.secondsLeft = elapsedSeconds * (1 - shown.fraction) / shown.fraction;
        if (previous.secondsLeft >= 0) shown.secondsLeft = std::min(shown.secondsLeft, previous.secondsLeft);
    }
    return shown;
}

bool progressWanted(std::optional<bool> forced, bool stderrIsTerminal, bool stdoutIsPipe) {
    if (forced) return *forced;
    return stderrIsTerminal && !stdoutIsPipe;
}

std::string renderProgressLine(const std::vector<FileProgress>& files, double elapsedSeconds, size_t columns,
                               const ProgressShown& shown) {
    const size_t doneCount = static_cast<size_t>(std::count_if(
        files.begin(), files.end(), [](const FileProgress& f) { return f.stage == FileProgress::Stage::done; }));
    const std::string count = std::to_string(doneCount) + "/" + std::to_string(files.size());
    if (columns < minColumnsForBar) return count;

    // Rounds down, so 0.99 fills 23 of the 24 cells and the bar is full only at 1.
    const auto filled = std::min(barWidth, static_cast<size_t>(shown.fraction * static_cast<double>(barWidth)));
    // Appended piece by piece: GCC 12 at -O3 misreads "[" + std::string(...) as an
    // overlapping copy (-Werror=restrict).
    std::string line = "[";
    line.append(filled, '#').append(barWidth - filled, '-').append("]  ").append(count).append("  ");
    line += formatClock(elapsedSeconds);
    if (shown.secondsLeft >= 0) line += "  ETA " + formatClock(shown.secondsLeft);

    // The early return above guarantees at least 20 columns, so this cannot wrap below zero. The
    // line is plain ASCII up to here, so bytes equal columns.
    const size_t limit = columns - 1;
    if (line.size() >= limit) return line.substr(0, limit);
    std::vector<std::string> active;
    for (const FileProgress& file : files) {
        if (file.stage == FileProgress::Stage::reading || file.stage == FileProgress::Stage::predicting) {
            active.push_back(activity(file));
        }
    }
    size_t used = displayWidth(line);
    for (size_t i = 0; i < active.size(); ++i) {
        const std::string separator = i == 0 ? "  " : ", ";
        const std::string more = "  +" + std::to_string(active.size() - i) + " more";
        const bool last = i + 1 == active.size();
        // Every name but the last also reserves room for a "+N more" note. N only shrinks as names
        // are added, so once one name is placed, the note fits if the next does not.
        const size_t needed = separator.size() + displayWidth(active[i]) + (last ? 0 : more.size() + 3);
        if (used + needed > limit) {
            if (used + more.size() <= limit) line += more;
            break;
        }
        line += separator + active[i];
        used += separator.size() + displayWidth(active[i]);
    }
    return line;
}

ProgressBar::ProgressBar(int fd, std::vector<std::string> names, bool enabled, int redrawIntervalMs, int minRedrawMs)
    : fd_(fd), enabled_(enabled), minRedraw_(std::max(0, minRedrawMs)), start_(std::chrono::steady_clock::now()) {
    winsize size{};
    if (enabled_ && ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) columns_ = size.ws_col;
    files_.resize(names.size());
    for (size_t i = 0; i < names.size(); ++i) files_[i].name = std::move(names[i]);
    if (!enabled_) return;
    {
        const std::lock_guard lock(mutex_);
        drawLocked();
    }
    if (redrawIntervalMs > 0) {
        redrawThread_ = std::thread([this, redrawIntervalMs] {
            const auto clockInterval = std::chrono::milliseconds(redrawIntervalMs);
            // With the defaults the thread wakes every 100 ms to draw pending events, while the
            // clock alone forces a draw every 500 ms. The 1 ms floor keeps a zero minRedraw_ from
            // turning this into a busy loop.
            const auto tick = std::min(clockInterval, std::max(minRedraw_, std::chrono::milliseconds(1)));
            std::unique_lock lock(mutex_);
            while (!stopped_) {
                stopRequested_.wait_for(lock, tick);
                if (stopped_) break;
                if (pending_ || std::chrono::steady_clock::now() - lastDraw_ >= clockInterval) drawLocked();
            }
        });
    }
}

ProgressBar::~ProgressBar() { stop(); }

void ProgressBar::started(size_t index) {
    const std::lock_guard lock(mutex_);
    if (index < files_.size()) files_[index].stage = FileProgress::Stage::reading;
    redrawLocked();
}

void ProgressBar::reading(size_t index, double decodedSeconds, double expectedSeconds) {
    const std::lock_guard lock(mutex_);
    // Written as a negation so that a NaN length is turned away along with zero and negative ones.
    if (index >= files_.size() || !(expectedSeconds > 0)) return;
    // Capped at 99%, since an expected length may fall short of the decoded one and reading ends
    // only with audioRead.
    const double share = std::clamp(decodedSeconds / expectedSeconds, 0.0, 0.99);
    // Redrawn only when the shown percentage moves: decoding reports often.
    if (static_cast<int>(share * 100) == static_cast<int>(files_[index].readShare * 100)) return;
    files_[index].readShare = share;
    redrawLocked();
}

void ProgressBar::audioRead(size_t index, double audioSeconds, size_t chunkCount) {
    // Stage, duration and chunk count change under one lock, so no redraw sees a mix of old and
    // new values.
    const std::lock_guard lock(mutex_);
    if (index < files_.size()) {
        files_[index].stage = FileProgress::Stage::predicting;
        files_[index].audioSeconds = audioSeconds;
        files_[index].chunkCount = chunkCount;
    }
    redrawLocked();
}

void ProgressBar::chunkDone(size_t index, size_t chunksDone) {
    const std::lock_guard lock(mutex_);
    if (index < files_.size()) files_[index].chunksDone = chunksDone;
    redrawLocked();
}

void ProgressBar::finished(size_t index) {
    const std::lock_guard lock(mutex_);
    if (index < files_.size()) files_[index].stage = FileProgress::Stage::done;
    redrawLocked();
}

void ProgressBar::printAbove(const std::function<void()>& write) {
    // Held while `write` runs, so no redraw can land in the middle of its output; a call back into
    // the bar would deadlock. `write` runs even when the bar is disabled or stopped.
    const std::lock_guard lock(mutex_);
    if (shown_) {
        writeLocked("\r\033[K");
        shown_ = false;
    }
    write();
    redrawLocked();
}

void ProgressBar::stop() {
    {
        const std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        if (shown_) writeLocked("\r\033[K");
        shown_ = false;
    }
    // Notified and joined after the lock is released: the thread must take the mutex again to
    // leave its wait, so joining under the lock would hang.
    stopRequested_.notify_all();
    if (redrawThread_.joinable()) redrawThread_.join();
}

void ProgressBar::redrawLocked() {
    if (!enabled_ || stopped_) return;
    // Too soon after the last draw, the event is only marked; without a redraw thread it stays
    // undrawn until a later event.
    if (std::chrono::steady_clock::now() - lastDraw_ < minRedraw_) {
        pending_ = true;
        return;
    }
    drawLocked();
}

void ProgressBar::drawLocked() {
    if (!enabled_ || stopped_) return;
    const auto now = std::chrono::steady_clock::now();
    const double elapsedSeconds = std::chrono::duration<double>(now - start_).count();
    // The result is stored back as the floor for the share and the ceiling for the time left at
    // the next draw.
    progressShown_ = nextProgressShown(progressShown_, workDone(files_), elapsedSeconds);
    writeLocked("\r\033[K" + renderProgressLine(files_, elapsedSeconds, columns_, progressShown_));
    shown_ = true;
    pending_ = false;
    lastDraw_ = now;
}

void ProgressBar::writeLocked(const std::string& text) {
    if (!enabled_) return;
    // One write per redraw keeps the line from flickering; a failing terminal is ignored.
    (void)coreml::writeAll(fd_, text);
}

}  // namespace instrument_classify
