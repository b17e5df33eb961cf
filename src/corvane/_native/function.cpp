// The native function type: a callable that binds its arguments as the
// interpreter binds them for a plain Python function and shows the same
// attributes to callers and to `inspect`.
#include "corvane/_native/runtime.hpp"

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace cv {
namespace {

// One function instance. The parameter tuple, its count and the two star flags stay as made, while
// the setters below can replace name, defaults, annotations and the like. Binding reads params,
// defaults and the flags; kwdefaults, annotations and code are there only for callers that inspect
// the function. A new owned field has to be added to traverse, to clear or dealloc, and to both
// makers.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* name;         // str
  PyObject* qualname;     // str
  PyObject* module;       // any
  PyObject* doc;          // any
  PyObject* defaults;     // tuple or NULL
  PyObject* kwdefaults;   // dict or NULL
  PyObject* annotations;  // dict
  PyObject* code;         // code object
  PyObject* globals;      // dict
  // Holds the ordinary parameters only; the names of *args and **kwargs appear just in the code
  // object.
  PyObject* params;       // tuple of interned str
  PyObject* data;         // any or NULL
  PyObject* dict;         // instance __dict__ or NULL
  PyObject* weakreflist;
  Impl impl;
  Py_ssize_t nparams;
  int has_varargs;
  int has_varkw;
};

// Returns a new list with the quoted names at the given parameter positions, or null with a Python
// error set.
PyObject* names_repr_list(FunctionObject* f, const std::vector<Py_ssize_t>& idx) {
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  for (Py_ssize_t i : idx) {
    PyObject* r = PyObject_Repr(PyTuple_GET_ITEM(f->params, i));
    if (!r || PyList_Append(list, r) < 0) {
      // PyList_Append takes its own reference, so r is released on both paths; it is null if repr
      // itself failed.
      Py_XDECREF(r);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(r);
  }
  return list;
}

// Sets the TypeError in the interpreter's wording and returns nothing; if building the text fails,
// that error stays set instead. The index list must not be empty.
void missing_arguments(FunctionObject* f, const std::vector<Py_ssize_t>& idx) {
  PyObject* names = names_repr_list(f, idx);
  if (!names) return;
  Py_ssize_t len = PyList_GET_SIZE(names);
  PyObject* name_str = nullptr;
  if (len == 1) {
    name_str = Py_NewRef(PyList_GET_ITEM(names, 0));
  } else if (len == 2) {
    name_str = PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names, 0),
                                    PyList_GET_ITEM(names, 1));
  } else {
    // For three names the tail is ", 'b', and 'c'", the list is cut down to 'a', and the two are
    // joined to "'a', 'b', and 'c'".
    PyObject* tail = PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(names, len - 2),
                                          PyList_GET_ITEM(names, len - 1));
    if (tail && PyList_SetSlice(names, len - 2, len, nullptr) == 0) {
      PyObject* comma = PyUnicode_FromString(", ");
      PyObject* head = comma ? PyUnicode_Join(comma, names) : nullptr;
      if (head) name_str = PyUnicode_Concat(head, tail);
      Py_XDECREF(head);
      Py_XDECREF(comma);
    }
    Py_XDECREF(tail);
  }
  Py_DECREF(names);
  if (!name_str) return;
  PyErr_Format(PyExc_TypeError, "%U() missing %i required positional argument%s: %U",
               f->qualname, static_cast<int>(len), len == 1 ? "" : "s", name_str);
  Py_DECREF(name_str);
}

// With three parameters, one default and four arguments the text reads "takes from 2 to 3
// positional arguments but 4 were given". A range is always plural.
void too_many_positional(FunctionObject* f, Py_ssize_t given) {
  Py_ssize_t argcount = f->nparams;
  Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
  PyObject* sig;
  bool plural;
  if (defcount) {
    plural = true;
    sig = PyUnicode_FromFormat("from %zd to %zd", argcount - defcount, argcount);
  } else {
    plural = argcount != 1;
    sig = PyUnicode_FromFormat("%zd", argcount);
  }
  if (!sig) return;
  PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given",
               f->qualname, sig, plural ? "s" : "", given, given == 1 ? "was" : "were");
  Py_DECREF(sig);
}

