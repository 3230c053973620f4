// Test entries that reach native operations Python cannot otherwise call:
// the registry's entries, insert and errors, the keyed hash, the number and
// JSON texts, the quark table and the matrix test on any elements.
#include "pyfacade/python.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <thread>
#include <type_traits>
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

namespace lumeno::testing {
namespace {

using py::Bound;
using py::Ref;
using py::Result;
using py::Signature;
using registry::ConstantEntry;
using registry::ConstantStatus;

// ---- conversions between entries and dicts --------------------------------

Result<void> set_item(PyObject* dict, const char* key, Ref value) {
    if (PyDict_SetItemString(dict, key, value.get()) < 0) return std::unexpected(py::fetch_error());
    return {};
}

Ref optional_float(const std::optional<double>& value) {
    return value ? py::new_float(*value) : none();
}

Result<Ref> entry_dict(const ConstantEntry& entry) {
    Ref dict = py::require(PyDict_New());
    LUMENO_CHECK(set_item(dict.get(), "name", py::new_str(entry.name)));
    LUMENO_CHECK(set_item(dict.get(), "value", py::new_float(entry.value)));
    LUMENO_CHECK(set_item(dict.get(), "units", py::new_str(entry.units)));
    LUMENO_CHECK(set_item(dict.get(), "uncertainty", optional_float(entry.uncertainty)));
    LUMENO_CHECK(set_item(dict.get(), "status", py::new_str(registry::status_text(entry.status))));
    LUMENO_CHECK(
        set_item(dict.get(), "dependencies", py::new_str_list(entry.dependencies.views())));
    LUMENO_CHECK(set_item(dict.get(), "expression",
                          entry.expression ? py::new_str(*entry.expression) : none()));
    return dict;
}

Result<PyObject*> item(PyObject* dict, const char* key) {
    if (!PyDict_Check(dict)) return std::unexpected(py::type_error("an entry must be a dict"));
    PyObject* value = PyDict_GetItemString(dict, key);
    if (value == nullptr) {
        return std::unexpected(py::key_error(std::string("entry has no '") + key + "'"));
    }
    return value;
}

Result<std::string> str_item(PyObject* dict, const char* key) {
    LUMENO_TRY(value, item(dict, key));
    LUMENO_TRY(text, py::str_param(key, value));
    return std::string(text);
}

Result<std::optional<double>> optional_float_item(PyObject* dict, const char* key) {
    LUMENO_TRY(value, item(dict, key));
    if (value == Py_None) return std::optional<double>();
    LUMENO_TRY(number, py::float_param(key, value));
    return std::optional<double>(number);
}

Result<std::vector<std::string>> str_list(const char* param, PyObject* sequence) {
    Ref fast = Ref::steal(PySequence_Fast(sequence, "expected a sequence of str"));
    if (!fast) return std::unexpected(py::fetch_error());
    std::vector<std::string> out;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
        LUMENO_TRY(text, py::str_param(param, PySequence_Fast_GET_ITEM(fast.get(), i)));
        out.emplace_back(text);
    }
    return out;
}

Result<ConstantStatus> status_from(const std::string& text) {
    for (auto status : {ConstantStatus::Seed, ConstantStatus::Cached, ConstantStatus::Pending,
                        ConstantStatus::External}) {
        if (registry::status_text(status) == text) return status;
    }
    return std::unexpected(py::ErrorValue::deferred(PyExc_ValueError, "unknown status " + text));
}

Result<ConstantEntry> entry_from(PyObject* dict) {
    ConstantEntry entry;
    LUMENO_TRY(name, str_item(dict, "name"));
    LUMENO_TRY(value, optional_float_item(dict, "value"));
    LUMENO_TRY(units, str_item(dict, "units"));
    LUMENO_TRY(uncertainty, optional_float_item(dict, "uncertainty"));
    LUMENO_TRY(status_name, str_item(dict, "status"));
    LUMENO_TRY(status, status_from(status_name));
    LUMENO_TRY(dependencies_object, item(dict, "dependencies"));
    LUMENO_TRY(dependencies, str_list("dependencies", dependencies_object));
    LUMENO_TRY(expression_object, item(dict, "expression"));
    const std::vector<std::string_view> dependency_views(dependencies.begin(), dependencies.end());
    entry.name = collections::InlineText(name);
    entry.value = value.value_or(0.0);
    entry.units = collections::InlineText(units);
    entry.uncertainty = uncertainty;
    entry.status = status;
    entry.dependencies = collections::TextList(dependency_views);
    if (expression_object != Py_None) {
        LUMENO_TRY(expression, py::str_param("expression", expression_object));
        entry.expression.emplace(expression);
    }
    return entry;
}

// ---- registry -------------------------------------------------------------

constexpr Signature<4> kFormulaSignature{"formula",
                                         {"name", "expression", "units", "dependencies"}};
Result<Ref> formula(Bound<4>& args) {
    LUMENO_TRY(name, py::str_param("name", args[0]));
    LUMENO_TRY(expression, py::str_param("expression", args[1]));
    LUMENO_TRY(units, py::str_param("units", args[2]));
    LUMENO_TRY(dependencies, str_list("dependencies", args[3]));
    std::vector<std::string_view> views(dependencies.begin(), dependencies.end());
    return entry_dict(registry::formula(name, expression, units, views));
}

constexpr Signature<1> kNameSignature{"registry_entry", {"name"}};
Result<Ref> registry_entry(Bound<1>& args) {
    LUMENO_TRY(name, py::str_param("name", args[0]));
    auto entry = registry::FormulasRegistry().get(name);
    if (!entry) return std::unexpected(py::key_error(entry.error().message()));
    return entry_dict(*entry);
}

// A copy handed out by get shares nothing with the stored entry.  `entry`
// is the name of a built-in entry, or an entry (a dict) to insert first:
// one with texts too long to keep inline, whose bytes live on the heap.
// Every byte of every owned text of the copy is overwritten in place, then
// every owned field of the copy is replaced, and the stored entry is read
// again.
constexpr Signature<1> kCopySignature{"copy_is_deep", {"entry"}};
Result<Ref> copy_is_deep(Bound<1>& args) {
    registry::FormulasRegistry registry;
    std::string name;
    if (PyDict_Check(args[0])) {
        LUMENO_TRY(inserted, entry_from(args[0]));
        name = inserted.name.str();
        registry.insert(std::move(inserted));
    } else {
        LUMENO_TRY(text, py::str_param("entry", args[0]));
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
    return entry_dict(*again);
}

constexpr Signature<1> kInsertSignature{"registry_insert", {"entry"}};
// Inserts `entry` into a new registry: (displaced entry or None, len,
// names, the entry now stored under its name).
Result<Ref> registry_insert(Bound<1>& args) {
    LUMENO_TRY(entry, entry_from(args[0]));
    const std::string name = entry.name.str();
    registry::FormulasRegistry registry;
    std::optional<ConstantEntry> displaced = registry.insert(std::move(entry));
    Ref displaced_object = none();
    if (displaced) {
        LUMENO_TRY(dict, entry_dict(*displaced));
        displaced_object = std::move(dict);
    }
    LUMENO_TRY(stored, entry_dict(*registry.get(name)));
    Ref length = py::require(PyLong_FromUnsignedLongLong(registry.len()));
    Ref names = py::new_str_list(registry.names());
    return py::require(
        PyTuple_Pack(4, displaced_object.get(), length.get(), names.get(), stored.get()));
}

constexpr Signature<3> kErrorSignature{"registry_error_message", {"kind", "text", "detail"}};
// The message of one RegistryError.  `detail` is the second payload where a
// kind has one: an errno for LoadFailed, a str for ExpressionParse.
Result<Ref> registry_error_message(Bound<3>& args) {
    using namespace registry;
    LUMENO_TRY(kind, py::str_param("kind", args[0]));
    LUMENO_TRY(text_view, py::str_param("text", args[1]));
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
        LUMENO_TRY(detail, py::str_param("detail", args[2]));
        error = RegistryError{ExpressionParse{text, std::string(detail)}};
    } else {
        return std::unexpected(py::ErrorValue::deferred(PyExc_ValueError, "unknown kind"));
    }
    return py::new_str(error.message());
}

Result<Ref> status_texts() {
    std::vector<std::string_view> texts;
    for (auto status : {ConstantStatus::Seed, ConstantStatus::Cached, ConstantStatus::Pending,
                        ConstantStatus::External}) {
        texts.push_back(registry::status_text(status));
    }
    return py::new_str_list(texts);
}

Result<Ref> shard_count() {
    return py::require(PyLong_FromSize_t(registry::FormulasRegistry().shard_count()));
}

// The random hash seed of a newly built registry.
Result<Ref> registry_hash_seed() {
    return py::require(PyLong_FromUnsignedLongLong(registry::FormulasRegistry().hash_seed()));
}

// The registry keeps its map private, and the map its shards.  The probe
// below reads them through member pointers named in explicit
// instantiations, where access rules do not apply to the names given: each
// instantiation defines the friend function that hands its pointer out.
template <class Tag, auto Member>
struct MemberOf {
    friend constexpr auto member(Tag) noexcept { return Member; }
};
struct RegistryStore {
    friend constexpr auto member(RegistryStore) noexcept;
};
template struct MemberOf<RegistryStore, &registry::FormulasRegistry::store_>;
using Store = std::remove_cvref_t<decltype(std::declval<const registry::FormulasRegistry&>().*
                                           member(RegistryStore{}))>;
struct StoreShards {
    friend constexpr auto member(StoreShards) noexcept;
};
template struct MemberOf<StoreShards, &Store::shards_>;

// Where a new registry puts each name: the names each shard's table holds,
// shard by shard, newest first.  The shard is what the map's own keyed hash
// of the name chose, so this shows the key it really hashes with.
Result<Ref> registry_placement() {
    const registry::FormulasRegistry registry;
    Ref shards = py::require(PyList_New(0));
    for (const auto& shard : registry.*member(RegistryStore{}).*member(StoreShards{})) {
        std::vector<collections::InlineText> names;
        shard.table.for_each_key([&](const collections::InlineText& key) { names.push_back(key); });
        Ref list = py::new_str_list(names);
        if (PyList_Append(shards.get(), list.get()) < 0) return std::unexpected(py::fetch_error());
    }
    return shards;
}

// The names of a new registry after an entry is inserted under each of
// `names`, as the registry lists them.
constexpr Signature<1> kNamesSignature{"registry_names_after_inserting", {"names"}};
Result<Ref> registry_names_after_inserting(Bound<1>& args) {
    LUMENO_TRY(names, str_list("names", args[0]));
    registry::FormulasRegistry registry;
    for (const std::string& name : names) {
        ConstantEntry entry;
        entry.name = collections::InlineText(name);
        registry.insert(std::move(entry));
    }
    return py::new_str_list(registry.names());
}

// Runs work(t) for t = 0 .. threads-1, each on a native thread of its own,
// with the interpreter lock released until all have finished.  What a
// worker throws is caught on its thread, and the first of it (in thread
// order) is thrown again here once every thread has ended and the lock is
// back: the caller's guard turns it into the Python exception it stands for.
// Should starting a thread throw, the threads already started are joined and
// the lock is taken back as that exception passes.
template <class Work>
void on_native_threads(unsigned threads, Work&& work) {
    std::vector<std::exception_ptr> thrown(threads);
    {
        const WithoutInterpreterLock unlocked;
        std::vector<std::jthread> workers;  // joined before the lock comes back
        workers.reserve(threads);
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([&work, &thrown, t] {
                try {
                    work(t);
                } catch (...) {
                    thrown[t] = std::current_exception();
                }
            });
        }
    }
    for (const std::exception_ptr& exception : thrown) {
        if (exception) std::rethrow_exception(exception);
    }
}

