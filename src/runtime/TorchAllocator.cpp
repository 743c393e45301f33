// Each block carries a 64-byte header with its size, so the deleter needs no
// lookup and raw_deallocate works for every block this allocator handed out.
#include "runtime/TorchAllocator.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include <c10/core/Allocator.h>
#include <c10/core/CPUAllocator.h>

namespace coreml::TorchAllocator {
namespace {

// Serves libtorch's CPU allocations from lists of freed blocks and falls back to the system when
// no block fits. A request goes through acquireBlock, which rounds the size, looks in the list for
// exactly that size and otherwise allocates. The tensor's deleter, releaseBlock, reads the size
// back from the header and either lists the block again or frees it. Both share one process-wide
// cache under a single mutex; blocks below kMinCachedBytes bypass it and take no lock.
constexpr std::size_t kAlignment = 64;  // libtorch's CPU alignment
// A whole alignment unit, so the data after the header stays 64-byte aligned.
constexpr std::size_t kHeaderBytes = kAlignment;
constexpr std::size_t kPageBytes = 4096;

struct BlockCache {
    std::mutex mutex;
    std::unordered_map<std::size_t, std::vector<void*>> freeBlocks;  // by rounded size
    std::size_t cachedBytes = 0;
    std::size_t limitBytes = 0;
};

// Made by installOnce's call, with its limit, before the allocator hands out a block.
BlockCache& cache(std::size_t limitBytes = 0) {
    // Never destroyed: tensors may be freed by static destructors at exit.
    static BlockCache* const instance = [limitBytes] {
        auto* blocks = new BlockCache;
        blocks->limitBytes = limitBytes;
        return blocks;
    }();
    return *instance;
}

// Whole pages let nearly equal requests share a list: 70000 bytes becomes 18 pages, 73728. The
// threshold is itself 16 pages, so rounding never moves a size across it, and acquire and release
// agree on which blocks are cached.
std::size_t roundedSize(std::size_t bytes) {
    if (bytes < kMinCachedBytes) return bytes;
    return (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
}

void* blockOf(void* data) { return static_cast<char*>(data) - kHeaderBytes; }

void releaseBlock(void* data) {
    if (data == nullptr) return;
    void* block = blockOf(data);
    const std::size_t size = *static_cast<std::size_t*>(block);
    if (size < kMinCachedBytes) {
        std::free(block);
        return;
    }
    BlockCache& blocks = cache();
    // Collected under the lock but freed after it, so slow system calls do not hold up other
    // threads.
    std::vector<void*> evicted;
    {
        std::lock_guard lock(blocks.mutex);
        // A block that could never fit is freed alone, leaving the cached ones in place.
        if (size > blocks.limitBytes) {
            evicted.push_back(block);
        } else {
            if (blocks.cachedBytes + size > blocks.limitBytes) {
                for (auto& [bytes, list] : blocks.freeBlocks) {
                    evicted.insert(evicted.end(), list.begin(), list.end());
                }
                blocks.freeBlocks.clear();
                blocks.cachedBytes = 0;
            }
            blocks.freeBlocks[size].push_back(block);
            blocks.cachedBytes += size;
        }
    }
    for (void* stale : evicted) std::free(stale);
}

void* acquireBlock(std::size_t bytes) {
    const std::size_t size = roundedSize(bytes);
    if (size >= kMinCachedBytes) {
        BlockCache& blocks = cache();
        std::lock_guard lock(blocks.mutex);
        auto found = blocks.freeBlocks.find(size);
        if (found != blocks.freeBlocks.end() && !found->second.empty()) {
            void* block = found->second.back();
            found->second.pop_back();
            blocks.cachedBytes -= size;
            // The header still holds the rounded size from the block's first allocation.
            return static_cast<char*>(block) + kHeaderBytes;
        }
    }
    void* block = nullptr;
    if (posix_memalign(&block, kAlignment, size + kHeaderBytes) != 0) throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = size;
    return static_cast<char*>(block) + kHeaderBytes;
}

class CachingCpuAllocator final : public c10::Allocator {
public:
    c10::DataPtr allocate(std::size_t bytes) const override {
        if (bytes == 0) return {nullptr, nullptr, &releaseBlock, c10::Device(c10::DeviceType::CPU)};
        void* data = acquireBlock(bytes);
        // Data and context must be the same pointer for libtorch's raw_allocate to accept this
        // allocator.
        return {data, data, &releaseBlock, c10::Device(c10::DeviceType::CPU)};
    }
    c10::DeleterFnPtr raw_deleter() const override { return &releaseBlock; }
};

}  // namespace

void installOnce(std::size_t maxCachedBytes) {
    static std::once_flag once;
    std::call_once(once, [maxCachedBytes] {
        cache(maxCachedBytes);
        // Never destroyed: blocks it handed out may be freed until the process ends.
        static CachingCpuAllocator* const allocator = new CachingCpuAllocator;
        c10::SetCPUAllocator(allocator, /*priority=*/1);
    });
}

}  // namespace coreml::TorchAllocator
