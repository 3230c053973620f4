// An open-addressing hash table from owned text keys to values, probed with a
// caller-supplied keyed hash so that one hash serves both shard and slot.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "collections/inline_text.hpp"

namespace lumeno::collections {

// The slot array and the nodes come from `Memory`, a std::pmr::memory_resource
// or any class with the same allocate and deallocate, which must outlive the
// table.  The table starts with no slots and no nodes.
template <class V, class Memory = std::pmr::memory_resource>
class KeyedTable {
public:
    explicit KeyedTable(Memory& memory) noexcept : memory_(&memory) {}

    KeyedTable(KeyedTable&& other) noexcept
        : memory_(other.memory_),
          first_(std::exchange(other.first_, nullptr)),
          slots_(std::exchange(other.slots_, nullptr)),
          capacity_(std::exchange(other.capacity_, 0)),
          size_(std::exchange(other.size_, 0)) {}
    KeyedTable& operator=(KeyedTable&&) = delete;
    KeyedTable(const KeyedTable&) = delete;
    KeyedTable& operator=(const KeyedTable&) = delete;

    ~KeyedTable() {
        for (Node* node = first_; node != nullptr;) {
            Node* next = node->next;
            node->~Node();
            memory_->deallocate(node, sizeof(Node), alignof(Node));
            node = next;
        }
        if (slots_ != nullptr) memory_->deallocate(slots_, slot_bytes(capacity_), alignof(Node*));
    }

    // Stores the value that `make()` returns under `key`.  When a
    // byte-identical key is already present, the stored key text is kept,
    // the value is replaced and the displaced value is handed back;
    // otherwise the key is copied into a new node and the value is built
    // straight into it.  `key` is a view or an InlineText; a view may point
    // into what `make` moves from, since the key is copied first.
    template <class Key, class Make>
    std::optional<V> insert(std::uint64_t hash, const Key& key, Make&& make) {
        Node*& slot = slot_to_store(hash, key);
        if (slot != nullptr) {
            std::optional<V> displaced{std::move(slot->value)};
            slot->value = make();
            return displaced;
        }
        // Should building the node throw, its memory goes back as the
        // exception passes.
        struct GiveBack {
            Memory* memory;
            void* node;
            ~GiveBack() {
                if (node != nullptr) memory->deallocate(node, sizeof(Node), alignof(Node));
            }
        } give_back{memory_, memory_->allocate(sizeof(Node), alignof(Node))};
        slot = ::new (give_back.node) Node{first_, hash, InlineText(key), Made<Make>{make}};
        give_back.node = nullptr;
        first_ = slot;
        ++size_;
        return std::nullopt;
    }

    [[nodiscard]] const V* find(std::uint64_t hash, std::string_view key) const noexcept {
        if (capacity_ == 0) return nullptr;
        const std::size_t mask = capacity_ - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Node* node = slots_[i];
            if (node == nullptr) return nullptr;
            if (node->hash == hash && node->key.view() == key) return &node->value;
        }
    }

    [[nodiscard]] std::size_t size() const noexcept { return size_; }

    // Calls `visit(key)` with every stored key (an InlineText), newest first.
    template <class Visit>
    void for_each_key(Visit&& visit) const {
        for (const Node* node = first_; node != nullptr; node = node->next) visit(node->key);
    }

private:
    // Converts to V by calling `make`, so that a node's value is initialised
    // from the prvalue `make` returns, with no move in between.
    template <class Make>
    struct Made {
        Make& make;
        operator V() const { return make(); }  // NOLINT(google-explicit-constructor)
    };

    // A node never moves once made: growing the table moves pointers only.
    // The nodes also form a list, newest first, for visiting and releasing
    // them all: a walk over the slots would branch on each slot's occupancy,
    // which the hash makes random.
    struct Node {
        Node* next;
        std::uint64_t hash;
        InlineText key;
        V value;
    };

    static constexpr std::size_t slot_bytes(std::size_t capacity) noexcept {
        return capacity * sizeof(Node*);
    }

    // The slot that holds `key`, or the empty slot where it goes: one probe
    // serves both the search and the insert.  Grows the table first when
    // one more entry would fill it past three quarters.
    Node*& slot_to_store(std::uint64_t hash, std::string_view key) {
        if ((size_ + 1) * 4 > capacity_ * 3) grow();
        const std::size_t mask = capacity_ - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Node*& slot = slots_[i];
            if (slot == nullptr || (slot->hash == hash && slot->key.view() == key)) return slot;
        }
    }

    void grow() {
        const std::size_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
        auto** slots = static_cast<Node**>(memory_->allocate(slot_bytes(capacity), alignof(Node*)));
        std::fill_n(slots, capacity, nullptr);
        const std::size_t mask = capacity - 1;
        for (std::size_t i = 0; i < capacity_; ++i) {
            if (Node* node = slots_[i]) {
                std::size_t at = node->hash & mask;
                while (slots[at] != nullptr) at = (at + 1) & mask;
                slots[at] = node;
            }
        }
        if (slots_ != nullptr) memory_->deallocate(slots_, slot_bytes(capacity_), alignof(Node*));
        slots_ = slots;
        capacity_ = capacity;
    }

    // Sixteen slots hold twelve entries before the table grows.  Spread over
    // two shards, the seventeen built-in entries put thirteen or more in one
    // shard in about one build in twenty, which then grows to 32 slots.
    static constexpr std::size_t kFirstCapacity = 16;

public:
    // What the first insert takes for slots, and what each entry takes, with
    // the alignment each asks for: for sizing memory that such tables fill.
    static constexpr std::size_t kFirstSlotBytes = slot_bytes(kFirstCapacity);
    static constexpr std::size_t kSlotAlign = alignof(Node*);
    static constexpr std::size_t kNodeBytes = sizeof(Node);
    static constexpr std::size_t kNodeAlign = alignof(Node);

private:
    Memory* memory_;
    Node* first_ = nullptr;   // the newest node; each links to the one before
    Node** slots_ = nullptr;  // capacity_ of them, a power of two, or none
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

}  // namespace lumeno::collections
