// The default shard count of ShardedMap, worked out once per process.
#include "collections/sharded_map.hpp"

#include <algorithm>
#include <thread>

namespace lumeno::collections {

std::size_t default_shard_count() noexcept {
    // hardware_concurrency() asks the kernel each time: ask once.
    static const std::size_t count = [] {
        const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
        return std::bit_ceil(std::max<std::size_t>(2, threads * 4));
    }();
    return count;
}

}  // namespace lumeno::collections
