// The facade's error value (deferred or fetched), the Result every step
// returns, and the ways an error value is made, raised and rendered.
#pragma once

#include "pyfacade/python.hpp"

#include <expected>
#include <memory>
#include <source_location>
#include <string>

#include "pyfacade/ref.hpp"

namespace lumeno::py {

class ErrorValue {
public:
    // An exception to create only when it is raised: the class and a str
    // message (its one argument), an object value (a str, or a tuple of
    // arguments), or no arguments at all.
    [[nodiscard]] static ErrorValue deferred(PyObject* type, std::string message);
    [[nodiscard]] static ErrorValue deferred(PyObject* type, Ref value);
    [[nodiscard]] static ErrorValue deferred_without_arguments(PyObject* type);
    // An exception the interpreter already raised, carried unchanged.
    [[nodiscard]] static ErrorValue fetched(Ref exception);

    ErrorValue(ErrorValue&&) noexcept = default;
    ErrorValue& operator=(ErrorValue&&) noexcept = default;
    // In line, so that dropping a Result that holds a value compiles away.
    [[gnu::always_inline]] ~ErrorValue() = default;

    // Sets the error as the interpreter's pending exception.  noexcept:
    // it runs no Python code (the classes of deferred errors are built-in
    // exceptions, and what it drops is a str or tuple made here, or the
    // interpreter's own bookkeeping of exception context).
    void raise() && noexcept;

    // The exception object itself, created now for a deferred error; if
    // creating it fails, the exception that failure raised instead.
    [[nodiscard]] Ref into_exception() &&;

private:
    // What the error holds lives on the heap: an error value is then one
    // pointer, and the Result of every call moves and drops in a few
    // instructions in line, where the full state took a call out of line on
    // every successful call too.  Errors are the rare path.
    struct State;
    struct Release {
        void operator()(State* state) const noexcept;
    };
    explicit ErrorValue(State* state) noexcept : state_(state) {}

    std::unique_ptr<State, Release> state_;
};

template <class T>
using Result = std::expected<T, ErrorValue>;

// The interpreter's pending exception, taken.  With none pending, the
// SystemError "attempted to fetch exception but none was set".  A pending
// NativeFault is not an ordinary error: it is reported and the native
// failure it carries resumes (this call does not return then).
[[nodiscard]] ErrorValue fetch_error();

[[nodiscard]] ErrorValue key_error(std::string message);
[[nodiscard]] ErrorValue type_error(std::string message);
[[nodiscard]] ErrorValue type_error(Ref message);

// "TypeName: message" and the traceback's frames, for failure messages
// that must say what went wrong underneath.
[[nodiscard]] std::string describe(ErrorValue&& error);

// An interpreter call that had to create an object failed: print its
// exception and end the call as an unrecoverable failure.
[[noreturn]] void api_failure(std::source_location where = std::source_location::current());

// A result that had to be a success held an error: an unrecoverable failure
// whose message renders that error.
[[noreturn]] void expectation_failed(ErrorValue&& error,
                                     std::source_location where = std::source_location::current());

// Checks that an interpreter call that returns a new reference succeeded.
[[nodiscard]] inline Ref require(PyObject* object,
                                 std::source_location where = std::source_location::current()) {
    if (object == nullptr) [[unlikely]]
        api_failure(where);
    return Ref::steal(object);
}

}  // namespace lumeno::py

// Evaluates a Result-returning expression; on error returns the error from
// the enclosing function, otherwise binds `name` to the value.
#define LUMENO_TRY(name, expression)                               \
    auto name##_result_ = (expression);                            \
    if (!name##_result_) [[unlikely]]                              \
        return std::unexpected(std::move(name##_result_).error()); \
    auto& name = *name##_result_

// Evaluates a Result<void>-returning expression and passes its error on.
#define LUMENO_CHECK(expression)                                      \
    do {                                                              \
        auto check_result_ = (expression);                            \
        if (!check_result_) [[unlikely]]                              \
            return std::unexpected(std::move(check_result_).error()); \
    } while (false)