// Returns the parameter's index, -1 if there is none, or -2 with a Python error set when a
// comparison fails.
Py_ssize_t find_param(FunctionObject* f, PyObject* key) {
  Py_ssize_t n = f->nparams;
  for (Py_ssize_t j = 0; j < n; ++j) {
    // Parameter names are interned, and so are keywords written out in Python source, so identity
    // usually settles it. The second loop catches equal strings built at run time.
    if (PyTuple_GET_ITEM(f->params, j) == key) return j;
  }
  for (Py_ssize_t j = 0; j < n; ++j) {
    int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(f->params, j), key, Py_EQ);
    if (eq > 0) return j;
    if (eq < 0) return -2;
  }
  return -1;
}

// The references one call makes; released by the caller of bind_and_call
// once it returns or throws (never by a destructor: a thread ended by the
// interpreter at shutdown unwinds through here without the GIL).
struct CallRefs {
  PyObject* vartuple = nullptr;
  PyObject* kwdict = nullptr;
  PyObject* defaults = nullptr;
};

// Binds the arguments and runs the implementation; errors are thrown (a set
// Python error as error_already_set).
PyObject* bind_and_call(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, CallRefs& refs) {
  const Py_ssize_t np = f->nparams;
  // The slots borrow their values from the caller's array or from the defaults; null marks a
  // parameter not bound yet. Up to eight fit on the stack.
  PyObject* stackbuf[8];
  std::vector<PyObject*> heapbuf;
  PyObject** bound = stackbuf;
  if (np > 8) {
    heapbuf.resize(static_cast<size_t>(np));
    bound = heapbuf.data();
  }
  for (Py_ssize_t i = 0; i < np; ++i) bound[i] = nullptr;
  // With two parameters and five positional arguments, two are bound here and the other three go
  // to the tuple below.
  for (Py_ssize_t i = 0, n = nargs < np ? nargs : np; i < n; ++i) bound[i] = args[i];

  if (f->has_varargs) {
    refs.vartuple = PyTuple_New(nargs > np ? nargs - np : 0);
    if (!refs.vartuple) throw_error();
    for (Py_ssize_t i = np; i < nargs; ++i) {
      PyTuple_SET_ITEM(refs.vartuple, i - np, Py_NewRef(args[i]));
    }
  }
  if (f->has_varkw) {
    refs.kwdict = PyDict_New();
    if (!refs.kwdict) throw_error();
  }
  // Keep the defaults alive for the call, whatever the callee does to them;
  // only a call that binds one needs them.
  PyObject* const defaults = nargs < np ? (refs.defaults = Py_XNewRef(f->defaults)) : nullptr;
  // Stays 0 when the positional arguments already fill every parameter, since no default can then
  // be needed.
  const Py_ssize_t defcount = defaults ? PyTuple_GET_SIZE(defaults) : 0;

  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, i);
      // Vectorcall puts the keyword values right after the positional ones, in the order of
      // kwnames.
      PyObject* value = args[nargs + i];
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
        throw_error();
      }
      Py_ssize_t j = find_param(f, key);
      if (j == -2) throw_error();
      if (j == -1) {
        // An unknown name is collected if the function takes **kwargs and is an error otherwise.
        if (refs.kwdict) {
          if (PyDict_SetItem(refs.kwdict, key, value) < 0) throw_error();
          continue;
        }
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                     f->qualname, key);
        throw_error();
      }
      // The slot was filled by a positional argument or an earlier keyword.
      if (bound[j]) {
        PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                     f->qualname, key);
        throw_error();
      }
      bound[j] = value;
    }
  }
  // Tested after the keywords, so a bad keyword is reported ahead of too many positional
  // arguments, as the interpreter does.
  if (nargs > np && !f->has_varargs) {
    too_many_positional(f, nargs);
    throw_error();
  }
  if (nargs < np) {
    // Index of the first parameter with a default: four parameters and two defaults give 2, so
    // parameters 2 and 3 use defaults 0 and 1.
    Py_ssize_t m = np - defcount;
    std::vector<Py_ssize_t> missing;
    // Positions below nargs are bound already, so only the required parameters after them can be
    // missing. All are gathered to be named in one message.
    for (Py_ssize_t i = nargs; i < m; ++i) {
      if (!bound[i]) missing.push_back(i);
    }
    if (!missing.empty()) {
      missing_arguments(f, missing);
      throw_error();
    }
    // Starts at the larger of the two because slots below nargs are filled. With no defaults m
    // equals np and the loop does not run, so a null tuple is never read.
    for (Py_ssize_t i = m > nargs ? m : nargs; i < np; ++i) {
      if (!bound[i]) bound[i] = PyTuple_GET_ITEM(defaults, i - m);
    }
  }
  Call c;
  // The implementation sees borrowed pointers into this frame's buffer, valid only until it
  // returns.
  c.args_ = bound;
  c.n_ = static_cast<size_t>(np);
  c.varargs_ = refs.vartuple;
  c.kwargs_ = refs.kwdict;
  c.globals_ = f->globals;
  c.data_ = f->data;
  py::object r = f->impl(c);
  PyObject* result = r.release().ptr();
  // An implementation may return an empty object to mean None; with a Python error set, the null
  // passes on as a failure.
  if (!result && !PyErr_Occurred()) result = Py_NewRef(Py_None);
  return result;
}

