// Test entries for limits and locks that need exact inputs: a class whose
// len() is any count given as an exact int, inserts into one registry from
// several native threads at once, checked entry by entry, an arena's
// equality as a memory resource and a destructor that ends in an error value.
#include "pyfacade/python.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "collections/arena.hpp"
#include "collections/inline_text.hpp"
#include "pyfacade/call_guard.hpp"
#include "pyfacade/convert.hpp"
#include "pyfacade/slots.hpp"
#include "registry/formulas_registry.hpp"
#include "testing/entry.hpp"
#include "testing/probes.hpp"

namespace lumeno::testing {
namespace {

using py::Bound;
using py::Ref;
using py::Result;
using py::Signature;

// A whole count from 0 to 2**64 - 1, given as an int, exactly: a float
// cannot hold every count near the largest Py_ssize_t.
Result<std::uint64_t> exact_count_param(const char* param, PyObject* object) {
    if (!PyLong_Check(object)) {
        return std::unexpected(py::type_error(std::string(param) + " must be an int"));
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(object);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return std::unexpected(py::fetch_error());
    }
    return static_cast<std::uint64_t>(value);
}

// ---- ExactLength: len() of any count ----------------------------------------

struct ExactLengthPayload {
    std::uint64_t length = 0;
    [[nodiscard]] std::uint64_t len() const noexcept { return length; }
};

constexpr char kExactLengthNewQualname[] = "ExactLength.__new__";
ExactLengthPayload no_length() {
    return ExactLengthPayload{};
}

constexpr Signature<1> kOfSignature{"ExactLength.of", {"length"}};
PyObject* exact_length_of(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_object([&]() -> Result<Ref> {
        LUMENO_TRY(bound, py::bind(kOfSignature, args, nargs, kwnames));
        LUMENO_TRY(length, exact_count_param("length", bound[0]));
        return py::new_instance<ExactLengthPayload>(
            exact_length_class.get_for_call(), [length] { return ExactLengthPayload{length}; });
    });
}

PyMethodDef exact_length_methods[] = {
    {"of", as_cfunction(&exact_length_of), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "of(length)\n--\n\nAn ExactLength whose len() is `length`, an int from 0 to 2**64 - 1."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- inserts from native threads ---------------------------------------------

// Each of `threads` native threads inserts `per_thread` entries under names
// of its own into one registry, all at once with the interpreter lock
// released; then every entry is read back on this thread.  Returns (len,
// names listed, entries missing or wrong).  The value of the entry t_i is
// t * per_thread + i, so an entry that lands under another's name shows.
constexpr Signature<2> kInsertSignature{"insert_concurrently", {"threads", "per_thread"}};
Result<Ref> insert_concurrently(Bound<2>& args) {
    LUMENO_TRY(threads_count, exact_count_param("threads", args[0]));
    LUMENO_TRY(per_thread_count, exact_count_param("per_thread", args[1]));
    const auto threads = static_cast<unsigned>(std::min<std::uint64_t>(threads_count, 64));
    const auto per_thread =
        static_cast<unsigned>(std::min<std::uint64_t>(per_thread_count, 1u << 16));
    const auto name_of = [](unsigned t, unsigned i) {
        return "t" + std::to_string(t) + "_" + std::to_string(i);
    };

    registry::FormulasRegistry registry;
    std::vector<std::exception_ptr> thrown(threads);
    {
        const WithoutInterpreterLock unlocked;
        std::atomic<unsigned> ready{0};
        std::vector<std::jthread> workers;  // joined before the lock comes back
        workers.reserve(threads);
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                try {
                    // Start together, so that the inserts overlap.
                    ++ready;
                    while (ready.load() < threads) std::this_thread::yield();
                    for (unsigned i = 0; i < per_thread; ++i) {
                        registry::ConstantEntry entry;
                        entry.name = collections::InlineText(name_of(t, i));
                        entry.value = static_cast<double>(t * per_thread + i);
                        registry.insert(std::move(entry));
                    }
                } catch (...) {
                    thrown[t] = std::current_exception();
                }
            });
        }
    }
    for (const std::exception_ptr& exception : thrown) {
        if (exception) std::rethrow_exception(exception);
    }

    std::uint64_t wrong = 0;
    for (unsigned t = 0; t < threads; ++t) {
        for (unsigned i = 0; i < per_thread; ++i) {
            const std::string name = name_of(t, i);
            auto entry = registry.get(name);
            wrong += !entry || entry->name != name ||
                     entry->value != static_cast<double>(t * per_thread + i);
        }
    }
    return py::require(Py_BuildValue("(KnK)", static_cast<unsigned long long>(registry.len()),
                                     static_cast<Py_ssize_t>(registry.names().size()),
                                     static_cast<unsigned long long>(wrong)));
}

// ---- memory resources and destructors ----------------------------------------

// Whether an arena, as a memory resource, is equal to itself and to another
// arena: memory may go back only to the arena it came from.
Result<Ref> arena_equality() {
    collections::BuildArena<64> one;
    collections::BuildArena<64> other;
    const std::pmr::memory_resource& resource = one;
    Ref same = py::new_bool(resource.is_equal(one));
    Ref different = py::new_bool(resource.is_equal(other));
    return py::require(PyTuple_Pack(2, same.get(), different.get()));
}

// A destructor's body that ends with an error value rather than a failure:
// the KeyError is reported as unraisable, and the destructor returns.
Result<Ref> destructor_error() {
    py::guard_destructor(
        []() -> Result<void> { return std::unexpected(py::key_error("a destructor's error")); });
    return none();
}

}  // namespace

py::ClassObject exact_length_class{py::ClassSpec{
    "ExactLength",
    "()",
    "A test class whose len() is any count: ExactLength.of(length).",
    "ExactLength.of(length)",
    sizeof(py::Instance<ExactLengthPayload>),
    &py::new_without_arguments<ExactLengthPayload, kExactLengthNewQualname, &no_length>,
    &py::length_of_payload<ExactLengthPayload, exact_length_class>,
    exact_length_methods,
    &py::dealloc_instance<ExactLengthPayload>,
}};

PyMethodDef edge_probe_functions[] = {
    {"insert_concurrently", as_cfunction(&entry<2, kInsertSignature, &insert_concurrently>),
     METH_FASTCALL | METH_KEYWORDS,
     "insert_concurrently(threads, per_thread)\n--\n\n"
     "Insert into one registry from native threads at once: (len, names, wrong entries)."},
    {"arena_equality", as_cfunction(&entry_noargs<&arena_equality>), METH_NOARGS,
     "arena_equality()\n--\n\n(an arena is equal to itself, to another arena)."},
    {"destructor_error", as_cfunction(&entry_noargs<&destructor_error>), METH_NOARGS,
     "destructor_error()\n--\n\nEnd a destructor's guarded body with a KeyError value."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace lumeno::testing
