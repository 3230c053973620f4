// An open-addressing hash table from owned text keys to values, probed with a
// caller-supplied keyed hash so that one hash serves both shard and slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumeno::collections {

template <class V>
class KeyedTable {
public:
    KeyedTable() = default;  // no room reserved until the first insert

    // Stores `value` under `key`.  When a byte-identical key is already
    // present, the stored key text is kept, the value is replaced and the
    // displaced value is handed back; otherwise the key is copied in and
    // nothing is returned.
    std::optional<V> insert(std::uint64_t hash, std::string_view key, V&& value) {
        if (Slot* slot = find_slot(hash, key)) {
            std::optional<V> displaced{std::move(slot->value)};
            slot->value = std::move(value);
            return displaced;
        }
        if ((size_ + 1) * 4 > slots_.size() * 3) {
            grow();
        }
        place(Slot{hash, std::string(key), std::move(value)});
        ++size_;
        return std::nullopt;
    }

    [[nodiscard]] const V* find(std::uint64_t hash, std::string_view key) const noexcept {
        const Slot* slot = const_cast<KeyedTable*>(this)->find_slot(hash, key);
        return slot != nullptr ? &slot->value : nullptr;
    }

    [[nodiscard]] std::size_t size() const noexcept { return size_; }

    // Calls `visit(key)` for every stored key, in slot order.
    template <class Visit>
    void for_each_key(Visit&& visit) const {
        for (const auto& slot : slots_) {
            if (slot) visit(std::string_view(slot->key));
        }
    }

private:
    struct Slot {
        std::uint64_t hash;
        std::string key;
        V value;
    };

    Slot* find_slot(std::uint64_t hash, std::string_view key) noexcept {
        if (slots_.empty()) return nullptr;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            auto& slot = slots_[i];
            if (!slot) return nullptr;
            if (slot->hash == hash && slot->key == key) return &*slot;
        }
    }

    void place(Slot&& item) noexcept {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = item.hash & mask;
        while (slots_[i]) i = (i + 1) & mask;
        slots_[i].emplace(std::move(item));
    }

    void grow() {
        std::vector<std::optional<Slot>> old(slots_.empty() ? 4 : slots_.size() * 2);
        old.swap(slots_);
        for (auto& slot : old) {
            if (slot) place(std::move(*slot));
        }
    }

    std::vector<std::optional<Slot>> slots_;  // size is zero or a power of two
    std::size_t size_ = 0;
};

}  // namespace lumeno::collections
