// An open-addressing hash table from owned text keys to values, probed with a
// caller-supplied keyed hash so that one hash serves both shard and slot.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "collections/inline_text.hpp"
#include "collections/region_memory.hpp"

namespace lumeno::collections {

// The table's slot array and nodes come from a RegionMemory, which must
// outlive it.
template <class V>
class KeyedTable {
public:
    explicit KeyedTable(RegionMemory& memory) noexcept : memory_(&memory) {}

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
        // Along the list, not the slots: no empty slot to test and skip.
        for (Node* node = first_; node != nullptr;) {
            Node* next = node->next;
            node->~Node();
            memory().deallocate(node, sizeof(Node));
            node = next;
        }
        if (slots_ != nullptr) memory().deallocate(slots_, capacity_ * sizeof(Node*));
    }

    // Stores `value` under `key`.  When a byte-identical key is already
    // present, the stored key text is kept, the value is replaced and the
    // displaced value is handed back; otherwise the key is copied in and
    // nothing is returned.  `key` is a view or an InlineText, which a new
    // node copies whole; it is copied before `value` is moved in.
    template <class Key>
    std::optional<V> insert(std::uint64_t hash, const Key& key, V&& value) {
        Node*& slot = slot_to_store(hash, key);
        if (slot != nullptr) return replace(*slot, std::move(value));
        add(slot, hash, key, std::move(value));
        return std::nullopt;
    }

    // Like insert, but the value is what `make()` returns, built straight
    // into its node when the key is new.  The key is a view or an
    // InlineText, which a new node copies as a whole.
    template <class Key, class Make>
    std::optional<V> insert_made(std::uint64_t hash, const Key& key, Make&& make) {
        Node*& slot = slot_to_store(hash, key);
        if (slot != nullptr) return replace(*slot, make());
        add(slot, hash, key, Made<Make>{make});
        return std::nullopt;
    }

    [[nodiscard]] const V* find(std::uint64_t hash, std::string_view key) const noexcept {
        const Node* node = const_cast<KeyedTable*>(this)->find_node(hash, key);
        return node != nullptr ? &node->value : nullptr;
    }

    [[nodiscard]] std::size_t size() const noexcept { return size_; }

    // Calls `visit(key)` with every stored key (an InlineText), newest first.
    template <class Visit>
    void for_each_key(Visit&& visit) const {
        for (const Node* node = first_; node != nullptr; node = node->next) {
            visit(node->key);
        }
    }

private:
    // Converts to V by calling `make`, so a node can initialise its value
    // from the prvalue `make` returns, with no move in between.
    template <class Make>
    struct Made {
        Make& make;
        operator V() const { return make(); }  // NOLINT(google-explicit-constructor)
    };

    // A node never moves once made: growing the table moves pointers only.
    // The nodes also form a list, for visiting and releasing them all.
    struct Node {
        template <class Key, class Source>
        Node(Node* n, std::uint64_t h, const Key& k, Source&& source)
            : next(n), hash(h), key(k), value(std::forward<Source>(source)) {}
        Node* next;
        std::uint64_t hash;
        InlineText key;
        V value;
    };

    RegionMemory& memory() noexcept { return *memory_; }

    // a == b.  Keys here are short, and a 64-bit hash already matched, so
    // the bytes almost always agree: compare them with a few overlapping
    // loads instead of a call to memcmp.
    static bool same_bytes(std::string_view a, std::string_view b) noexcept {
        const std::size_t n = a.size();
        if (n != b.size()) return false;
        const char* x = a.data();
        const char* y = b.data();
        if (n >= 8 && n <= 16)
            return load<8>(x) == load<8>(y) && load<8>(x + n - 8) == load<8>(y + n - 8);
        if (n >= 4 && n < 8)
            return load<4>(x) == load<4>(y) && load<4>(x + n - 4) == load<4>(y + n - 4);
        return a == b;
    }

    template <std::size_t Bytes>
    static auto load(const char* p) noexcept {
        std::conditional_t<Bytes == 8, std::uint64_t, std::uint32_t> word;
        std::memcpy(&word, p, Bytes);
        return word;
    }

    Node* find_node(std::uint64_t hash, std::string_view key) noexcept {
        if (capacity_ == 0) return nullptr;
        const std::size_t mask = capacity_ - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Node* node = slots_[i];
            if (node == nullptr) return nullptr;
            if (node->hash == hash && same_bytes(node->key.view(), key)) return node;
        }
    }

    // The slot that holds `key`, or the empty slot where it goes: one probe
    // serves both the search and the insert.  Grows the table first when
    // one more entry would fill it past three quarters.
    Node*& slot_to_store(std::uint64_t hash, std::string_view key) {
        if ((size_ + 1) * 4 > capacity_ * 3) grow();
        const std::size_t mask = capacity_ - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Node*& slot = slots_[i];
            if (slot == nullptr || (slot->hash == hash && same_bytes(slot->key.view(), key))) {
                return slot;
            }
        }
    }

    static std::optional<V> replace(Node& node, V&& value) {
        std::optional<V> displaced{std::move(node.value)};
        node.value = std::move(value);
        return displaced;
    }

    template <class Key, class Source>
    void add(Node*& slot, std::uint64_t hash, const Key& key, Source&& source) {
        void* memory_for_node = memory().allocate(sizeof(Node));
        Node* node;
        try {
            node = ::new (memory_for_node) Node(first_, hash, key, std::forward<Source>(source));
        } catch (...) {
            memory().deallocate(memory_for_node, sizeof(Node));
            throw;
        }
        slot = node;
        first_ = node;
        ++size_;
    }

    static Node*& free_slot_for(Node** slots, std::size_t capacity, std::uint64_t hash) noexcept {
        const std::size_t mask = capacity - 1;
        std::size_t i = hash & mask;
        while (slots[i] != nullptr) i = (i + 1) & mask;
        return slots[i];
    }

    void grow() {
        const std::size_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
        auto** slots = static_cast<Node**>(memory().allocate(capacity * sizeof(Node*)));
        std::fill_n(slots, capacity, nullptr);
        for (std::size_t i = 0; i < capacity_; ++i) {
            if (slots_[i] != nullptr) free_slot_for(slots, capacity, slots_[i]->hash) = slots_[i];
        }
        if (slots_ != nullptr) memory().deallocate(slots_, capacity_ * sizeof(Node*));
        slots_ = slots;
        capacity_ = capacity;
    }

    // Room for twelve entries at the first insert: the built-in tables spread
    // over a map's shards almost never put more in one, so a table built
    // from them does not grow again.
    static constexpr std::size_t kFirstCapacity = 16;

public:
    // What the first insert takes from the region, and what each entry
    // takes: for sizing a region that such a table fills.
    static constexpr std::size_t kFirstSlotBytes =
        RegionMemory::rounded(kFirstCapacity * sizeof(Node*));
    static constexpr std::size_t kNodeBytes = RegionMemory::rounded(sizeof(Node));

private:
    RegionMemory* memory_;
    Node* first_ = nullptr;   // the newest node; each links to the one before
    Node** slots_ = nullptr;  // capacity_ of them, a power of two, or none
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

}  // namespace lumeno::collections
