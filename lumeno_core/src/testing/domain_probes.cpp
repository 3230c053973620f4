// Test entries that reach native operations Python cannot otherwise call:
// the registry's entries, insert and errors, the keyed hash, the number and
// JSON texts, the quark table and the matrix test on any elements.
#include "pyfacade/python.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ckm/ckm_matrix.hpp"
#include "collections/arena.hpp"
#include "collections/inline_text.hpp"
#include "collections/text_list.hpp"
#include "collections/wyhash.hpp"
#include "datasheet/datasheet.hpp"
#include "pyfacade/convert.hpp"
#include "quarks/quark_registry.hpp"
#include "registry/formulas_registry.hpp"
#include "testing/entry.hpp"
#include "testing/probes.hpp"
#include "testing/records.hpp"

namespace lumeno::testing {
namespace {

using registry::ConstantEntry;

// ---- registry -------------------------------------------------------------

constexpr auto kFormula = module_function(
    "formula", {"name", "expression", "units", "dependencies"}, "A formula entry, as a dict.");
Result<Ref> formula(const Args<kFormula>& args) {
    LUMENO_TRY(name, args.str<0>());
    LUMENO_TRY(expression, args.str<1>());
    LUMENO_TRY(units, args.str<2>());
    LUMENO_TRY(dependencies, (args.get<3, from_python<collections::TextList>>()));
    return to_python(registry::formula(name, expression, units, dependencies.views()));
}
Probe<kFormula, &formula> formula_probe;

constexpr auto kRegistryEntry = module_function(
    "registry_entry", {"name"}, "The whole entry a new registry holds under `name`.");
Result<Ref> registry_entry(const Args<kRegistryEntry>& args) {
    LUMENO_TRY(name, args.str<0>());
    auto entry = registry::FormulasRegistry().get(name);
    if (!entry) return std::unexpected(py::key_error(entry.error().message()));
    return to_python(*entry);
}
Probe<kRegistryEntry, &registry_entry> registry_entry_probe;

// A copy handed out by get shares nothing with the stored entry.  `entry`
// is the name of a built-in entry, or an entry (a dict) to insert first:
// one with texts too long to keep inline, whose bytes live on the heap.
// Every byte of every owned text of the copy is overwritten in place, then
// every owned field of the copy is replaced, and the stored entry is read
// again.
constexpr auto kCopyIsDeep =
    module_function("copy_is_deep", {"entry"},
                    "The stored entry (a built-in name, or a dict inserted first), read again "
                    "after its copy was changed.");
Result<Ref> copy_is_deep(const Args<kCopyIsDeep>& args) {
    registry::FormulasRegistry registry;
    std::string name;
    if (PyDict_Check(args[0])) {
        LUMENO_TRY(inserted, (args.get<0, from_python<ConstantEntry>>()));
        name = inserted.name.str();
        registry.insert(std::move(inserted));
    } else {
        LUMENO_TRY(text, args.str<0>());
        name = text;
    }
    auto copy = registry.get(name);
    if (!copy) return std::unexpected(py::key_error(copy.error().message()));
    // The copy is the caller's own, and so is every byte of its texts.
    const auto scribble = [](std::string_view text) {
        std::memset(const_cast<char*>(text.data()), '#', text.size());
    };
    scribble(copy->name);
    scribble(copy->units);
    for (const std::string_view dependency : copy->dependencies) scribble(dependency);
    if (copy->expression) scribble(*copy->expression);
    copy->name = "changed";
    copy->units = copy->units.str() + " changed";
    std::vector<std::string_view> dependencies(copy->dependencies.size(), "changed");
    dependencies.push_back("added");
    copy->dependencies = collections::TextList(dependencies);
    if (copy->expression) *copy->expression = "changed";
    auto again = registry.get(name);
    return to_python(*again);
}
Probe<kCopyIsDeep, &copy_is_deep> copy_is_deep_probe;

// Inserts `entry` into a new registry: (displaced entry or None, len,
// names, the entry now stored under its name).
constexpr auto kRegistryInsert = module_function(
    "registry_insert", {"entry"}, "(displaced, len, names, stored) after inserting `entry`.");
Result<Ref> registry_insert(const Args<kRegistryInsert>& args) {
    LUMENO_TRY(entry, (args.get<0, from_python<ConstantEntry>>()));
    const std::string name = entry.name.str();
    registry::FormulasRegistry registry;
    const std::optional<ConstantEntry> displaced = registry.insert(std::move(entry));
    return tuple_of(displaced, registry.len(), registry.names(), *registry.get(name));
}
Probe<kRegistryInsert, &registry_insert> registry_insert_probe;

// The message of one RegistryError.  `detail` is the second payload where a
// kind has one: an errno for LoadFailed, a str for ExpressionParse.
constexpr auto kRegistryErrorMessage = module_function(
    "registry_error_message", {"kind", "text", "detail"}, "The message of one RegistryError.");
Result<Ref> registry_error_message(const Args<kRegistryErrorMessage>& args) {
    using namespace registry;
    LUMENO_TRY(kind, args.str<0>());
    LUMENO_TRY(text_view, args.str<1>());
    std::string text(text_view);
    RegistryError error{NotFound{text}};
    if (kind == "NotFound") {
        error = RegistryError{NotFound{text}};
    } else if (kind == "DerivationNotImplemented") {
        error = RegistryError{DerivationNotImplemented{text}};
    } else if (kind == "LoadFailed") {
        const long code = PyLong_AsLong(args[2]);
        if (code == -1 && PyErr_Occurred()) return std::unexpected(py::fetch_error());
        error = RegistryError{
            LoadFailed{text, std::error_code(static_cast<int>(code), std::generic_category())}};
    } else if (kind == "InvalidSchema") {
        error = RegistryError{InvalidSchema{text}};
    } else if (kind == "CyclicDerivation") {
        error = RegistryError{CyclicDerivation{text}};
    } else if (kind == "ExpressionParse") {
        LUMENO_TRY(detail, args.str<2>());
        error = RegistryError{ExpressionParse{text, std::string(detail)}};
    } else {
        return std::unexpected(py::ErrorValue::deferred(PyExc_ValueError, "unknown kind"));
    }
    return py::new_str(error.message());
}
Probe<kRegistryErrorMessage, &registry_error_message> registry_error_message_probe;

// The random hash seed of a newly built registry.
constexpr auto kRegistryHashSeed =
    module_function("registry_hash_seed", "The random hash seed of a new registry.");
Result<Ref> registry_hash_seed() {
    return to_python(registry::FormulasRegistry().hash_seed());
}
Probe<kRegistryHashSeed, &registry_hash_seed> registry_hash_seed_probe;

// Where a new registry puts each name: the names each shard's table holds,
// shard by shard, newest first, one list for each of its shards.  The shard
// is what the map's own keyed hash of the name chose, so this shows the key
// it really hashes with.
constexpr auto kRegistryPlacement = module_function(
    "registry_placement", "The names each shard of a new registry holds, shard by shard.");
Result<Ref> registry_placement() {
    const registry::FormulasRegistry registry;
    std::vector<std::vector<collections::InlineText>> shards(registry.shard_count());
    registry.for_each_placed_name([&](std::size_t shard, const collections::InlineText& name) {
        shards[shard].push_back(name);
    });
    return to_python(shards);
}
Probe<kRegistryPlacement, &registry_placement> registry_placement_probe;

// The names of a new registry after an entry is inserted under each of
// `names`, as the registry lists them.
constexpr auto kRegistryNamesAfterInserting =
    module_function("registry_names_after_inserting", {"names"},
                    "A new registry's names after an entry is inserted under each of `names`.");
Result<Ref> registry_names_after_inserting(const Args<kRegistryNamesAfterInserting>& args) {
    LUMENO_TRY(names, (args.get<0, from_python<collections::TextList>>()));
    registry::FormulasRegistry registry;
    for (const std::string_view name : names) {
        ConstantEntry entry;
        entry.name = collections::InlineText(name);
        registry.insert(std::move(entry));
    }
    return py::new_str_list(registry.names());
}
Probe<kRegistryNamesAfterInserting, &registry_names_after_inserting>
    registry_names_after_inserting_probe;

// The work of a concurrency probe, from its (threads, rounds) arguments:
// counts as count_param takes them, at most 64 threads and 2**20 rounds.
struct Workload {
    unsigned threads;
    unsigned rounds;
};
template <const auto& Entry>
Result<Workload> workload(const Args<Entry>& args) {
    LUMENO_TRY(threads, (args.template get<0, threads_param>()));
    LUMENO_TRY(rounds, (args.template get<1, count_param>()));
    return Workload{threads, static_cast<unsigned>(std::min<std::uint64_t>(rounds, 1u << 20))};
}

// Reads one registry from several native threads at once, with the
// interpreter lock released: every get, len and names must come back right.
// Returns (reads done, wrong answers).
constexpr auto kReadRegistryConcurrently =
    module_function("read_registry_concurrently", {"threads", "rounds"},
                    "Read one registry from native threads: (reads, wrong answers).");
Result<Ref> read_registry_concurrently(const Args<kReadRegistryConcurrently>& args) {
    LUMENO_TRY(work, workload(args));

    const registry::FormulasRegistry registry;
    const std::vector<collections::InlineText> names = registry.names();
    std::vector<double> values;
    for (const auto& name : names) values.push_back(registry.get(name)->value);

    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> wrong{0};
    on_native_threads(work.threads, [&](unsigned t) {
        std::uint64_t done = 0;
        std::uint64_t bad = 0;
        for (unsigned round = 0; round < work.rounds; ++round) {
            for (std::size_t i = 0; i < names.size(); ++i) {
                const collections::InlineText& name = names[(i + t) % names.size()];
                auto entry = registry.get(name);
                bad += (!entry || entry->name != name ||
                        entry->value != values[(i + t) % names.size()]);
                bad += registry.get(name.str() + "?").has_value();
                done += 2;
            }
            bad += registry.len() != names.size();
            bad += registry.names() != names;
            done += 2;
        }
        reads += done;
        wrong += bad;
    });
    return tuple_of(reads.load(), wrong.load());
}
Probe<kReadRegistryConcurrently, &read_registry_concurrently> read_registry_concurrently_probe;

// Writers insert new names (and replace existing ones with equal entries)
// while readers look names up, all on native threads with the interpreter
// lock released.  Returns (final len, wrong answers).
constexpr auto kWriteAndReadConcurrently =
    module_function("write_and_read_concurrently", {"threads", "rounds"},
                    "Insert and read on native threads at once: (final len, wrong answers).");
Result<Ref> write_and_read_concurrently(const Args<kWriteAndReadConcurrently>& args) {
    LUMENO_TRY(work, workload(args));

    registry::FormulasRegistry registry;
    const std::vector<collections::InlineText> names = registry.names();
    std::atomic<std::uint64_t> wrong{0};
    on_native_threads(work.threads, [&](unsigned t) {
        std::uint64_t bad = 0;
        for (unsigned round = 0; round < work.rounds; ++round) {
            const collections::InlineText& existing = names[(round + t) % names.size()];
            if (t % 2 == 0) {
                ConstantEntry entry;
                entry.name = "w" + std::to_string(t) + "_" + std::to_string(round);
                bad += registry.insert(std::move(entry)).has_value();
                auto same = registry.get(existing);
                bad += !same.has_value();
                if (same) {
                    auto displaced = registry.insert(std::move(*same));
                    bad += !displaced || displaced->name != existing;
                }
            } else {
                auto entry = registry.get(existing);
                bad += !entry || entry->name != existing;
                bad += registry.len() < names.size();
            }
        }
        wrong += bad;
    });
    return tuple_of(registry.len(), wrong.load());
}
Probe<kWriteAndReadConcurrently, &write_and_read_concurrently> write_and_read_concurrently_probe;

// A deliberate data race (plain increments from several threads), so that
// the ThreadSanitizer run can show it reports one.
constexpr auto kRacyIncrements = module_function("racy_increments", {"threads"},
                                                 "A deliberate data race between native threads.");
Result<Ref> racy_increments(const Args<kRacyIncrements>& args) {
    LUMENO_TRY(threads, (args.get<0, threads_param>()));
    long counter = 0;
    on_native_threads(threads, [&counter](unsigned) {
        for (int i = 0; i < 10000; ++i) {
            long seen = *static_cast<volatile long*>(&counter);
            *static_cast<volatile long*>(&counter) = seen + 1;
        }
    });
    return to_python(counter);
}
Probe<kRacyIncrements, &racy_increments> racy_increments_probe;

// A deliberate signed overflow once `count` passes INT_MAX - 1, so that the
// builds with UndefinedBehaviorSanitizer can show it reports one.
constexpr auto kOverflowInt = module_function(
    "overflow_int", {"count"}, "Add 1 `count` times to INT_MAX - 1: a deliberate overflow.");
Result<Ref> overflow_int(const Args<kOverflowInt>& args) {
    LUMENO_TRY(count, (args.get<0, count_param>()));
    volatile int total = std::numeric_limits<int>::max() - 1;
    for (std::uint64_t i = 0; i < count; ++i) total = total + 1;
    return to_python(static_cast<int>(total));
}
Probe<kOverflowInt, &overflow_int> overflow_int_probe;

// Asks a 64-byte arena for `bytes` aligned to `alignment`: once while it is
// built, then, sealed, 1000 times on each of `threads` native threads at
// once, as inserts into a built registry do.  Whether every block came back,
// aligned.
constexpr auto kArenaAllocate = module_function(
    "arena_allocate", {"bytes", "alignment", "threads"},
    "Ask an arena for blocks, built and then sealed: whether all came back aligned.");
Result<Ref> arena_allocate(const Args<kArenaAllocate>& args) {
    LUMENO_TRY(bytes, (args.get<0, size_param>()));
    LUMENO_TRY(alignment, (args.get<1, size_param>()));
    LUMENO_TRY(threads, (args.get<2, threads_param>()));
    collections::BuildArena<64> arena;
    auto good = [&](void* block) {
        return block != nullptr && (reinterpret_cast<std::uintptr_t>(block) & (alignment - 1)) == 0;
    };
    const bool first = good(arena.allocate(bytes, alignment));
    arena.seal();
    std::atomic<bool> bad{false};
    on_native_threads(threads, [&](unsigned) {
        for (int i = 0; i < 1000; ++i) {
            if (!good(arena.allocate(bytes, alignment))) bad = true;
        }
    });
    return py::new_bool(first && !bad);
}
Probe<kArenaAllocate, &arena_allocate> arena_allocate_probe;
// A request names its alignment; none is the arena's by default.
template <class Arena>
concept AllocatesWithoutAlignment = requires(Arena& arena) { arena.allocate(std::size_t{8}); };
static_assert(!AllocatesWithoutAlignment<collections::BuildArena<64>>);

// ---- keyed hash -----------------------------------------------------------

Result<std::string_view> bytes_param(PyObject* object) {
    // Accepts bytes only and returns a view into the object's own buffer, so the view must not
    // outlive the object. Because the size is requested as well, data with embedded zero bytes is
    // accepted and keeps its full length.
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(object, &data, &size) < 0)
        return std::unexpected(py::fetch_error());
    return std::string_view(data, static_cast<std::size_t>(size));
}

constexpr auto kWyhash =
    module_function("wyhash", {"data", "seed"}, "The keyed hash of `data` under `seed`.");
Result<Ref> wyhash(const Args<kWyhash>& args) {
    LUMENO_TRY(data, bytes_param(args[0]));
    LUMENO_TRY(seed, (args.get<1, exact_count_param>()));
    return to_python(collections::wyhash(data, seed));
}
Probe<kWyhash, &wyhash> wyhash_probe;

// ---- number and JSON text -------------------------------------------------

constexpr auto kExpressionText =
    module_function("expression_text", {"value"}, "A number as a formula expression.");
Result<Ref> expression_text(const Args<kExpressionText>& args) {
    LUMENO_TRY(value, args.number<0>());
    return py::new_str(registry::expression_text(value));
}
Probe<kExpressionText, &expression_text> expression_text_probe;

constexpr auto kJsonNumber =
    module_function("json_number", {"value"}, "A number as datasheet JSON.");
Result<Ref> json_number(const Args<kJsonNumber>& args) {
    LUMENO_TRY(value, args.number<0>());
    datasheet::JsonText out;
    const datasheet::JsonValue json = datasheet::number_or_null(value);
    if (const double* number = std::get_if<double>(&json)) {
        datasheet::append_json_number(out, *number);
    } else {
        out.append("null");
    }
    return py::new_str(out.view());
}
Probe<kJsonNumber, &json_number> json_number_probe;

constexpr auto kJsonString =
    module_function("json_string", {"data"}, "Bytes as a datasheet JSON string.");
Result<Ref> json_string(const Args<kJsonString>& args) {
    LUMENO_TRY(data, bytes_param(args[0]));
    datasheet::JsonText out;
    datasheet::append_json_string(out, data);
    return py::require(
        PyBytes_FromStringAndSize(out.view().data(), static_cast<Py_ssize_t>(out.view().size())));
}
Probe<kJsonString, &json_string> json_string_probe;

constexpr auto kDatasheetJson =
    module_function("datasheet_json", {"entry"}, "The datasheet text of `entry`.");
Result<Ref> datasheet_json(const Args<kDatasheetJson>& args) {
    LUMENO_TRY(entry, (args.get<0, from_python<ConstantEntry>>()));
    datasheet::JsonText text;
    datasheet::Datasheet(entry).write_json(text);
    return py::new_str(text.view());
}
Probe<kDatasheetJson, &datasheet_json> datasheet_json_probe;

// ---- quarks ---------------------------------------------------------------

// The standard-model registry's rows as it stores them, in name order.
constexpr auto kStandardModel =
    module_function("standard_model", "(len, rows) of the standard-model quark registry.");
Result<Ref> standard_model() {
    const auto registry = quarks::QuarkRegistry::standard_model();
    std::vector<quarks::QuarkEntry> rows;
    for (const auto& name : registry.names()) rows.push_back(*registry.find(name));
    return tuple_of(registry.len(), rows);
}
Probe<kStandardModel, &standard_model> standard_model_probe;

// Inserts a quark (name, mass_mev) into the standard-model registry:
// (len, names, the entry now stored under the name).
constexpr auto kQuarkInsert =
    module_function("quark_insert", {"name", "mass_mev"}, "(len, names, stored) after an insert.");
Result<Ref> quark_insert(const Args<kQuarkInsert>& args) {
    LUMENO_TRY(name, args.str<0>());
    LUMENO_TRY(mass, args.number<1>());
    auto registry = quarks::QuarkRegistry::standard_model();
    quarks::QuarkEntry entry;
    entry.name = collections::InlineText(name);
    entry.mass_mev = mass;
    registry.insert(std::move(entry));
    return tuple_of(registry.len(), registry.names(), *registry.find(name));
}
Probe<kQuarkInsert, &quark_insert> quark_insert_probe;

// ---- CKM matrix -----------------------------------------------------------

constexpr auto kIsUnitary =
    module_function("is_unitary", {"elements", "tol"}, "The row-norm test on any nine elements.");
Result<Ref> is_unitary(const Args<kIsUnitary>& args) {
    LUMENO_TRY(elements, (args.get<0, from_python<std::vector<double>>>()));
    ckm::CKMMatrix matrix;
    if (elements.size() != matrix.elements.size()) {
        return std::unexpected(py::ErrorValue::deferred(PyExc_ValueError, "nine elements"));
    }
    std::copy(elements.begin(), elements.end(), matrix.elements.begin());
    LUMENO_TRY(tol, args.number<1>());
    return py::new_bool(matrix.is_unitary(tol));
}
Probe<kIsUnitary, &is_unitary> is_unitary_probe;

}  // namespace
}  // namespace lumeno::testing