// A call that gives exactly one positional argument per parameter, and no
// keywords, to a function without *args or **kwargs binds each argument to
// its own parameter in order: the caller's array is the bound arguments, and
// no default is read.
PyObject* call_exact(FunctionObject* f, PyObject* const* args) {
  Call c;
  c.args_ = args;
  c.n_ = static_cast<size_t>(f->nparams);
  c.globals_ = f->globals;
  c.data_ = f->data;
  try {
    PyObject* result = f->impl(c).release().ptr();
    if (!result && !PyErr_Occurred()) result = Py_NewRef(Py_None);
    return result;
  } catch (abi::__forced_unwind&) {
    // As in call_bound below: nothing may be touched on the way out.
    throw;
  } catch (...) {
    // Callers of a vectorcall function expect null with a Python error set, so no C++ exception
    // may travel on through them.
    set_error_from_current_exception();
    return nullptr;
  }
}

// Any other call; kept apart so that the exact call above pays for none of
// its frame.
[[gnu::noinline]] PyObject* call_bound(FunctionObject* f, PyObject* const* args,
                                       Py_ssize_t nargs, PyObject* kwnames) {
  // Everything, allocations included, runs inside the try: an out-of-memory
  // becomes MemoryError, never std::terminate.
  CallRefs refs;
  PyObject* result;
  try {
    result = bind_and_call(f, args, nargs, kwnames, refs);
  } catch (abi::__forced_unwind&) {
    // The interpreter ends this thread at shutdown without the GIL: no
    // reference may be touched on the way out.
    throw;
  } catch (...) {
    set_error_from_current_exception();
    result = nullptr;
  }
  // Released only now, since the implementation used borrowed references to these. This runs after
  // success and failure alike, and members that were never made are null.
  Py_XDECREF(refs.defaults);
  Py_XDECREF(refs.vartuple);
  Py_XDECREF(refs.kwdict);
  return result;
}

