// A KeyedTable whose slot array and nodes come from one block of its own,
// taken once, so that building a small table costs one allocation.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "collections/keyed_table.hpp"
#include "collections/region_memory.hpp"
#include "collections/spare_block.hpp"

namespace lumeno::collections {

template <class V, std::size_t FirstBlock>
class RegionTable {
public:
    RegionTable() : storage_(new (take_block(sizeof(Storage))) Storage()) {}
    RegionTable(RegionTable&& other) noexcept : storage_(std::exchange(other.storage_, nullptr)) {}
    RegionTable& operator=(RegionTable&& other) noexcept {
        std::swap(storage_, other.storage_);
        return *this;
    }
    RegionTable(const RegionTable&) = delete;
    RegionTable& operator=(const RegionTable&) = delete;
    ~RegionTable() {
        if (storage_ != nullptr) {
            storage_->~Storage();
            give_block(storage_, sizeof(Storage));
        }
    }

    KeyedTable<V>& operator*() const noexcept { return storage_->table; }
    KeyedTable<V>* operator->() const noexcept { return &storage_->table; }

private:
    struct Storage {
        Storage() noexcept : memory(first_block, FirstBlock), table(memory) {}
        RegionMemory memory;
        KeyedTable<V> table;  // released before the memory it lives in
        alignas(alignof(std::max_align_t)) std::byte first_block[FirstBlock];
    };

    Storage* storage_;
};

}  // namespace lumeno::collections
