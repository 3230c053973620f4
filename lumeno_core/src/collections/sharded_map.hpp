// A concurrent map from owned text keys to values: shards chosen by a keyed
// hash, each a KeyedTable behind its own reader/writer lock.
#pragma once

#include <bit>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "collections/hash_keys.hpp"
#include "collections/keyed_table.hpp"
#include "collections/siphash.hpp"

namespace lumeno::collections {

// The shard count a map takes when none is given: a power of two, at least
// four per hardware thread, so concurrent readers rarely meet on one lock.
[[nodiscard]] std::size_t default_shard_count() noexcept;

template <class V>
class ShardedMap {
public:
    ShardedMap() : ShardedMap(default_shard_count()) {}

    // `shard_count` must be a power of two greater than one.
    explicit ShardedMap(std::size_t shard_count)
        : key_(fresh_sip_key()),
          shift_(64 - static_cast<unsigned>(std::countr_zero(shard_count))),
          shard_count_(shard_count),
          shards_(std::make_unique<Shard[]>(shard_count)) {}

    // Holds the write lock of the key's shard for the whole insert.
    std::optional<V> insert(std::string_view key, V&& value) {
        const std::uint64_t hash = hash_of(key);
        Shard& shard = shard_for(hash);
        std::unique_lock lock(shard.lock);
        return shard.table.insert(hash, key, std::move(value));
    }

    // Calls `read(const V*)` (null on a miss) under the read lock of the
    // key's shard and returns what it returns.  The key is hashed once: the
    // high bits pick the shard, the low bits the slot within it.
    template <class Read>
    decltype(auto) read(std::string_view key, Read&& read_value) const {
        const std::uint64_t hash = hash_of(key);
        const Shard& shard = shard_for(hash);
        std::shared_lock lock(shard.lock);
        return read_value(shard.table.find(hash, key));
    }

    // The sum of the shard sizes, each read under its own lock in turn.
    [[nodiscard]] std::size_t size() const {
        std::size_t total = 0;
        for (std::size_t i = 0; i < shard_count_; ++i) {
            std::shared_lock lock(shards_[i].lock);
            total += shards_[i].table.size();
        }
        return total;
    }

    // Copies of every key, shard by shard in index order, each shard's keys
    // copied under its read lock.  The order is the map's own: sort it.
    [[nodiscard]] std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < shard_count_; ++i) {
            std::shared_lock lock(shards_[i].lock);
            shards_[i].table.for_each_key([&](std::string_view key) { out.emplace_back(key); });
        }
        return out;
    }

    [[nodiscard]] std::size_t shard_count() const noexcept { return shard_count_; }
    [[nodiscard]] SipKey hash_key() const noexcept { return key_; }

private:
    // Padded to a cache line so readers of neighbouring shards do not
    // contend on the same line when they bump the lock's reader count.
    struct alignas(64) Shard {
        mutable std::shared_mutex lock;
        KeyedTable<V> table;
    };

    [[nodiscard]] std::uint64_t hash_of(std::string_view key) const noexcept {
        return siphash13(key_, key);
    }
    [[nodiscard]] Shard& shard_for(std::uint64_t hash) const noexcept {
        return shards_[hash >> shift_];
    }

    SipKey key_;
    unsigned shift_;
    std::size_t shard_count_;
    std::unique_ptr<Shard[]> shards_;
};

}  // namespace lumeno::collections
