// An entry point declared once: its qualified name, parameters, receiver and
// docstring make, at compile time, the argument parser's view of it, its
// text signature and its PyMethodDef.
#pragma once

#include "pyfacade/python.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "pyfacade/args.hpp"
#include "pyfacade/call_guard.hpp"

namespace lumeno::py {

// What the entry receives before its parameters: the module (a module
// function), the instance ($self in the text signature), or nothing (a
// static method).
enum class Receiver : unsigned char { module, instance, none };

// One entry point.  Every parameter is required and may be given by position
// or by its name; an entry with none is called without arguments.
template <std::size_t N>
struct EntryPoint {
    const char* qualname;  // as messages show it: "PyFormulasRegistry.get"
    std::array<const char*, N> params;
    const char* doc;  // the docstring after the text signature
    Receiver receiver;

    // The name it is registered under: the qualified name's last part.
    [[nodiscard]] constexpr const char* name() const {
        return qualname + (std::string_view(qualname).rfind('.') + 1);  // npos + 1 is 0
    }

    [[nodiscard]] constexpr int flags() const {
        return (N == 0 ? METH_NOARGS : METH_FASTCALL | METH_KEYWORDS) |
               (receiver == Receiver::none ? METH_STATIC : 0);
    }

    // "get($self, name)\n--\n\n" and the docstring: what the interpreter reads
    // __text_signature__ and __doc__ from.
    [[nodiscard]] constexpr std::string full_doc() const {
        std::string out = name();
        out += '(';
        if (receiver == Receiver::instance) out += N == 0 ? "$self" : "$self, ";
        for (std::size_t i = 0; i < N; ++i) {
            if (i > 0) out += ", ";
            out += params[i];
        }
        out += ")\n--\n\n";
        out += doc;
        return out;
    }
};

// Declares an entry point with the receiver R: module_function("echo",
// {"text", "number"}, "doc"); method(...) and static_method(...) alike;
// without the braces for an entry with no parameters.
template <Receiver R>
struct Declare {
    template <std::size_t N>
    consteval EntryPoint<N> operator()(const char* qualname, const char* const (&params)[N],
                                       const char* doc) const {
        return {qualname, std::to_array(params), doc, R};
    }
    consteval EntryPoint<0> operator()(const char* qualname, const char* doc) const {
        return {qualname, {}, doc, R};
    }
};
inline constexpr Declare<Receiver::module> module_function;
inline constexpr Declare<Receiver::instance> method;
inline constexpr Declare<Receiver::none> static_method;

namespace detail {

// The text signature and docstring of `Entry` as one NUL-terminated array in
// read-only data: built by the compiler, so registering it costs nothing.
template <const auto& Entry>
inline constexpr auto kFullDoc = [] {
    constexpr std::size_t size = Entry.full_doc().size();
    std::array<char, size + 1> out{};
    const std::string text = Entry.full_doc();
    for (std::size_t i = 0; i < size; ++i) out[i] = text[i];
    return out;
}();

}  // namespace detail

// The bound arguments of a call of `Entry`, in parameter order (borrowed).
// The conversions name the parameter from the declaration in their errors.
template <const auto& Entry>
class Args {
public:
    static constexpr std::size_t kCount = Entry.params.size();

    constexpr Args() = default;
    explicit Args(const Bound<kCount>& bound) noexcept : bound_(bound) {}

    [[nodiscard]] PyObject* operator[](std::size_t i) const noexcept { return bound_[i]; }

    // The argument of parameter I through `Convert(param_name, object)`.
    template <std::size_t I, auto Convert>
    [[nodiscard, gnu::always_inline]] auto get() const {
        static_assert(I < kCount, "the entry has no such parameter");
        return Convert(Entry.params[I], bound_[I]);
    }
    template <std::size_t I>
    [[nodiscard, gnu::always_inline]] Result<std::string_view> str() const {
        return get<I, &str_param>();
    }
    template <std::size_t I>
    [[nodiscard, gnu::always_inline]] Result<double> number() const {
        return get<I, &float_param>();
    }

private:
    Bound<kCount> bound_{};
};

namespace detail {

// Calls the body in whichever of its four shapes it takes: (self, args),
// (args), (self) or ().  The receiver is the module for a module function
// and null for a static method.
template <const auto& Entry, auto Body>
[[gnu::always_inline]] inline Result<Ref> run_body(PyObject* self, const Args<Entry>& args) {
    using B = decltype(Body);
    if constexpr (std::is_invocable_v<B, PyObject*, const Args<Entry>&>) {
        return Body(self, args);
    } else if constexpr (std::is_invocable_v<B, const Args<Entry>&>) {
        return Body(args);
    } else if constexpr (std::is_invocable_v<B, PyObject*>) {
        return Body(self);
    } else {
        return Body();
    }
}

template <const auto& Entry, auto Body>
PyObject* call_without_arguments(PyObject* self, PyObject*) {
    return guard_object([self] [[gnu::always_inline]] () -> Result<Ref> {
        return run_body<Entry, Body>(self, Args<Entry>());
    });
}

template <const auto& Entry, auto Body>
PyObject* call_with_arguments(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return guard_object([&] [[gnu::always_inline]] () -> Result<Ref> {
        LUMENO_TRY(bound, bind(Entry.qualname, Entry.params, args, nargs, kwnames));
        return run_body<Entry, Body>(self, Args<Entry>(bound));
    });
}

}  // namespace detail

// The PyMethodDef of `Entry`, whose body `Body` returns the result:
// argument binding, the call guard and the calling convention come from the
// declaration.
template <const auto& Entry, auto Body>
[[nodiscard]] PyMethodDef method_def() {
    PyCFunction function = nullptr;
    if constexpr (Args<Entry>::kCount == 0) {
        function = &detail::call_without_arguments<Entry, Body>;
    } else {
        function = reinterpret_cast<PyCFunction>(
            reinterpret_cast<void (*)()>(&detail::call_with_arguments<Entry, Body>));
    }
    return {Entry.name(), function, Entry.flags(), detail::kFullDoc<Entry>.data()};
}

// The end of a method table.
inline constexpr PyMethodDef kEndOfMethods{nullptr, nullptr, 0, nullptr};

}  // namespace lumeno::py
