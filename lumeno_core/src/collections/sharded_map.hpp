// A concurrent map from owned text keys to values: shards chosen by a keyed
// hash, each a KeyedTable behind its own reader/writer lock.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>  // std::shared_lock
#include <string_view>
#include <utility>
#include <vector>

#include "collections/hash_seeds.hpp"
#include "collections/inline_text.hpp"
#include "collections/keyed_table.hpp"
#include "collections/reader_writer_lock.hpp"
#include "collections/wyhash.hpp"

namespace lumeno::collections {

// The shard count a map takes when none is given: two, on every machine.
// Callers reach a map while holding the interpreter lock, so no two of them
// meet on a shard however many cores there are, while every shard costs
// each build of a map its set-up and each listing a read lock of its own.
inline constexpr std::size_t kDefaultShardCount = 2;

// The shards' tables take their slots and nodes from `memory`, which the
// owner provides and which must outlive the map; every shard starts empty.
template <class V, class Memory, std::size_t ShardCount = kDefaultShardCount>
class ShardedMap {
    static_assert(ShardCount > 1 && std::has_single_bit(ShardCount),
                  "the shard count is a power of two greater than one");

public:
    explicit ShardedMap(Memory& memory)
        : ShardedMap(memory, fresh_hash_seed(), std::make_index_sequence<ShardCount>()) {}

    ShardedMap(const ShardedMap&) = delete;
    ShardedMap& operator=(const ShardedMap&) = delete;

    // Stores `value` under a copy of `key`, holding the write lock of the
    // key's shard for the whole insert; see KeyedTable::insert.
    template <class Key>
    std::optional<V> insert(const Key& key, V&& value) {
        return insert_made(key, [&value]() -> V&& { return std::move(value); });
    }

    // Like insert, with the value that `make()` returns built in place,
    // under the same lock.
    template <class Key, class Make>
    std::optional<V> insert_made(const Key& key, Make&& make) {
        const std::uint64_t hash = hash_of(key);
        Shard& shard = shard_for(hash);
        std::unique_lock lock(shard.lock);
        return shard.table.insert(hash, key, make);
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
        for (const Shard& shard : shards_) {
            std::shared_lock lock(shard.lock);
            total += shard.table.size();
        }
        return total;
    }

    // Calls visit(shard index, key) for every key, shard by shard in index
    // order, each shard's keys under its read lock: where the keyed hash put
    // each key.
    template <class Visit>
    void for_each_key(Visit&& visit) const {
        for (std::size_t i = 0; i < ShardCount; ++i) {
            std::shared_lock lock(shards_[i].lock);
            shards_[i].table.for_each_key([&](const InlineText& key) { visit(i, key); });
        }
    }

    // Copies of every key, in for_each_key's order, which is the map's own:
    // sort it.
    [[nodiscard]] std::vector<InlineText> keys() const {
        std::vector<InlineText> out;
        out.reserve(size());  // a guess, should an insert come in between
        for_each_key([&](std::size_t, const InlineText& key) { out.push_back(key); });
        return out;
    }

    [[nodiscard]] static constexpr std::size_t shard_count() noexcept { return ShardCount; }
    // The map's random hash seed.
    [[nodiscard]] std::uint64_t hash_seed() const noexcept { return seed_; }

private:
    struct Shard {
        explicit Shard(Memory& memory) noexcept : table(memory) {}
        mutable ReaderWriterLock lock;
        KeyedTable<V, Memory> table;
    };

    template <std::size_t... I>
    ShardedMap(Memory& memory, std::uint64_t seed, std::index_sequence<I...>)
        : seed_(seed),
          prepared_seed_(wyhash_prepare(seed)),
          shards_{{((void)I, Shard(memory))...}} {}

    [[nodiscard, gnu::always_inline]] std::uint64_t hash_of(std::string_view key) const noexcept {
        return wyhash_prepared(key, prepared_seed_);
    }
    [[nodiscard]] Shard& shard_for(std::uint64_t hash) noexcept { return shards_[hash >> kShift]; }
    [[nodiscard]] const Shard& shard_for(std::uint64_t hash) const noexcept {
        return shards_[hash >> kShift];
    }

    static constexpr unsigned kShift = 64 - std::countr_zero(ShardCount);

    std::uint64_t seed_;
    std::uint64_t prepared_seed_;
    std::array<Shard, ShardCount> shards_;
};

}  // namespace lumeno::collections
