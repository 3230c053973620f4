// Benchmark floors, written straight on the C API with no facade in between:
// the least a call of each shape can cost here.
#include "pyfacade/python.hpp"

#include "testing/probes.hpp"

namespace lumeno::testing {
namespace {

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

// json_floor(text): import json and call json.loads on `text`, as
// py_get_constant must, the way the reference benchmark's floor does it:
// the module name made for each call, loads called by name with a format.
PyObject* json_floor(PyObject*, PyObject* text) {
    PyObject* name = PyUnicode_FromString("json");
    if (name == nullptr) return nullptr;
    PyObject* json = PyImport_Import(name);
    Py_DECREF(name);
    if (json == nullptr) return nullptr;
    PyObject* result = PyObject_CallMethod(json, "loads", "O", text);
    Py_DECREF(json);
    return result;
}

}  // namespace

PyObject* create_noop_type() {
    return PyType_FromSpec(&noop_spec);
}

namespace {

// Declared on the C API too, METH_O, so that nothing of the facade's
// argument binding is in the floor.
ProbeRegistration json_floor_probe{
    {"json_floor", &json_floor, METH_O,
     "json_floor(text)\n--\n\njson.loads of `text`, with json imported each call."}};

}  // namespace

}  // namespace lumeno::testing