// Reads one registry from several native threads at once, with the
// interpreter lock released: every get, len and names must come back right.
// Returns (reads done, wrong answers).
constexpr Signature<2> kConcurrentSignature{"read_registry_concurrently", {"threads", "rounds"}};
Result<Ref> read_registry_concurrently(Bound<2>& args) {
    LUMENO_TRY(threads_count, count_param("threads", args[0]));
    LUMENO_TRY(rounds_count, count_param("rounds", args[1]));
    const auto threads = static_cast<unsigned>(std::min<std::uint64_t>(threads_count, 64));
    const auto rounds = static_cast<unsigned>(std::min<std::uint64_t>(rounds_count, 1u << 20));

    const registry::FormulasRegistry registry;
    const std::vector<collections::InlineText> names = registry.names();
    std::vector<double> values;
    for (const auto& name : names) values.push_back(registry.get(name)->value);

    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> wrong{0};
    on_native_threads(threads, [&](unsigned t) {
        std::uint64_t done = 0;
        std::uint64_t bad = 0;
        for (unsigned round = 0; round < rounds; ++round) {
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
    return py::require(Py_BuildValue("(KK)", static_cast<unsigned long long>(reads.load()),
                                     static_cast<unsigned long long>(wrong.load())));
}

// Writers insert new names (and replace existing ones with equal entries)
// while readers look names up, all on native threads with the interpreter
// lock released.  Returns (final len, wrong answers).
constexpr Signature<2> kWriteReadSignature{"write_and_read_concurrently", {"threads", "rounds"}};
Result<Ref> write_and_read_concurrently(Bound<2>& args) {
    LUMENO_TRY(threads_count, count_param("threads", args[0]));
    LUMENO_TRY(rounds_count, count_param("rounds", args[1]));
    const auto threads = static_cast<unsigned>(std::min<std::uint64_t>(threads_count, 64));
    const auto rounds = static_cast<unsigned>(std::min<std::uint64_t>(rounds_count, 1u << 20));

    registry::FormulasRegistry registry;
    const std::vector<collections::InlineText> names = registry.names();
    std::atomic<std::uint64_t> wrong{0};
    on_native_threads(threads, [&](unsigned t) {
        std::uint64_t bad = 0;
        for (unsigned round = 0; round < rounds; ++round) {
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
    return py::require(Py_BuildValue("(KK)", static_cast<unsigned long long>(registry.len()),
                                     static_cast<unsigned long long>(wrong.load())));
}

// A deliberate data race (plain increments from several threads), so that
// the ThreadSanitizer run can show it reports one.
constexpr Signature<1> kRaceSignature{"racy_increments", {"threads"}};
Result<Ref> racy_increments(Bound<1>& args) {
    LUMENO_TRY(threads_count, count_param("threads", args[0]));
    const auto threads = static_cast<unsigned>(std::min<std::uint64_t>(threads_count, 64));
    long counter = 0;
    on_native_threads(threads, [&counter](unsigned) {
        for (int i = 0; i < 10000; ++i) {
            long seen = *static_cast<volatile long*>(&counter);
            *static_cast<volatile long*>(&counter) = seen + 1;
        }
    });
    return py::require(PyLong_FromLong(counter));
}

// A deliberate signed overflow once `count` passes INT_MAX - 1, so that the
// builds with UndefinedBehaviorSanitizer can show it reports one.
constexpr Signature<1> kOverflowSignature{"overflow_int", {"count"}};
Result<Ref> overflow_int(Bound<1>& args) {
    LUMENO_TRY(count, count_param("count", args[0]));
    volatile int total = std::numeric_limits<int>::max() - 1;
    for (std::uint64_t i = 0; i < count; ++i) total = total + 1;
    return py::require(PyLong_FromLong(total));
}

// Asks a 64-byte arena for `bytes` aligned to `alignment`: once while it is
// built, then, sealed, 1000 times on each of `threads` native threads at
// once, as inserts into a built registry do.  Whether every block came back,
// aligned.
constexpr Signature<3> kArenaSignature{"arena_allocate", {"bytes", "alignment", "threads"}};
Result<Ref> arena_allocate(Bound<3>& args) {
    LUMENO_TRY(bytes, size_param("bytes", args[0]));
    LUMENO_TRY(alignment, size_param("alignment", args[1]));
    LUMENO_TRY(threads_count, count_param("threads", args[2]));
    const auto threads = static_cast<unsigned>(std::min<std::uint64_t>(threads_count, 64));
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
// A request names its alignment; none is the arena's by default.
template <class Arena>
concept AllocatesWithoutAlignment = requires(Arena& arena) { arena.allocate(std::size_t{8}); };
static_assert(!AllocatesWithoutAlignment<collections::BuildArena<64>>);

// ---- keyed hash -----------------------------------------------------------

Result<std::string_view> bytes_param(PyObject* object) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(object, &data, &size) < 0)
        return std::unexpected(py::fetch_error());
    return std::string_view(data, static_cast<std::size_t>(size));
}

constexpr Signature<2> kHashSignature{"wyhash", {"data", "seed"}};
Result<Ref> wyhash(Bound<2>& args) {
    LUMENO_TRY(data, bytes_param(args[0]));
    const unsigned long long seed = PyLong_AsUnsignedLongLong(args[1]);
    if (seed == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return std::unexpected(py::fetch_error());
    }
    return py::require(PyLong_FromUnsignedLongLong(collections::wyhash(data, seed)));
}

// ---- number and JSON text -------------------------------------------------

constexpr Signature<1> kValueSignature{"value", {"value"}};
Result<Ref> expression_text(Bound<1>& args) {
    LUMENO_TRY(value, py::float_param("value", args[0]));
    return py::new_str(registry::expression_text(value));
}

Result<Ref> json_number(Bound<1>& args) {
    LUMENO_TRY(value, py::float_param("value", args[0]));
    datasheet::JsonText out;
    const datasheet::JsonValue json = datasheet::number_or_null(value);
    if (const double* number = std::get_if<double>(&json)) {
        datasheet::append_json_number(out, *number);
    } else {
        out.append("null");
    }
    return py::new_str(out.view());
}

constexpr Signature<1> kBytesSignature{"json_string", {"data"}};
Result<Ref> json_string(Bound<1>& args) {
    LUMENO_TRY(data, bytes_param(args[0]));
    datasheet::JsonText out;
    datasheet::append_json_string(out, data);
    return py::require(
        PyBytes_FromStringAndSize(out.view().data(), static_cast<Py_ssize_t>(out.view().size())));
}

constexpr Signature<1> kEntrySignature{"datasheet_json", {"entry"}};
Result<Ref> datasheet_json(Bound<1>& args) {
    LUMENO_TRY(entry, entry_from(args[0]));
    datasheet::JsonText text;
    datasheet::Datasheet(entry).write_json(text);
    return py::new_str(text.view());
}

// ---- quarks ---------------------------------------------------------------

Result<Ref> quark_dict(const quarks::QuarkEntry& entry) {
    Ref dict = py::require(PyDict_New());
    LUMENO_CHECK(set_item(dict.get(), "name", py::new_str(entry.name)));
    LUMENO_CHECK(
        set_item(dict.get(), "generation", py::require(PyLong_FromLong(entry.generation))));
    LUMENO_CHECK(
        set_item(dict.get(), "phi_power", py::require(PyLong_FromUnsignedLong(entry.phi_power))));
    LUMENO_CHECK(set_item(dict.get(), "mass_mev", py::new_float(entry.mass_mev)));
    LUMENO_CHECK(set_item(dict.get(), "mass_ratio", py::new_float(entry.mass_ratio)));
    LUMENO_CHECK(set_item(dict.get(), "attributes",
                          py::require(PyLong_FromSize_t(entry.attributes.size()))));
    return dict;
}

Result<Ref> quark_list(const std::vector<quarks::QuarkEntry>& entries) {
    Ref list = py::require(PyList_New(0));
    for (const auto& entry : entries) {
        LUMENO_TRY(dict, quark_dict(entry));
        if (PyList_Append(list.get(), dict.get()) < 0) return std::unexpected(py::fetch_error());
    }
    return list;
}

// The standard-model registry's rows as it stores them, in name order.
Result<Ref> standard_model() {
    const auto registry = quarks::QuarkRegistry::standard_model();
    std::vector<quarks::QuarkEntry> rows;
    for (const auto& name : registry.names()) rows.push_back(*registry.find(name));
    LUMENO_TRY(list, quark_list(rows));
    Ref length = py::require(PyLong_FromUnsignedLongLong(registry.len()));
    return py::require(PyTuple_Pack(2, length.get(), list.get()));
}

// Inserts a quark (name, mass_mev) into the standard-model registry:
// (len, names, the entry now stored under the name).
constexpr Signature<2> kQuarkInsertSignature{"quark_insert", {"name", "mass_mev"}};
Result<Ref> quark_insert(Bound<2>& args) {
    LUMENO_TRY(name, py::str_param("name", args[0]));
    LUMENO_TRY(mass, py::float_param("mass_mev", args[1]));
    auto registry = quarks::QuarkRegistry::standard_model();
    quarks::QuarkEntry entry;
    entry.name = collections::InlineText(name);
    entry.mass_mev = mass;
    registry.insert(std::move(entry));
    Ref length = py::require(PyLong_FromUnsignedLongLong(registry.len()));
    Ref names = py::new_str_list(registry.names());
    LUMENO_TRY(stored, quark_dict(*registry.find(name)));
    return py::require(PyTuple_Pack(3, length.get(), names.get(), stored.get()));
}

// ---- CKM matrix -----------------------------------------------------------

constexpr Signature<2> kUnitarySignature{"is_unitary", {"elements", "tol"}};
Result<Ref> is_unitary(Bound<2>& args) {
    Ref fast = Ref::steal(PySequence_Fast(args[0], "elements must be a sequence"));
    if (!fast) return std::unexpected(py::fetch_error());
    if (PySequence_Fast_GET_SIZE(fast.get()) != 9) {
        return std::unexpected(py::ErrorValue::deferred(PyExc_ValueError, "nine elements"));
    }
    ckm::CKMMatrix matrix;
    for (std::size_t i = 0; i < 9; ++i) {
        LUMENO_TRY(element,
                   py::float_param("elements", PySequence_Fast_GET_ITEM(
                                                   fast.get(), static_cast<Py_ssize_t>(i))));
        matrix.elements[i] = element;
    }
    LUMENO_TRY(tol, py::float_param("tol", args[1]));
    return py::new_bool(matrix.is_unitary(tol));
}

}  // namespace

PyMethodDef domain_probe_functions[] = {
    {"formula", as_cfunction(&entry<4, kFormulaSignature, &formula>), METH_FASTCALL | METH_KEYWORDS,
     "formula(name, expression, units, dependencies)\n--\n\nA formula entry, as a dict."},
    {"registry_entry", as_cfunction(&entry<1, kNameSignature, &registry_entry>),
     METH_FASTCALL | METH_KEYWORDS,
     "registry_entry(name)\n--\n\nThe whole entry a new registry holds under `name`."},
    {"copy_is_deep", as_cfunction(&entry<1, kCopySignature, &copy_is_deep>),
     METH_FASTCALL | METH_KEYWORDS,
     "copy_is_deep(entry)\n--\n\n"
     "The stored entry (a built-in name, or a dict inserted first), read again after its copy "
     "was changed."},
    {"registry_insert", as_cfunction(&entry<1, kInsertSignature, &registry_insert>),
     METH_FASTCALL | METH_KEYWORDS,
     "registry_insert(entry)\n--\n\n(displaced, len, names, stored) after inserting `entry`."},
    {"registry_error_message", as_cfunction(&entry<3, kErrorSignature, &registry_error_message>),
     METH_FASTCALL | METH_KEYWORDS,
     "registry_error_message(kind, text, detail)\n--\n\nThe message of one RegistryError."},
    {"status_texts", as_cfunction(&entry_noargs<&status_texts>), METH_NOARGS,
     "status_texts()\n--\n\nThe texts of the four statuses, in order."},
    {"shard_count", as_cfunction(&entry_noargs<&shard_count>), METH_NOARGS,
     "shard_count()\n--\n\nThe shard count of a new registry."},
    {"registry_hash_seed", as_cfunction(&entry_noargs<&registry_hash_seed>), METH_NOARGS,
     "registry_hash_seed()\n--\n\nThe random hash seed of a new registry."},
    {"registry_placement", as_cfunction(&entry_noargs<&registry_placement>), METH_NOARGS,
     "registry_placement()\n--\n\nThe names each shard of a new registry holds, shard by shard."},
    {"registry_names_after_inserting",
     as_cfunction(&entry<1, kNamesSignature, &registry_names_after_inserting>),
     METH_FASTCALL | METH_KEYWORDS,
     "registry_names_after_inserting(names)\n--\n\n"
     "A new registry's names after an entry is inserted under each of `names`."},
    {"read_registry_concurrently",
     as_cfunction(&entry<2, kConcurrentSignature, &read_registry_concurrently>),
     METH_FASTCALL | METH_KEYWORDS,
     "read_registry_concurrently(threads, rounds)\n--\n\n"
     "Read one registry from native threads: (reads, wrong answers)."},
    {"write_and_read_concurrently",
     as_cfunction(&entry<2, kWriteReadSignature, &write_and_read_concurrently>),
     METH_FASTCALL | METH_KEYWORDS,
     "write_and_read_concurrently(threads, rounds)\n--\n\n"
     "Insert and read on native threads at once: (final len, wrong answers)."},
    {"racy_increments", as_cfunction(&entry<1, kRaceSignature, &racy_increments>),
     METH_FASTCALL | METH_KEYWORDS,
     "racy_increments(threads)\n--\n\nA deliberate data race between native threads."},
    {"overflow_int", as_cfunction(&entry<1, kOverflowSignature, &overflow_int>),
     METH_FASTCALL | METH_KEYWORDS,
     "overflow_int(count)\n--\n\nAdd 1 `count` times to INT_MAX - 1: a deliberate overflow."},
    {"arena_allocate", as_cfunction(&entry<3, kArenaSignature, &arena_allocate>),
     METH_FASTCALL | METH_KEYWORDS,
     "arena_allocate(bytes, alignment, threads)\n--\n\n"
     "Ask an arena for blocks, built and then sealed: whether all came back aligned."},
    {"wyhash", as_cfunction(&entry<2, kHashSignature, &wyhash>), METH_FASTCALL | METH_KEYWORDS,
     "wyhash(data, seed)\n--\n\nThe keyed hash of `data` under `seed`."},
    {"expression_text", as_cfunction(&entry<1, kValueSignature, &expression_text>),
     METH_FASTCALL | METH_KEYWORDS,
     "expression_text(value)\n--\n\nA number as a formula expression."},
    {"json_number", as_cfunction(&entry<1, kValueSignature, &json_number>),
     METH_FASTCALL | METH_KEYWORDS, "json_number(value)\n--\n\nA number as datasheet JSON."},
    {"json_string", as_cfunction(&entry<1, kBytesSignature, &json_string>),
     METH_FASTCALL | METH_KEYWORDS, "json_string(data)\n--\n\nBytes as a datasheet JSON string."},
    {"datasheet_json", as_cfunction(&entry<1, kEntrySignature, &datasheet_json>),
     METH_FASTCALL | METH_KEYWORDS, "datasheet_json(entry)\n--\n\nThe datasheet text of `entry`."},
    {"standard_model", as_cfunction(&entry_noargs<&standard_model>), METH_NOARGS,
     "standard_model()\n--\n\n(len, rows) of the standard-model quark registry."},
    {"quark_insert", as_cfunction(&entry<2, kQuarkInsertSignature, &quark_insert>),
     METH_FASTCALL | METH_KEYWORDS,
     "quark_insert(name, mass_mev)\n--\n\n(len, names, stored) after an insert."},
    {"is_unitary", as_cfunction(&entry<2, kUnitarySignature, &is_unitary>),
     METH_FASTCALL | METH_KEYWORDS,
     "is_unitary(elements, tol)\n--\n\nThe row-norm test on any nine elements."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace lumeno::testing
