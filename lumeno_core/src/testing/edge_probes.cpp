// Test entries for locks and failure paths that need a native setting:
// inserts into one registry from several native threads at once, checked
// entry by entry, an arena's equality as a memory resource and a destructor
// that ends in an error value.
#include "pyfacade/python.hpp"

#include <atomic>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <thread>

#include "collections/arena.hpp"
#include "collections/inline_text.hpp"
#include "pyfacade/call_guard.hpp"
#include "registry/formulas_registry.hpp"
#include "testing/entry.hpp"
#include "testing/probes.hpp"
#include "testing/records.hpp"

namespace lumeno::testing {
namespace {

// ---- inserts from native threads ---------------------------------------------

// Each of `threads` native threads inserts `per_thread` entries under names
// of its own into one registry, all at once with the interpreter lock
// released; then every entry is read back on this thread.  Returns (len,
// names listed, entries missing or wrong).  The value of the entry t_i is
// t * per_thread + i, so an entry that lands under another's name shows.
constexpr auto kInsertConcurrently = module_function(
    "insert_concurrently", {"threads", "per_thread"},
    "Insert into one registry from native threads at once: (len, names, wrong entries).");
Result<Ref> insert_concurrently(const Args<kInsertConcurrently>& args) {
    LUMENO_TRY(threads, (args.get<0, exact_count_param>()));
    LUMENO_TRY(per_thread_count, (args.get<1, exact_count_param>()));
    const auto workers = static_cast<unsigned>(std::min<std::uint64_t>(threads, 64));
    const auto per_thread =
        static_cast<unsigned>(std::min<std::uint64_t>(per_thread_count, 1u << 16));
    const auto name_of = [](unsigned t, unsigned i) {
        return "t" + std::to_string(t) + "_" + std::to_string(i);
    };

    registry::FormulasRegistry registry;
    std::atomic<unsigned> ready{0};
    on_native_threads(workers, [&](unsigned t) {
        // Start together, so that the inserts overlap.
        ++ready;
        while (ready.load() < workers) std::this_thread::yield();
        for (unsigned i = 0; i < per_thread; ++i) {
            registry::ConstantEntry entry;
            entry.name = collections::InlineText(name_of(t, i));
            entry.value = static_cast<double>(t * per_thread + i);
            registry.insert(std::move(entry));
        }
    });

    std::uint64_t wrong = 0;
    for (unsigned t = 0; t < workers; ++t) {
        for (unsigned i = 0; i < per_thread; ++i) {
            const std::string name = name_of(t, i);
            auto entry = registry.get(name);
            wrong += !entry || entry->name != name ||
                     entry->value != static_cast<double>(t * per_thread + i);
        }
    }
    return tuple_of(registry.len(), registry.names().size(), wrong);
}
Probe<kInsertConcurrently, &insert_concurrently> insert_concurrently_probe;

// ---- memory resources and destructors ----------------------------------------

// Whether an arena, as a memory resource, is equal to itself and to another
// arena: memory may go back only to the arena it came from.
constexpr auto kArenaEquality =
    module_function("arena_equality", "(an arena is equal to itself, to another arena).");
Result<Ref> arena_equality() {
    collections::BuildArena<64> one;
    collections::BuildArena<64> other;
    const std::pmr::memory_resource& resource = one;
    return tuple_of(resource.is_equal(one), resource.is_equal(other));
}
Probe<kArenaEquality, &arena_equality> arena_equality_probe;

// A destructor's body that ends with an error value rather than a failure:
// the KeyError is reported as unraisable, and the destructor returns.
constexpr auto kDestructorError =
    module_function("destructor_error", "End a destructor's guarded body with a KeyError value.");
Result<Ref> destructor_error() {
    py::guard_destructor(
        []() -> Result<void> { return std::unexpected(py::key_error("a destructor's error")); });
    return none();
}
Probe<kDestructorError, &destructor_error> destructor_error_probe;

}  // namespace
}  // namespace lumeno::testing
