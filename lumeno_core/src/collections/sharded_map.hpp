// A concurrent map from owned text keys to values: shards chosen by a keyed
// hash, each a KeyedTable behind its own reader/writer lock.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>  // std::shared_lock
#include <string_view>
#include <utility>
#include <vector>

#include "collections/hash_seeds.hpp"
#include "collections/inline_text.hpp"
#include "collections/keyed_table.hpp"
#include "collections/reader_writer_lock.hpp"
#include "collections/spare_block.hpp"
#include "collections/wyhash.hpp"

namespace lumeno::collections {

// The shard count a map takes when none is given: two, on every machine.
// Callers reach a map while holding the interpreter lock, so no two of them
// meet on a shard however many cores there are, while every shard costs
// each build of a map its set-up and each listing a read lock of its own.
inline constexpr std::size_t kDefaultShardCount = 2;

template <class V>
class ShardedMap {
public:
    ShardedMap() : ShardedMap(kDefaultShardCount) {}

    // `shard_count` must be a power of two greater than one.
    explicit ShardedMap(std::size_t shard_count)
        : seed_(fresh_hash_seed()),
          prepared_seed_(wyhash_prepare(seed_)),
          shift_(64 - static_cast<unsigned>(std::countr_zero(shard_count))),
          shard_count_(shard_count),
          shards_(shard_count) {}

    // Holds the write lock of the key's shard for the whole insert.
    std::optional<V> insert(std::string_view key, V&& value) {
        const std::uint64_t hash = hash_of(key);
        Shard& shard = shard_for(hash);
        std::unique_lock lock(shard.lock);
        return shard.table.insert(hash, key, std::move(value));
    }

    // Like insert, with the value that `make()` returns built in place,
    // under the same lock.  `key` is a view or an InlineText to copy.
    template <class Key, class Make>
    std::optional<V> insert_made(const Key& key, Make&& make) {
        const std::uint64_t hash = hash_of(key);
        Shard& shard = shard_for(hash);
        std::unique_lock lock(shard.lock);
        return shard.table.insert_made(hash, key, make);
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
            const Shard& shard = shards_[i];
            std::shared_lock lock(shard.lock);
            total += shard.table.size();
        }
        return total;
    }

    // Copies of every key, shard by shard in index order, each shard's keys
    // copied under its read lock.  The order is the map's own: sort it.
    [[nodiscard]] std::vector<InlineText> keys() const {
        std::vector<InlineText> out;
        out.reserve(kKeysReserved);
        for (std::size_t i = 0; i < shard_count_; ++i) {
            const Shard& shard = shards_[i];
            std::shared_lock lock(shard.lock);
            shard.table.for_each_key([&](const InlineText& key) { out.push_back(key); });
        }
        return out;
    }

    [[nodiscard]] std::size_t shard_count() const noexcept { return shard_count_; }
    // The map's random hash seed.
    [[nodiscard]] std::uint64_t hash_seed() const noexcept { return seed_; }

private:
    // Each shard takes its memory from a region of its own, so that inserts
    // into different shards never share an allocator; a shard that outgrows
    // its first block draws more from the heap.
    struct alignas(64) Shard {
        Shard(std::byte* first_block, std::size_t size) noexcept
            : memory(first_block, size), table(memory) {}
        mutable ReaderWriterLock lock;
        RegionMemory memory;
        KeyedTable<V> table;
    };

    // Room in a shard's first block for its first two slot arrays and
    // fourteen entries: the seventeen built-in entries, spread over the two
    // shards, put more in one so rarely (about once in a thousand builds)
    // that a build of them almost never goes to the heap again.
    static constexpr std::size_t kShardBlock =
        3 * KeyedTable<V>::kFirstSlotBytes + 14 * KeyedTable<V>::kNodeBytes;
    static constexpr std::size_t kKeysReserved = 32;

    // One allocation for the whole map: the shards, then each shard's first
    // block.  Plain operator new, aligned here by hand: the aligned form of
    // operator new goes through memalign, which costs several times more.
    class Shards {
    public:
        explicit Shards(std::size_t count) : count_(count), block_(take_block(bytes_for(count))) {
            const auto start = reinterpret_cast<std::uintptr_t>(block_);
            shards_ = reinterpret_cast<Shard*>(static_cast<std::byte*>(block_) +
                                               (alignof(Shard) - start % alignof(Shard)));
            auto* first_blocks = reinterpret_cast<std::byte*>(shards_ + count);
            for (std::size_t i = 0; i < count; ++i) {
                ::new (static_cast<void*>(shards_ + i))
                    Shard(first_blocks + i * kShardBlock, kShardBlock);
            }
        }
        Shards(Shards&& other) noexcept
            : count_(std::exchange(other.count_, 0)),
              block_(std::exchange(other.block_, nullptr)),
              shards_(std::exchange(other.shards_, nullptr)) {}
        Shards& operator=(Shards&& other) noexcept {
            Shards(std::move(other)).swap(*this);
            return *this;
        }
        ~Shards() {
            for (std::size_t i = 0; i < count_; ++i) shards_[i].~Shard();
            if (block_ != nullptr) give_block(block_, bytes_for(count_));
        }
        void swap(Shards& other) noexcept {
            std::swap(count_, other.count_);
            std::swap(block_, other.block_);
            std::swap(shards_, other.shards_);
        }
        Shard& operator[](std::size_t i) const noexcept { return shards_[i]; }

    private:
        static std::size_t bytes_for(std::size_t count) noexcept {
            return alignof(Shard) + count * (sizeof(Shard) + kShardBlock);
        }

        std::size_t count_;
        void* block_;
        Shard* shards_;
    };

    [[nodiscard, gnu::always_inline]] std::uint64_t hash_of(std::string_view key) const noexcept {
        return wyhash_prepared(key, prepared_seed_);
    }
    [[nodiscard]] Shard& shard_for(std::uint64_t hash) const noexcept {
        return shards_[hash >> shift_];
    }

    std::uint64_t seed_;
    std::uint64_t prepared_seed_;
    unsigned shift_;
    std::size_t shard_count_;
    Shards shards_;
};

}  // namespace lumeno::collections