// Entry point for every call. With two parameters, f(1, 2) takes the direct route; f(1, b=2), or
// f(1) with a default for b, goes through full binding.
PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // The count carries a flag bit that the caller may set; the macro strips it.
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (!kwnames && nargs == f->nparams && !f->has_varargs && !f->has_varkw) {
    return call_exact(f, args);
  }
  return call_bound(f, args, nargs, kwnames);
}

// Shows the collector each owned reference. Cycles are normal here: a module's dict holds the
// function, and the function holds that dict as its globals.
int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->annotations);
  Py_VISIT(f->code);
  Py_VISIT(f->globals);
  Py_VISIT(f->params);
  Py_VISIT(f->data);
  Py_VISIT(f->dict);
  return 0;
}

// Breaks cycles. The fields emptied here may be null afterwards, which is why their getters answer
// None or make a new dict.
int fn_clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->data);
  Py_CLEAR(f->dict);
  // name, qualname, code, globals and params stay until deallocation: a call
  // in progress during a collection still needs them.
  return 0;
}

void fn_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // Leaves the collector's list before any field is dropped, so that a collection started by a
  // release below does not visit a half-emptied object.
  PyObject_GC_UnTrack(self);
  // Weak references are cleared while the fields are still in place, because their callbacks can
  // run Python code.
  if (f->weakreflist) PyObject_ClearWeakRefs(self);
  fn_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->code);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->params);
  // The type is static, so instances hold no reference to it that would need releasing.
  Py_TYPE(self)->tp_free(self);
}

