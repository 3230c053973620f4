// Benchmark floors, written straight on the C API with no facade in between:
// the least a call of each shape can cost here.
#include "pyfacade/python.hpp"

namespace lumeno::testing {
namespace {

// The 79-byte datasheet text of "n_gen".
constexpr char kNGenText[] =
    R"({"name":"n_gen","status":"Seed","uncertainty":null,"units":"count","value":3.0})";

// NoopType().noop(x): one argument, METH_FASTCALL | METH_KEYWORDS, returns None.
PyObject* noop(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs != 1 || kwnames != nullptr) {
        PyErr_SetString(PyExc_TypeError, "noop() takes exactly one positional argument");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef noop_methods[] = {
    {"noop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&noop)),
     METH_FASTCALL | METH_KEYWORDS, "noop($self, x)\n--\n\nDo nothing."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot noop_slots[] = {
    {Py_tp_methods, noop_methods},
    {Py_tp_doc, const_cast<char*>("The no-op floor of the benchmark.")},
    {0, nullptr},
};

PyType_Spec noop_spec = {"_lumeno_testing.NoopType", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT,
                         noop_slots};

// json_floor(): import json and call json.loads on the "n_gen" text, as
// py_get_constant must, and nothing else.  The two names are interned once,
// as py_get_constant keeps them.
PyObject* json_floor(PyObject*, PyObject*) {
    static PyObject* json_name = PyUnicode_InternFromString("json");
    static PyObject* loads_name = PyUnicode_InternFromString("loads");
    if (json_name == nullptr || loads_name == nullptr) return nullptr;
    PyObject* json = PyImport_Import(json_name);
    if (json == nullptr) return nullptr;
    PyObject* text = PyUnicode_FromStringAndSize(kNGenText, sizeof kNGenText - 1);
    PyObject* result =
        text == nullptr ? nullptr : PyObject_CallMethodOneArg(json, loads_name, text);
    Py_XDECREF(text);
    Py_DECREF(json);
    return result;
}

}  // namespace

PyObject* create_noop_type() {
    return PyType_FromSpec(&noop_spec);
}

PyMethodDef bench_floor_functions[] = {
    {"json_floor", &json_floor, METH_NOARGS,
     "json_floor()\n--\n\njson.loads of the n_gen datasheet text, imported each call."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace lumeno::testing
