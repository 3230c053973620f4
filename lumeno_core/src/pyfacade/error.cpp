// Error values: creating, raising, fetching and rendering them.
#include "pyfacade/error.hpp"

#include <cstring>
#include <string>
#include <variant>

#include "pyfacade/native_fault.hpp"
#include "runtime/failure.hpp"

namespace lumeno::py {
namespace {

constexpr const char* kNothingPending = "attempted to fetch exception but none was set";
constexpr const char* kFailedExpectation = "a result that had to be a success held an error";

std::string utf8_or(PyObject* text, const char* fallback) {
    if (text != nullptr) {
        Py_ssize_t size = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) {
            return std::string(utf8, static_cast<std::size_t>(size));
        }
    }
    PyErr_Clear();
    return fallback;
}

// The type's __name__, as PyType_GetName gives it, made without allocating:
// a description is wanted just when the interpreter may have run out of
// memory.  A heap type holds its name as a str already; a static type's
// name would be a new str, but it is the text after the last dot of tp_name.
// The limited API cannot read tp_name, so the abi3 build asks every type for
// its name, and a static type whose name cannot be made reads as "?".
std::string type_name(PyTypeObject* type) {
#if defined(Py_LIMITED_API)
    return utf8_or(Ref::steal(PyType_GetName(type)).get(), "?");
#else
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        return utf8_or(Ref::steal(PyType_GetName(type)).get(), "?");
    }
    const char* dot = std::strrchr(type->tp_name, '.');
    return dot != nullptr ? dot + 1 : type->tp_name;
#endif
}

// ' | File "x.py", line 3, in f' for each frame of the traceback.
#if defined(Py_LIMITED_API)
// The traceback and code objects are opaque in the limited API: their fields
// are read as attributes, and one that cannot be read ends the walk.
Ref attribute(PyObject* object, const char* name) {
    Ref value = Ref::steal(PyObject_GetAttrString(object, name));
    if (!value) PyErr_Clear();
    return value;
}

void append_traceback(std::string& out, PyObject* exception) {
    Ref tb = Ref::steal(PyException_GetTraceback(exception));
    while (tb && tb.get() != Py_None) {
        Ref frame = attribute(tb.get(), "tb_frame");
        Ref code = frame ? attribute(frame.get(), "f_code") : Ref();
        Ref line = attribute(tb.get(), "tb_lineno");
        if (!code || !line) return;
        const long lineno = PyLong_AsLong(line.get());
        if (lineno == -1 && PyErr_Occurred() != nullptr) PyErr_Clear();
        out.append(" | File \"")
            .append(utf8_or(attribute(code.get(), "co_filename").get(), "?"))
            .append("\", line ");
        out.append(std::to_string(lineno)).append(", in ");
        out.append(utf8_or(attribute(code.get(), "co_name").get(), "?"));
        tb = attribute(tb.get(), "tb_next");
    }
}
#else
void append_traceback(std::string& out, PyObject* exception) {
    Ref tb = Ref::steal(PyException_GetTraceback(exception));
    for (auto* frame = reinterpret_cast<PyTracebackObject*>(tb.get()); frame != nullptr;
         frame = frame->tb_next) {
        Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame->tb_frame)));
        auto* co = reinterpret_cast<PyCodeObject*>(code.get());
        out.append(" | File \"").append(utf8_or(co->co_filename, "?")).append("\", line ");
        out.append(std::to_string(frame->tb_lineno)).append(", in ");
        out.append(utf8_or(co->co_name, "?"));
    }
}
#endif

}  // namespace

struct ErrorValue::State {
    struct Deferred {
        PyObject* type;  // a class that lives as long as the process
        std::variant<std::monostate, std::string, Ref> value;
    };
    struct Fetched {
        Ref exception;
    };
    std::variant<Deferred, Fetched> held;
};

// noexcept, like the unique_ptr that calls it, because what a state still
// holds when it goes runs no Python code: a fetched exception is always
// taken out first (raised, or made the exception object), and a deferred
// value is a str or a tuple this module made.
void ErrorValue::Release::operator()(State* state) const noexcept {
    delete state;
}

ErrorValue ErrorValue::deferred(PyObject* type, std::string message) {
    return ErrorValue(new State{State::Deferred{type, std::move(message)}});
}

ErrorValue ErrorValue::deferred(PyObject* type, Ref value) {
    return ErrorValue(new State{State::Deferred{type, std::move(value)}});
}

ErrorValue ErrorValue::deferred_without_arguments(PyObject* type) {
    return ErrorValue(new State{State::Deferred{type, std::monostate{}}});
}

ErrorValue ErrorValue::fetched(Ref exception) {
    return ErrorValue(new State{State::Fetched{std::move(exception)}});
}

void ErrorValue::raise() && noexcept {
    const std::unique_ptr<State, Release> state = std::move(state_);
    if (auto* fetched = std::get_if<State::Fetched>(&state->held)) {
        PyErr_SetRaisedException(fetched->exception.release());
        return;
    }
    auto& deferred = std::get<State::Deferred>(state->held);
    if (std::holds_alternative<std::monostate>(deferred.value)) {
        PyErr_SetNone(deferred.type);
    } else if (auto* message = std::get_if<std::string>(&deferred.value)) {
        Ref text = Ref::steal(
            PyUnicode_FromStringAndSize(message->data(), static_cast<Py_ssize_t>(message->size())));
        if (text) PyErr_SetObject(deferred.type, text.get());
    } else {
        PyErr_SetObject(deferred.type, std::get<Ref>(deferred.value).get());
    }
}

Ref ErrorValue::into_exception() && {
    if (auto* fetched = std::get_if<State::Fetched>(&state_->held)) {
        return std::move(fetched->exception);
    }
    std::move(*this).raise();
    return Ref::steal(PyErr_GetRaisedException());
}

ErrorValue fetch_error() {
    Ref exception = Ref::steal(PyErr_GetRaisedException());
    if (!exception) return ErrorValue::deferred(PyExc_SystemError, kNothingPending);
    PyObject* fault = native_fault_class_if_created();
    if (fault != nullptr &&
        PyObject_TypeCheck(exception.get(), reinterpret_cast<PyTypeObject*>(fault))) [[unlikely]] {
        resume_native_fault(std::move(exception));
    }
    return ErrorValue::fetched(std::move(exception));
}

ErrorValue key_error(std::string message) {
    return ErrorValue::deferred(PyExc_KeyError, std::move(message));
}

ErrorValue type_error(std::string message) {
    return ErrorValue::deferred(PyExc_TypeError, std::move(message));
}

ErrorValue type_error(Ref message) {
    if (!message) return fetch_error();  // the message itself could not be made
    return ErrorValue::deferred(PyExc_TypeError, std::move(message));
}

std::string describe(ErrorValue&& error) {
    Ref exception = std::move(error).into_exception();
    if (!exception) {
        PyErr_Clear();
        return "(an error that could not be created)";
    }
    std::string out = type_name(Py_TYPE(exception.get()));
    out.append(": ").append(utf8_or(Ref::steal(PyObject_Str(exception.get())).get(), "?"));
    append_traceback(out, exception.get());
    return out;
}

void api_failure(std::source_location where) {
    if (PyErr_Occurred() != nullptr) PyErr_Print();
    runtime::fail("Python API call failed", where);
}

void expectation_failed(ErrorValue&& error, std::source_location where) {
    runtime::fail(std::string(kFailedExpectation) + ": " + describe(std::move(error)), where);
}

}  // namespace lumeno::py