PyObject* fn_repr(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Access through the class passes no object and gives the function itself; access through an
// instance gives a bound method that puts the instance first in the arguments.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

#define FN(self) reinterpret_cast<FunctionObject*>(self)

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(FN(self)->name); }
int set_name(PyObject* self, PyObject* v, void*) {
  // A null value means deletion, which is refused: the other code relies on name never being null.
  if (!v || !PyUnicode_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
    return -1;
  }
  // The macro stores the new value before it releases the old one, since that release may run code
  // that reads this field.
  Py_SETREF(FN(self)->name, Py_NewRef(v));
  return 0;
}
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(FN(self)->qualname); }
// The new value also shows up in the repr and in the argument errors, which both use the qualified
// name.
int set_qualname(PyObject* self, PyObject* v, void*) {
  if (!v || !PyUnicode_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
    return -1;
  }
  Py_SETREF(FN(self)->qualname, Py_NewRef(v));
  return 0;
}
PyObject* get_module(PyObject* self, void*) {
  return Py_NewRef(FN(self)->module ? FN(self)->module : Py_None);
}
int set_module(PyObject* self, PyObject* v, void*) {
  // Deleting the attribute leaves null, which the getter reports as None. The docstring works the
  // same way.
  Py_XSETREF(FN(self)->module, Py_XNewRef(v));
  return 0;
}
PyObject* get_doc(PyObject* self, void*) {
  return Py_NewRef(FN(self)->doc ? FN(self)->doc : Py_None);
}
int set_doc(PyObject* self, PyObject* v, void*) {
  Py_XSETREF(FN(self)->doc, Py_XNewRef(v));
  return 0;
}
PyObject* get_defaults(PyObject* self, void*) {
  return Py_NewRef(FN(self)->defaults ? FN(self)->defaults : Py_None);
}
int set_defaults(PyObject* self, PyObject* v, void*) {
  // None and deletion both mean that there are no defaults.
  if (v == Py_None) v = nullptr;
  if (v && !PyTuple_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    return -1;
  }
  // Binding subtracts the number of defaults from the number of parameters; this limit keeps the
  // result from going below zero.
  if (v && PyTuple_GET_SIZE(v) > FN(self)->nparams) {
    PyErr_SetString(PyExc_ValueError, "__defaults__ has more values than the function has parameters");
    return -1;
  }
  Py_XSETREF(FN(self)->defaults, Py_XNewRef(v));
  return 0;
}
PyObject* get_kwdefaults(PyObject* self, void*) {
  return Py_NewRef(FN(self)->kwdefaults ? FN(self)->kwdefaults : Py_None);
}
// The value is stored for callers to read back; binding does not use it, as these functions have
// no keyword-only parameters.
int set_kwdefaults(PyObject* self, PyObject* v, void*) {
  if (v == Py_None) v = nullptr;
  if (v && !PyDict_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(FN(self)->kwdefaults, Py_XNewRef(v));
  return 0;
}
PyObject* get_annotations(PyObject* self, void*) {
  // Null after a deletion, an assignment of None or fn_clear. The new dict is stored, so what a
  // caller adds to it is there on the next read.
  if (!FN(self)->annotations) {
    FN(self)->annotations = PyDict_New();
    if (!FN(self)->annotations) return nullptr;
  }
  return Py_NewRef(FN(self)->annotations);
}
int set_annotations(PyObject* self, PyObject* v, void*) {
  if (v == Py_None) v = nullptr;
  if (v && !PyDict_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(FN(self)->annotations, Py_XNewRef(v));
  return 0;
}
PyObject* get_code(PyObject* self, void*) { return Py_NewRef(FN(self)->code); }
PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(FN(self)->globals); }

// Entries without a setter are read-only. The generic __dict__ functions find the instance dict
// through tp_dictoffset.
PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

#undef FN

// The native function type; filled and readied by load_function_type() when
// a module loads, under the GIL. A failed PyType_Ready leaves it unready and
// the next load tries again.
PyTypeObject g_function_type;
bool g_function_type_ready = false;

// Throws instead of returning null, so the makers below can use the result directly.
PyTypeObject* function_type() {
  if (!g_function_type_ready) {
    PyErr_SetString(PyExc_SystemError, "native function type used before the module loaded");
    throw_error();
  }
  return &g_function_type;
}

// Builds a code object with no body of its own, just to carry the signature: an empty one is made,
// then code.replace fills in counts, names and flags for inspect to read.
py::object make_code(const FnSpec& spec, const std::string& qualname, py::handle globals,
                     py::tuple varnames) {
  PyObject* modname = PyDict_GetItemString(globals.ptr(), "__name__");
  py::str filename(modname ? py::str(modname) : py::str("<native>"));
  PyCodeObject* empty = PyCode_NewEmpty(py::cast<std::string>(filename).c_str(),
                                        spec.name.c_str(), 0);
  if (!empty) throw_error();
  py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(empty));
  py::dict kw;
  // Every parameter can be passed by position or by keyword, so the two counts below are zero.
  kw["co_argcount"] = py::int_(spec.params.size());
  kw["co_posonlyargcount"] = py::int_(0);
  kw["co_kwonlyargcount"] = py::int_(0);
  // Has to equal the length of co_varnames. For a, b and *args that is 3, while co_argcount stays
  // 2 and CO_VARARGS marks the third name.
  kw["co_nlocals"] = py::int_(PyTuple_GET_SIZE(varnames.ptr()));
  kw["co_varnames"] = varnames;
  kw["co_flags"] = py::int_(CO_OPTIMIZED | CO_NEWLOCALS | (spec.varargs ? CO_VARARGS : 0) |
                            (spec.varkw ? CO_VARKEYWORDS : 0));
  kw["co_qualname"] = py::str(qualname);
  py::object replace = attr(code, intern("replace"));
  return steal(PyObject_Call(replace.ptr(), py::tuple().ptr(), kw.ptr()));
}

}  // namespace

