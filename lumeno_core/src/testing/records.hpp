// Conversions between Python objects and the domain's values, for the
// probes: to_python and from_python, through Value<T> for each kind of
// value.  A record lists its fields once, as (key, member) pairs, and is a
// dict; a vector is a list, a tuple a tuple.
#pragma once

#include "pyfacade/python.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "collections/inline_text.hpp"
#include "collections/text_list.hpp"
#include "pyfacade/args.hpp"
#include "pyfacade/convert.hpp"
#include "quarks/quark_registry.hpp"
#include "registry/constant_entry.hpp"

namespace lumeno::testing {

// ---- values ---------------------------------------------------------------

// Value<T>::to(value) makes the Python object of a T; Value<T>::from(key,
// object) reads one back, naming `key` in its errors.
template <class T>
struct Value;

template <>
struct Value<double> {
    static py::Result<py::Ref> to(double value) { return py::new_float(value); }
    static py::Result<double> from(const char* key, PyObject* object) {
        return py::float_param(key, object);
    }
};

// A bool as True or False, not as the int the integers below would make.
template <>
struct Value<bool> {
    static py::Result<py::Ref> to(bool value) { return py::new_bool(value); }
};

template <class Integer>
    requires std::is_integral_v<Integer>
struct Value<Integer> {
    static py::Result<py::Ref> to(Integer value) {
        if constexpr (std::is_signed_v<Integer>) {
            return py::require(PyLong_FromLongLong(value));
        } else {
            return py::require(PyLong_FromUnsignedLongLong(value));
        }
    }
};

template <>
struct Value<std::string_view> {
    static py::Result<py::Ref> to(std::string_view text) { return py::new_str(text); }
};

template <>
struct Value<collections::InlineText> {
    static py::Result<py::Ref> to(const collections::InlineText& text) { return py::new_str(text); }
    static py::Result<collections::InlineText> from(const char* key, PyObject* object) {
        LUMENO_TRY(text, py::str_param(key, object));
        return collections::InlineText(text);
    }
};

template <class T>
struct Value<std::optional<T>> {
    static py::Result<py::Ref> to(const std::optional<T>& value) {
        if (!value) return py::Ref::borrow(Py_None);
        return Value<T>::to(*value);
    }
    static py::Result<std::optional<T>> from(const char* key, PyObject* object) {
        if (object == Py_None) return std::optional<T>();
        LUMENO_TRY(value, Value<T>::from(key, object));
        return std::optional<T>(std::move(value));
    }
};

// Every status, in order.
inline constexpr std::array kStatuses{
    registry::ConstantStatus::Seed, registry::ConstantStatus::Cached,
    registry::ConstantStatus::Pending, registry::ConstantStatus::External};

// A status as its text.
template <>
struct Value<registry::ConstantStatus> {
    static py::Result<py::Ref> to(registry::ConstantStatus status) {
        return py::new_str(registry::status_text(status));
    }
    static py::Result<registry::ConstantStatus> from(const char* key, PyObject* object) {
        LUMENO_TRY(text, py::str_param(key, object));
        for (const auto status : kStatuses) {
            if (registry::status_text(status) == text) return status;
        }
        return std::unexpected(
            py::ErrorValue::deferred(PyExc_ValueError, "unknown status " + std::string(text)));
    }
};

// A map of attributes as a dict of str to float.
template <>
struct Value<std::map<std::string, double, std::less<>>> {
    static py::Result<py::Ref> to(const std::map<std::string, double, std::less<>>& map) {
        py::Ref dict = py::require(PyDict_New());
        for (const auto& [key, value] : map) {
            py::Ref number = py::new_float(value);
            if (PyDict_SetItemString(dict.get(), key.c_str(), number.get()) < 0) {
                return std::unexpected(py::fetch_error());
            }
        }
        return dict;
    }
};

// ---- records --------------------------------------------------------------

template <class R, class T>
struct Field {
    const char* key;
    T R::* member;
};

template <class R, class T>
constexpr Field<R, T> field(const char* key, T R::* member) {
    return {key, member};
}

// The fields of each record type, in dict order.
template <class R>
struct Fields;

// LUMENO_FIELDS(R, a, b, ...) defines Fields<R>: a field for each member
// named, whose dict key is the member's own name, so that each is written
// once.  The list is made by a macro that names itself again for the members
// after the first; that name is left for the next of LUMENO_RESCAN's passes
// to expand, and __VA_OPT__ ends the list after the last member.  The passes
// reach twelve members; past that a LUMENO_FIELD_LIST_AGAIN is left in the
// code, and the build fails.
#define LUMENO_FIELDS(R, ...)                                                               \
    template <>                                                                             \
    struct Fields<R> {                                                                      \
        static constexpr std::tuple list{LUMENO_RESCAN(LUMENO_FIELD_LIST(R, __VA_ARGS__))}; \
    }
#define LUMENO_FIELD_LIST(R, member, ...) \
    field(#member, &R::member) __VA_OPT__(, LUMENO_FIELD_LIST_AGAIN LUMENO_PARENS(R, __VA_ARGS__))
#define LUMENO_FIELD_LIST_AGAIN() LUMENO_FIELD_LIST
#define LUMENO_PARENS ()
#define LUMENO_RESCAN(...) LUMENO_RESCAN_4(LUMENO_RESCAN_4(__VA_ARGS__))
#define LUMENO_RESCAN_4(...) \
    LUMENO_RESCAN_1(LUMENO_RESCAN_1(LUMENO_RESCAN_1(LUMENO_RESCAN_1(__VA_ARGS__))))
#define LUMENO_RESCAN_1(...) __VA_ARGS__

LUMENO_FIELDS(registry::ConstantEntry, name, value, units, uncertainty, status, dependencies,
              expression);
LUMENO_FIELDS(quarks::QuarkEntry, name, generation, phi_power, mass_mev, mass_ratio, attributes);

template <class T>
concept Record = requires { Fields<T>::list; };

// Runs step(field) for each field of R in turn, until one fails.
template <Record R, class Step>
py::Result<void> for_each_field(Step&& step) {
    py::Result<void> outcome;
    const auto run = [&](const auto& field) {
        if (outcome) outcome = step(field);
    };
    std::apply([&](const auto&... fields) { (run(fields), ...); }, Fields<R>::list);
    return outcome;
}

// A record as a dict of its fields; from a dict, every field's key must be
// there.
template <Record R>
struct Value<R> {
    static py::Result<py::Ref> to(const R& record) {
        py::Ref dict = py::require(PyDict_New());
        const auto put = [&](const auto& field) -> py::Result<void> {
            using T = std::remove_cvref_t<decltype(record.*field.member)>;
            LUMENO_TRY(value, Value<T>::to(record.*field.member));
            if (PyDict_SetItemString(dict.get(), field.key, value.get()) < 0) {
                return std::unexpected(py::fetch_error());
            }
            return {};
        };
        LUMENO_CHECK(for_each_field<R>(put));
        return dict;
    }
    static py::Result<R> from(const char*, PyObject* dict) {
        if (!PyDict_Check(dict)) return std::unexpected(py::type_error("an entry must be a dict"));
        R record;
        const auto take = [&](const auto& field) -> py::Result<void> {
            using T = std::remove_cvref_t<decltype(record.*field.member)>;
            PyObject* item = PyDict_GetItemString(dict, field.key);
            if (item == nullptr) {
                return std::unexpected(
                    py::key_error(std::string("entry has no '") + field.key + "'"));
            }
            LUMENO_TRY(value, Value<T>::from(field.key, item));
            record.*field.member = std::move(value);
            return {};
        };
        LUMENO_CHECK(for_each_field<R>(take));
        return record;
    }
};

// ---- containers -----------------------------------------------------------

// A vector is a list; it is read from any sequence.
template <class T>
struct Value<std::vector<T>> {
    static py::Result<py::Ref> to(const std::vector<T>& items) {
        py::Ref list = py::require(PyList_New(0));
        for (const T& item : items) {
            LUMENO_TRY(object, Value<T>::to(item));
            if (PyList_Append(list.get(), object.get()) < 0) {
                return std::unexpected(py::fetch_error());
            }
        }
        return list;
    }
    static py::Result<std::vector<T>> from(const char* key, PyObject* object) {
        py::Ref fast = py::Ref::steal(
            PySequence_Fast(object, (std::string(key) + " must be a sequence").c_str()));
        if (!fast) return std::unexpected(py::fetch_error());
        std::vector<T> items;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
            LUMENO_TRY(item, Value<T>::from(key, PySequence_Fast_GET_ITEM(fast.get(), i)));
            items.push_back(std::move(item));
        }
        return items;
    }
};

// A text list is a list of str, read as a vector of texts.
template <>
struct Value<collections::TextList> {
    static py::Result<py::Ref> to(const collections::TextList& list) {
        return py::new_str_list(list.views());
    }
    static py::Result<collections::TextList> from(const char* key, PyObject* object) {
        LUMENO_TRY(texts, Value<std::vector<collections::InlineText>>::from(key, object));
        return collections::TextList(std::vector<std::string_view>(texts.begin(), texts.end()));
    }
};

template <class... T>
struct Value<std::tuple<T...>> {
    static py::Result<py::Ref> to(const std::tuple<T...>& items) {
        py::Ref tuple = py::require(PyTuple_New(sizeof...(T)));
        py::Result<void> outcome;
        Py_ssize_t i = 0;
        const auto put = [&](const auto& item) {
            if (!outcome) return;
            auto object = Value<std::remove_cvref_t<decltype(item)>>::to(item);
            if (!object) {
                outcome = std::unexpected(std::move(object).error());
            } else {
                PyTuple_SET_ITEM(tuple.get(), i++, object->release());
            }
        };
        std::apply([&](const auto&... each) { (put(each), ...); }, items);
        LUMENO_CHECK(std::move(outcome));
        return tuple;
    }
};

// ---- the conversions ------------------------------------------------------

template <class T>
py::Result<py::Ref> to_python(const T& value) {
    return Value<T>::to(value);
}

// The values as one tuple.
template <class... T>
py::Result<py::Ref> tuple_of(const T&... values) {
    return to_python(std::tuple<T...>(values...));
}

// A T from `object`, naming `key` in its errors: a parameter's conversion.
template <class T>
py::Result<T> from_python(const char* key, PyObject* object) {
    return Value<T>::from(key, object);
}

}  // namespace lumeno::testing
