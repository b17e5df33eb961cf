// Module entry, errors and the module-level helpers of the runtime.
#include "corvane/_native/runtime.hpp"

#include <unistd.h>

#include <cstring>
#include <new>
#include <stdexcept>

namespace cv {

void throw_error() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
  }
  throw py::error_already_set();
}

void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::length_error& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native error");
  }
}

void raise_with_object(PyObject* exc, py::handle value) {
  PyObject* args = PyTuple_Pack(1, value.ptr());
  if (!args) throw_error();
  PyErr_SetObject(exc, args);
  Py_DECREF(args);
  throw py::error_already_set();
}

PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw_error();
  // Kept for the life of the process: interned names are shared by every call.
  return s;
}

PyObject* Call::find(PyObject* name) const {
  PyObject* v = PyDict_GetItemWithError(globals_, name);
  if (v) return v;
  if (PyErr_Occurred()) throw_error();
  PyObject* builtins = PyEval_GetBuiltins();
  if (builtins) {
    v = PyDict_GetItemWithError(builtins, name);
    if (v) return v;
    if (PyErr_Occurred()) throw_error();
  }
  return nullptr;
}

py::object Call::g(PyObject* name) const {
  if (PyObject* v = find(name)) return py::reinterpret_borrow<py::object>(v);
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  throw_error();
}

Module::Module(PyObject* module) : mod_(module) {
  ns_ = PyModule_GetDict(module);  // borrowed
  if (!ns_) throw_error();
  PyObject* n = PyModule_GetNameObject(module);
  if (!n) throw_error();
  py::object name = py::reinterpret_steal<py::object>(n);
  name_ = py::cast<std::string>(py::str(name));
}

void Module::doc(const char* text) { set("__doc__", py::str(text)); }

py::object Module::import(const char* name, const char* as_) {
  py::object mod = steal(PyImport_ImportModule(name));
  set(as_ ? as_ : name, mod);
  if (std::strcmp(name, "datetime") == 0) load_datetime_api();
  if (std::strcmp(name, "dataclasses") == 0) load_dataclass_fields();
  return mod;
}

static py::object import_from(const char* module, std::initializer_list<const char*> names,
                              PyObject* globals, int level) {
  py::list fromlist;
  for (const char* n : names) fromlist.append(py::str(n));
  py::str modname(module);
  py::object mod = steal(PyImport_ImportModuleLevelObject(
      modname.ptr(), globals, nullptr, fromlist.ptr(), level));
  return mod;
}

static void bind_from(Module& m, PyObject* ns, const char* module,
                      std::initializer_list<const char*> names, int level) {
  py::object mod = import_from(module, names, ns, level);
  for (const char* n : names) {
    PyObject* v = PyObject_GetAttrString(mod.ptr(), n);
    if (!v) {
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", n, module);
      }
      throw_error();
    }
    m.set(n, py::reinterpret_steal<py::object>(v));
  }
}

void Module::from_import(const char* module, std::initializer_list<const char*> names) {
  bind_from(*this, ns_, module, names, 0);
  // What the runtime's helpers need of these modules is made now, at load,
  // never at first use.
  if (std::strcmp(module, "datetime") == 0) load_datetime_api();
  if (std::strcmp(module, "dataclasses") == 0) load_dataclass_fields();
}

void Module::from_import_relative(const char* module, std::initializer_list<const char*> names) {
  bind_from(*this, ns_, module, names, 1);
}

void Module::set(const char* name, py::handle value) {
  if (PyDict_SetItemString(ns_, name, value.ptr()) < 0) throw_error();
}

py::object Module::get(const char* name) const {
  PyObject* v = PyDict_GetItemString(ns_, name);
  if (!v) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw_error();
  }
  return py::reinterpret_borrow<py::object>(v);
}

py::object Module::function(FnSpec spec) const {
  return make_function(spec, ns_);
}

namespace {

[[gnu::noinline]] void throw_once() { throw 0; }

// Each module carries its own static copy of the unwinder, which sets up its
// register tables the first time it raises an exception. When the
// interpreter ends a daemon thread at shutdown, glibc's pthread_exit unwinds
// with the system unwinder, and our frames' cleanups reach this copy through
// the personality routine: with its tables unset it would abort the process.
// One exception raised and caught at load sets them up.
void prime_unwinder() noexcept {
  try {
    throw_once();
  } catch (int) {
  }
}

}  // namespace

void restore_thread(PyThreadState* state) {
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    // The interpreter is ending this thread at shutdown: it is parked, and
    // the unwind goes no further (see runtime.hpp).
    for (;;) pause();
  }
}

void load_pybind11_internals() {
  // pybind11 makes its internals the first time it needs them, which is
  // the first time an error_already_set is destroyed (its GIL guard). Made
  // then, deep in a recursion whose budget is spent, the making itself fails
  // and the failure is formatted without bound: made here, no later error
  // needs more than the error itself.
  py::detail::get_internals();
}

int run_module_body(PyObject* module, Body body) noexcept {
  prime_unwinder();
  load_guard();
  try {
    load_pybind11_internals();
    load_function_type();
    Module m(module);
    body(m);
    for (const py::object& cls : m.made_classes()) watch_class(cls);
    return 0;
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

}  // namespace cv