void load_function_type() {
  // Makes repeated loads harmless: filling the type again would wipe a type that live functions
  // already use.
  if (g_function_type_ready) return;
  PyTypeObject& t = g_function_type;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  // The slots are filled in one by one below.
  t = PyTypeObject{PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop
  t.tp_name = "corvane._native.function";
  t.tp_basicsize = sizeof(FunctionObject);
  t.tp_dealloc = fn_dealloc;
  // Tells the interpreter where each instance keeps its vectorcall pointer; both makers must set
  // that field.
  t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
  t.tp_repr = fn_repr;
  // Calls that arrive with a tuple and a dict are turned into vectorcalls, so they are bound by
  // the same code.
  t.tp_call = PyVectorcall_Call;
  t.tp_getattro = PyObject_GenericGetAttr;
  t.tp_setattro = PyObject_GenericSetAttr;
  // The method-descriptor flag lets obj.f(x) pass obj as the first argument without making a bound
  // method. It requires fn_descr_get to behave as it does for instances.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
               Py_TPFLAGS_METHOD_DESCRIPTOR;
  t.tp_traverse = fn_traverse;
  t.tp_clear = fn_clear;
  t.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
  t.tp_getset = fn_getset;
  t.tp_descr_get = fn_descr_get;
  t.tp_dictoffset = offsetof(FunctionObject, dict);
  if (PyType_Ready(&t) < 0) throw_error();
  // Set only after success, which function_type() and the test at the top rely on.
  g_function_type_ready = true;
}

// Builds the names, annotations and code object first, as these steps can throw, and only then
// allocates the function and fills every field.
py::object make_function(const FnSpec& spec, py::handle globals) {
  PyTypeObject* type = function_type();
  const std::string qualname = spec.qualname.empty() ? spec.name : spec.qualname;

  py::tuple params(spec.params.size());
  // Also the index of the **kwargs name. Two parameters with both star forms give 3: *args sits at
  // 2, **kwargs at 3, and the tuple has four entries.
  const size_t nvar = spec.params.size() + (spec.varargs ? 1 : 0);
  py::tuple varnames(nvar + (spec.varkw ? 1 : 0));
  py::dict annotations;
  std::vector<PyObject*> defaults;
  bool seen_default = false;
  for (size_t i = 0; i < spec.params.size(); ++i) {
    const Param& p = spec.params[i];
    // Interned so that find_param can match keywords by identity.
    py::object name = steal(PyUnicode_InternFromString(p.name.c_str()));
    // PyTuple_SET_ITEM steals a reference, so each tuple is given its own.
    PyTuple_SET_ITEM(params.ptr(), i, Py_NewRef(name.ptr()));
    PyTuple_SET_ITEM(varnames.ptr(), i, Py_NewRef(name.ptr()));
    if (p.annotation) annotations[name] = p.annotation;
    if (p.default_) {
      seen_default = true;
      // Borrowed from the spec, which outlives the vector; the tuple made later takes its own
      // references.
      defaults.push_back(p.default_.ptr());
    } else if (seen_default) {
      // Binding matches defaults to the last parameters, so a gap in between would shift them onto
      // the wrong ones.
      throw std::logic_error("non-default parameter follows default parameter: " + spec.name);
    }
  }
  if (spec.varargs) {
    py::object name = steal(PyUnicode_InternFromString(spec.varargs));
    PyTuple_SET_ITEM(varnames.ptr(), spec.params.size(), Py_NewRef(name.ptr()));
    if (spec.varargs_annotation) annotations[name] = spec.varargs_annotation;
  }
  if (spec.varkw) {
    py::object name = steal(PyUnicode_InternFromString(spec.varkw));
    PyTuple_SET_ITEM(varnames.ptr(), nvar, Py_NewRef(name.ptr()));
    if (spec.varkw_annotation) annotations[name] = spec.varkw_annotation;
  }
  if (spec.ret) annotations["return"] = spec.ret;

  py::object code = make_code(spec, qualname, globals, varnames);

  // The fields hold garbage until assigned, so nothing may throw or return before the last one is
  // set. Failed allocations are left null and tested at the end.
  auto* f = PyObject_GC_New(FunctionObject, type);
  if (!f) throw_error();
  f->vectorcall = fn_vectorcall;
  f->name = PyUnicode_FromString(spec.name.c_str());
  f->qualname = PyUnicode_FromString(qualname.c_str());
  PyObject* modname = PyDict_GetItemString(globals.ptr(), "__name__");
  f->module = Py_XNewRef(modname);
  f->doc = spec.doc ? PyUnicode_FromString(spec.doc) : nullptr;
  f->defaults = nullptr;
  if (!defaults.empty()) {
    f->defaults = PyTuple_New(static_cast<Py_ssize_t>(defaults.size()));
    if (f->defaults) {
      for (size_t i = 0; i < defaults.size(); ++i) {
        PyTuple_SET_ITEM(f->defaults, i, Py_NewRef(defaults[i]));
      }
    }
  }
  f->kwdefaults = nullptr;
  f->annotations = annotations.release().ptr();
  f->code = code.release().ptr();
  f->globals = Py_NewRef(globals.ptr());
  f->params = params.release().ptr();
  f->data = spec.data ? Py_NewRef(spec.data.ptr()) : nullptr;
  f->dict = nullptr;
  f->weakreflist = nullptr;
  f->impl = spec.impl;
  f->nparams = static_cast<Py_ssize_t>(spec.params.size());
  f->has_varargs = spec.varargs ? 1 : 0;
  f->has_varkw = spec.varkw ? 1 : 0;
  // From here on result owns the function, and a throw below frees it through fn_dealloc, which
  // accepts null fields.
  py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
  // Tracking comes after the fields are filled, since the collector may visit the object as soon
  // as it is tracked.
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
  if (!f->name || !f->qualname || (spec.doc && !f->doc) || (!defaults.empty() && !f->defaults)) {
    throw_error();
  }
  return result;
}

// Makes a separate function from an existing one, much as running a def statement again would. It
// shares the immutable parts and takes the prototype's attributes as they are now, including any
// changed through the setters.
py::object fresh_function(py::handle prototype) {
  PyTypeObject* type = function_type();
  // An exact type test is enough because the type does not allow subclasses.
  if (!prototype || Py_TYPE(prototype.ptr()) != type) {
    throw std::logic_error("fresh_function: not a native function");
  }
  auto* p = reinterpret_cast<FunctionObject*>(prototype.ptr());
  // Copied so that changes to one function's annotations do not show in the other. Done before the
  // allocation, so a failure leaves no half-filled object.
  py::object annotations = steal(p->annotations ? PyDict_Copy(p->annotations) : PyDict_New());
  auto* f = PyObject_GC_New(FunctionObject, type);
  if (!f) throw_error();
  f->vectorcall = fn_vectorcall;
  f->name = Py_NewRef(p->name);
  f->qualname = Py_NewRef(p->qualname);
  f->module = Py_XNewRef(p->module);
  f->doc = Py_XNewRef(p->doc);
  f->defaults = Py_XNewRef(p->defaults);
  f->kwdefaults = Py_XNewRef(p->kwdefaults);
  f->annotations = annotations.release().ptr();
  f->code = Py_NewRef(p->code);
  f->globals = Py_NewRef(p->globals);
  f->params = Py_NewRef(p->params);
  f->data = Py_XNewRef(p->data);
  // Attributes that were set on the prototype's own __dict__ are not carried over.
  f->dict = nullptr;
  f->weakreflist = nullptr;
  f->impl = p->impl;
  f->nparams = p->nparams;
  f->has_varargs = p->has_varargs;
  f->has_varkw = p->has_varkw;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

py::object as_classmethod(py::handle fn) { return steal(PyClassMethod_New(fn.ptr())); }
py::object as_staticmethod(py::handle fn) { return steal(PyStaticMethod_New(fn.ptr())); }
py::object as_property(py::handle getter) {
  // Called with the getter alone, so the property has no setter or deleter and takes its docstring
  // from the getter.
  return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), getter.ptr()));
}

}  // namespace cv
