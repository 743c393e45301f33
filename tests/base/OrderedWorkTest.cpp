// Results worked on several at a time and handed back in index order.
#include <algorithm>
#include <cstddef>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/OrderedWork.h"

namespace coreml {
namespace {

// Item 0 cannot finish before item 1 has: item 1 is reported done first, yet
// delivered after item 0, and every item is delivered once, on the calling thread.
TEST(RunInOrder, DeliversInIndexOrderWhateverOrderItemsFinishIn) {
    std::promise<void> secondDone;
    std::shared_future<void> secondFinished = secondDone.get_future().share();
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<size_t> delivered, finishedOrder, doneCounts;
    OrderedWork<std::string> work;
    work.work = [&](size_t index) {
        if (index == 0) secondFinished.wait();
        return "item " + std::to_string(index);
    };
    work.deliver = [&](size_t index, std::string&& result) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        EXPECT_EQ(result, "item " + std::to_string(index));
        delivered.push_back(index);
    };
    work.progress = [&](size_t done, size_t index) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        finishedOrder.push_back(index);
        doneCounts.push_back(done);
        if (index == 1) secondDone.set_value();
    };
    runInOrder(5, 2, work);
    EXPECT_EQ(delivered, (std::vector<size_t>{0, 1, 2, 3, 4}));
    ASSERT_EQ(finishedOrder.size(), 5u);
    EXPECT_EQ(std::set<size_t>(finishedOrder.begin(), finishedOrder.end()), (std::set<size_t>{0, 1, 2, 3, 4}));
    EXPECT_LT(std::find(finishedOrder.begin(), finishedOrder.end(), 1u) - finishedOrder.begin(),
              std::find(finishedOrder.begin(), finishedOrder.end(), 0u) - finishedOrder.begin());
    EXPECT_EQ(doneCounts, (std::vector<size_t>{1, 2, 3, 4, 5}));
}

// jobs below 1 still works every item (on one thread); no items, no calls.
TEST(RunInOrder, FewJobsAndNoItems) {
    for (const int jobs : {0, -3, 1}) {
        SCOPED_TRACE(jobs);
        std::set<std::thread::id> workers;
        std::vector<size_t> delivered;
        OrderedWork<size_t> work;
        work.work = [&](size_t index) {
            workers.insert(std::this_thread::get_id());  // one worker: no race
            return index * index;
        };
        work.deliver = [&](size_t index, size_t&& result) {
            EXPECT_EQ(result, index * index);
            delivered.push_back(index);
        };
        runInOrder(3, jobs, work);
        EXPECT_EQ(delivered, (std::vector<size_t>{0, 1, 2}));
        EXPECT_EQ(workers.size(), 1u);
    }
    OrderedWork<int> none;
    none.work = [](size_t) -> int {
        ADD_FAILURE() << "no item to work";
        return 0;
    };
    none.deliver = [](size_t, int&&) { ADD_FAILURE() << "no item to deliver"; };
    runInOrder(0, 4, none);
}

}  // namespace
}  // namespace coreml
