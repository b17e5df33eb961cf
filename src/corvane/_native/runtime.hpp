// The native runtime shared by every corvane extension module.
//
// Modules are defined in Python terms: functions that callers and `inspect`
// see as Python functions, dataclass records, enumerations and plain classes
// built the way a class body builds them, and module names looked up when an
// operation runs. This header is the one entry point for all of it.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Shared constants
// ---------------------------------------------------------------------------

// Host name of the licence service that a client talks to by default; the
// licence artifact names it as its default issuer. An `.example` name, so a
// default never reaches a real host.
inline constexpr const char* kDefaultServiceHost = "license.corvane.example";
inline constexpr const char* kDefaultServiceUrl = "https://license.corvane.example";

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// Throws the pending Python error as a C++ exception (used after C API calls
// that returned NULL / -1).
[[noreturn]] void throw_error();

// Converts the C++ exception in flight into a set Python error. Call it only
// from a catch block.
void set_error_from_current_exception() noexcept;

// A reference taken over from a C API call that returns a new reference;
// NULL means a Python error is pending and is thrown.
inline py::object steal(PyObject* p) {
  if (!p) throw_error();
  return py::reinterpret_steal<py::object>(p);
}
inline py::object borrow(PyObject* p) {
  if (!p) throw_error();
  return py::reinterpret_borrow<py::object>(p);
}

// Raises `exc` with the object itself as its single argument (KeyError(key)).
[[noreturn]] void raise_with_object(PyObject* exc, py::handle value);

// One level of native recursion, bounded as the interpreter bounds its own
// (Py_EnterRecursiveCall): past the limit the interpreter's RecursionError,
// "maximum recursion depth exceeded" followed by `where`, is raised. Every
// native function that recurses over input holds one per level.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where)) throw_error();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Runs `body` and returns its result; when it fails with an error that
// derives from the interpreter's `Exception` (or with any C++ exception),
// the error is dropped and `fallback` is returned instead. Errors that derive
// only from `BaseException` (KeyboardInterrupt, SystemExit) propagate.
template <class F>
py::object or_on_exception(F&& body, py::handle fallback) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  } catch (abi::__forced_unwind&) {
    throw;  // a thread ended by the interpreter at shutdown: let it unwind
  } catch (...) {
    // C++ exceptions of the callee: only their conversions (MemoryError,
    // RuntimeError, ...) would reach Python, and those derive from Exception.
  }
  return py::reinterpret_borrow<py::object>(fallback);
}

// Runs `body`; an error that derives from the interpreter's `Exception` (or a
// C++ exception, whose conversion would) is dropped. Errors that derive only
// from `BaseException` propagate, and so does the forced unwind with which
// the interpreter ends a daemon thread at shutdown: nothing here catches `...`.
template <class F>
void swallow_exceptions(F&& body) {
  try {
    body();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  } catch (std::exception&) {
  }
}

// ---------------------------------------------------------------------------
// Owned references for code that runs on threads of its own
// ---------------------------------------------------------------------------

// An owned reference that is released only while this thread holds the GIL.
// CPython 3.12 ends a daemon thread that wants the GIL back during
// interpreter shutdown with pthread_exit, which unwinds the native frames on
// its stack without the GIL; a pybind11 object would then decrement a
// reference count behind the finalizing interpreter's back. Code that runs
// on such a thread keeps its references in these and holds no
// py::error_already_set across a call into the interpreter.
class Owned {
 public:
  Owned() = default;
  // Takes over a new reference; NULL means a Python error is pending.
  static Owned steal(PyObject* p) {
    if (!p) throw_error();
    return Owned(p);
  }
  Owned(py::object o) : p_(o.release().ptr()) {}  // NOLINT: implicit on purpose
  Owned(Owned&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  void reset() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    if (p && PyGILState_Check()) Py_DECREF(p);
  }
  PyObject* get() const { return p_; }
  py::handle h() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  bool is_none() const { return p_ == Py_None; }

 private:
  explicit Owned(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Native work without the GIL
// ---------------------------------------------------------------------------

// Takes the GIL back after PyEval_SaveThread. At interpreter shutdown CPython
// 3.12 ends a daemon thread that asks for the GIL with pthread_exit, whose
// forced unwind would run the cleanups of every native frame above, each
// releasing references without the GIL, and would call std::terminate on
// leaving a noexcept function. Such a thread is parked for good here instead,
// as later interpreters park it themselves: it holds nothing, and the process
// ends around it.
void restore_thread(PyThreadState* state);

// Runs `work` with the GIL released, then takes it back with restore_thread,
// a plain call (never a destructor). `work` touches nothing of Python and
// throws nothing.
template <class F>
void without_gil(F&& work) {
  static_assert(noexcept(work()), "work done without the GIL must not throw");
  PyThreadState* state = PyEval_SaveThread();
  work();
  restore_thread(state);
}

// ---------------------------------------------------------------------------
// The with statement
// ---------------------------------------------------------------------------

// The entered context of one `with`: the bound __exit__ and the value of
// __enter__().
struct Entered {
  Owned exit;
  Owned value;
};
// Looks up __enter__ and __exit__ on the type, as the statement does (its
// TypeError texts when one is missing), and calls __enter__.
Entered context_enter(py::handle cm);
// Leaves the context: __exit__(None, None, None) when `failure` is null;
// otherwise __exit__(type, failure, traceback) (takes over the reference),
// after which the failure is raised again unless __exit__ returned a true
// value. An error of __exit__ itself propagates with the failure as its
// context.
void context_exit(Entered& ctx, PyObject* failure);

// with cm as value: body(value). Every error of the body passes through
// __exit__, BaseException included; a true result of __exit__ suppresses it.
template <class F>
void with_context(py::handle cm, F&& body) {
  Entered ctx = context_enter(cm);
  PyObject* failure = nullptr;
  try {
    body(ctx.value.h());
  } catch (py::error_already_set& e) {
    e.restore();
    failure = PyErr_GetRaisedException();
  } catch (std::exception&) {
    set_error_from_current_exception();
    failure = PyErr_GetRaisedException();
  }
  context_exit(ctx, failure);
}

// ---------------------------------------------------------------------------
// Interned names
// ---------------------------------------------------------------------------

// An immortal interned text, created on first use; for attribute and
// dictionary keys that are looked up on every call.
PyObject* intern(const char* text);

// CV_KEY("name"): the interned text, made once per use site.
#define CV_KEY(TEXT) \
  ([]() -> PyObject* { static PyObject* const k_ = ::cv::intern(TEXT); return k_; }())

// ---------------------------------------------------------------------------
// Native functions
// ---------------------------------------------------------------------------

class Call;
using Impl = py::object (*)(Call&);

struct Param {
  std::string name;
  py::object annotation;  // null: not annotated
  py::object default_;    // null: required
  Param(const char* n) : name(n) {}
  Param(const char* n, py::object ann) : name(n), annotation(std::move(ann)) {}
  Param(const char* n, py::object ann, py::object def)
      : name(n), annotation(std::move(ann)), default_(std::move(def)) {}
};

// Marks "no annotation" where a Param constructor wants one.
inline py::object no_ann() { return py::object(); }

struct FnSpec {
  std::string name;
  std::string qualname;        // empty: same as name
  const char* doc = nullptr;   // nullptr: __doc__ is None
  std::vector<Param> params;   // positional-or-keyword, in order
  const char* varargs = nullptr; // name of the *args parameter, if any
  py::object varargs_annotation;
  const char* varkw = nullptr; // name of the **kwargs parameter, if any
  py::object varkw_annotation;
  py::object ret;              // return annotation; null: none
  Impl impl = nullptr;
  py::object data;             // extra object the implementation can read
};

// The arguments of one call, bound to the parameters as the interpreter binds
// them for a plain Python function.
class Call {
 public:
  // Parameter i (0 = self for methods), borrowed.
  py::handle operator[](size_t i) const { return args_[i]; }
  size_t size() const { return n_; }
  // The *args tuple (the positional arguments beyond the named parameters),
  // or a null handle.
  py::handle varargs() const { return varargs_; }
  // The **kwargs dictionary (a new dict per call), or a null handle.
  py::handle kwargs() const { return kwargs_; }
  // The module namespace the function was defined in.
  py::handle globals() const { return globals_; }
  // FnSpec::data.
  py::handle data() const { return data_; }
  // A module-level name, looked up when called (the namespace, then the
  // built-ins); NameError when unbound.
  py::object g(PyObject* interned_name) const;
  // The same, borrowed; null, with nothing raised, when unbound.
  PyObject* find(PyObject* interned_name) const;
  py::object g(const char* name) const { return g(intern(name)); }

  PyObject* const* args_ = nullptr;
  size_t n_ = 0;
  PyObject* varargs_ = nullptr;
  PyObject* kwargs_ = nullptr;
  PyObject* globals_ = nullptr;
  PyObject* data_ = nullptr;
};

// Creates a function object that behaves as a Python function: binding and
// its TypeError texts, __name__, __qualname__, __module__, __doc__,
// __defaults__, __kwdefaults__, __annotations__, __code__ (for inspect),
// descriptor binding as a method.
py::object make_function(const FnSpec& spec, py::handle globals);

// A new function object of the same definition as `prototype` (a function
// made by make_function): what a nested `def` statement makes each time it
// runs. Code, parameters, defaults and globals are shared; name, qualname,
// module and doc are copied; annotations are a copy of the dict.
py::object fresh_function(py::handle prototype);

// Wrappers of the standard descriptors.
py::object as_classmethod(py::handle fn);
py::object as_staticmethod(py::handle fn);
py::object as_property(py::handle getter);

// ---------------------------------------------------------------------------
// Module entry
// ---------------------------------------------------------------------------

class Module {
 public:
  explicit Module(PyObject* module);

  py::handle module() const { return mod_; }
  py::dict ns() const { return py::reinterpret_borrow<py::dict>(ns_); }
  std::string name() const { return name_; }

  void doc(const char* text);
  // `import <name>` bound under its own name (or `as_`).
  py::object import(const char* name, const char* as_ = nullptr);
  // `from <module> import a, b, ...`
  void from_import(const char* module, std::initializer_list<const char*> names);
  // Relative `from .<module> import a, b` (level 1), with the module's own
  // package context.
  void from_import_relative(const char* module, std::initializer_list<const char*> names);
  void set(const char* name, py::handle value);
  py::object get(const char* name) const;

  // A function with this module's namespace as its globals.
  py::object function(FnSpec spec) const;

  // A class the body made (builders note theirs): watched by the guard once
  // the body has run, in the state the body left it in.
  void made(py::handle cls) { made_.push_back(py::reinterpret_borrow<py::object>(cls)); }
  const std::vector<py::object>& made_classes() const { return made_; }

 private:
  std::vector<py::object> made_;
  PyObject* mod_;
  PyObject* ns_;
  std::string name_;
};

using Body = void (*)(Module&);
// The exec slot of every module: sets up the runtime's own state (below),
// then runs the body. Errors of either fail the import with the Python error.
int run_module_body(PyObject* module, Body body) noexcept;

// State the runtime keeps per module, made when the module loads and never
// lazily: a first use under threads would run Python code (an import, type
// creation) inside a C++ static initialiser, whose lock a second thread waits
// for while holding the GIL. Each one keeps nothing when it fails, so a
// later load tries again.
void load_pybind11_internals();  // pybind11's internals (GIL guards, errors)
void load_datetime_api();        // the datetime C API of the time helpers,
                                 // loaded when the body imports datetime
void load_dataclass_fields();    // dataclasses' field markers for reading
                                 // records, loaded when it imports dataclasses
void load_function_type();       // the native function type

}  // namespace cv

// CORVANE_MODULE(name) { ...body... }
// Defines PyInit_<name>, which hands the interpreter a definition with
// exactly one Py_mod_exec slot; the slot runs the body below.
#define CORVANE_MODULE(NAME)                                                  \
  static void corvane_body_##NAME(::cv::Module&);                             \
  static int corvane_exec_##NAME(PyObject* m) {                               \
    return ::cv::run_module_body(m, &corvane_body_##NAME);                    \
  }                                                                           \
  static PyModuleDef_Slot corvane_slots_##NAME[] = {                          \
      {Py_mod_exec, reinterpret_cast<void*>(&corvane_exec_##NAME)},           \
      {0, nullptr}};                                                          \
  static PyModuleDef corvane_def_##NAME = {                                   \
      PyModuleDef_HEAD_INIT, #NAME, nullptr, 0, nullptr,                      \
      corvane_slots_##NAME, nullptr, nullptr, nullptr};                       \
  extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##NAME() { \
    return PyModuleDef_Init(&corvane_def_##NAME);                             \
  }                                                                           \
  static void corvane_body_##NAME(::cv::Module& m)

namespace cv {

// ---------------------------------------------------------------------------
// Class builders
// ---------------------------------------------------------------------------

class ClassBuilder {
 public:
  ClassBuilder(Module& m, const char* name, const char* doc);

  // Dataclass fields, in declaration order.
  ClassBuilder& field(const char* name, py::object annotation);
  ClassBuilder& field(const char* name, py::object annotation, py::object default_);
  ClassBuilder& field_factory(const char* name, py::object annotation, py::object factory);
  // A field made by dataclasses.field(**options); `field` is the module's own
  // name where it has one, else that of the dataclasses module.
  ClassBuilder& field_with(const char* name, py::object annotation, py::dict options);

  // Members; the FnSpec's qualname is set to "<Class>.<name>".
  ClassBuilder& method(FnSpec spec);
  ClassBuilder& classmethod(FnSpec spec);
  ClassBuilder& staticmethod(FnSpec spec);
  ClassBuilder& property(FnSpec getter);
  ClassBuilder& attr(const char* name, py::handle value);

  // A function made as if defined in the class body (qualname "<Class>.<name>"),
  // not added to the namespace (default factories).
  py::object local_function(FnSpec spec) const;

  // type(name, bases, namespace).
  py::object plain(py::tuple bases = py::tuple());
  // dataclasses.dataclass(type(name, (), namespace)); `dataclass` is looked
  // up in the module namespace.
  py::object dataclass();

  const std::string& name() const { return name_; }

 private:
  void annotate(const char* name, py::object annotation);

  Module& m_;
  std::string name_;
  py::dict ns_;
  py::dict annotations_;
};

// Records a module makes and also builds itself, from readers that pass every
// field by keyword. `record_holder()` goes into the reader's FnSpec::data
// before the class exists; `bind_record` fills it once the class is made.
// `new_record` is then `cls(**fields)`: while cls is still that class with the
// __init__ dataclass generated for it, and that function still has the code
// and closure values it was made with, the instance is made and its fields
// set as that __init__ sets them (then __post_init__, if the class has one);
// anything else is an ordinary call.
py::object record_holder();
void bind_record(py::handle holder, py::handle cls);
py::object new_record(py::handle holder, py::handle cls, std::initializer_list<PyObject*> names,
                      std::initializer_list<py::handle> values);
py::object new_record(py::handle holder, py::handle cls, size_t n, PyObject* const* names,
                      PyObject* const* values);
// True when new_record(holder, cls, ...) makes the instance itself (cls is
// still the bound record with its generated __init__): a caller that would
// pass fewer fields to an ordinary call can then give every field.
bool is_own_record(py::handle holder, py::handle cls);

// True when `t` is a record class that one of the package's modules made
// (any module: the classes are noted per interpreter).
bool is_package_record(PyTypeObject* t);
// getattr(obj, f.name) for f in dataclasses.fields(obj), as asdict reads
// them, into `fields` (borrowed: valid while obj is unchanged), when obj is
// an instance of a package record class and reading them runs no code: the
// exact class with the standard attribute access, its dataclass fields
// table seen through the instance, each field a plain value of the
// instance (or a plain class default). False, with nothing read, otherwise.
bool package_record_fields(PyObject* obj, std::vector<std::pair<PyObject*, PyObject*>>& fields);

// Enum(name, [(member, value), ...], module=..., qualname=..., type=...)
// through the functional API of `base` (Enum or IntEnum), then __doc__.
py::object make_enum(Module& m, py::handle base, const char* name,
                     const std::vector<std::pair<const char*, py::object>>& members,
                     const char* doc, py::handle mixin = py::handle());

// cls(value) for an enumeration looked up at call time. When `cls` is still
// the enumeration this module made (`made`) and value is a text, the member
// comes straight from the enumeration's value map, as Enum.__new__ finds it;
// anything else goes through the call.
py::object enum_from_value(py::handle cls, py::handle made, py::handle value);
// True while an enumeration the package made is as it was made (its class,
// value and member maps, and the enum module's classes): a member's value
// is then its `_value_`, and its value map gives the member for a value.
bool enum_intact(py::handle cls);

// ---------------------------------------------------------------------------
// Canonical JSON and other JSON writing
// ---------------------------------------------------------------------------

struct JsonOptions {
  bool sort_keys = true;
  bool default_str = false;
  const char* item_sep = ",";
  const char* key_sep = ":";
};

// Byte for byte what json.dumps(obj, sort_keys=..., separators=(item_sep,
// key_sep), default=str if default_str) gives, ensure_ascii on, allow_nan
// on, circular references refused; errors as json.dumps raises them.
void json_write(std::string& out, py::handle obj, const JsonOptions& opts);

// Appends the decimal digits of v, as int.__repr__ writes them.
void append_integer(std::string& out, long long v);

// Orders two exact str objects by code point, as str's `<` does: negative,
// zero or positive.
int compare_str(PyObject* a, PyObject* b);

// json.dumps(obj, sort_keys=True, separators=(",", ":")[, default=str])
// encoded as UTF-8 (pure ASCII).
py::bytes canonical_json(py::handle obj, bool default_str);

// One member of a record's canonical object.
struct JsonMember {
  PyObject* key;  // an exact str
  py::handle value;
};
// The canonical bytes of a record's fixed members:
// json_module.dumps(d, sort_keys=True, separators=(",", ":")).encode(encoding)
// (.encode() when encoding is null) of the dict d holding `members`, inserted
// in the order of `insertion` (indexes into members). `members` come in the
// code-point order of their keys, distinct texts. While json_module passes
// is_std_json_dumps and every value is plain JSON (exact types only, see
// below) the bytes are written natively, running no Python code; otherwise d
// is made and that very call runs, which writes (or refuses) the values.
py::object canonical_members(py::handle json_module, std::initializer_list<JsonMember> members,
                             std::initializer_list<unsigned char> insertion,
                             const char* encoding);

// ---------------------------------------------------------------------------
// Fast JSON: the standard objects, the plain writers and the plain reader
// ---------------------------------------------------------------------------
//
// json.dumps and json.loads are replaced by native code only while nobody can
// tell: the module's `json` is the interpreter's json module with its own
// functions, and the value (or text) is plain. Plain JSON is None, True,
// False and values of the exact types str, int (within 64 bits), finite
// float, list, tuple and dict with str keys, nested at most kPlainDepth deep.
// Anything else (a subclass, another type, NaN, a big number, deep nesting,
// an error of any kind) goes to the real call, which then does and raises
// exactly what it always does.

inline constexpr int kPlainDepth = 100;

// ---------------------------------------------------------------------------
// The guard of the fast paths
// ---------------------------------------------------------------------------
//
// A fast path stands in for Python code, and that code depends on more than
// the names a call site reads: json.dumps on json.JSONEncoder and its methods
// and on json.encoder's functions, base64's functions on binascii, asdict on
// copy's and copyreg's tables, an enumeration's `value` on its class and its
// value map on the class's dictionaries. One guard, shared by every module of
// the process, watches all of it (dictionary and type watchers) and keeps,
// per group, whether everything is still as it was when it was noted at the
// first module's load. A change turns the group's fast paths off until the
// state is as noted again; a group whose state was already changed at load,
// or cannot be watched, stays off.

// Groups of the standard library.
inline constexpr uint64_t kStdJsonDumps = 1u << 0;  // json, json.encoder, JSONEncoder,
                                                    // json._default_encoder
inline constexpr uint64_t kStdJsonLoads = 1u << 1;  // json, json.decoder, json.scanner,
                                                    // JSONDecoder, json._default_decoder
inline constexpr uint64_t kStdBase64 = 1u << 2;     // base64, binascii
inline constexpr uint64_t kStdSha256 = 1u << 3;     // hashlib
inline constexpr uint64_t kStdAsdict = 1u << 4;     // dataclasses, copy, copyreg and
                                                    // their dispatch tables
inline constexpr uint64_t kStdEnum = 1u << 5;       // enum and its classes
inline constexpr int kFirstClassSlot = 6;           // then one bit per package class
inline constexpr uint64_t kStdAll = (uint64_t(1) << kFirstClassSlot) - 1;
// Every group also depends on the built-ins keeping the objects they had.

struct GuardHead {
  uint64_t gen = 0;      // moved by every watched change
  uint64_t checked = 0;  // the generation `valid` was computed at
  uint64_t valid = 0;    // one bit per group
  // The standard objects fast paths compare a module's names with (borrowed,
  // kept for the life of the process); null when not noted.
  PyObject* json = nullptr;
  PyObject* default_encoder = nullptr;
  PyObject* default_decoder = nullptr;
  PyObject* default_encoder_dict = nullptr;
  PyObject* default_decoder_dict = nullptr;
  PyObject* encoder_type = nullptr;
  PyObject* decoder_type = nullptr;
  PyObject* base64 = nullptr;
  PyObject* hashlib = nullptr;
  PyObject* sha256 = nullptr;
};
extern GuardHead* guard_head;  // set when the first module loads

// Sets up the guard (once per process; later modules share it).
void load_guard() noexcept;
// Recomputes the groups after a change; false when there is no guard.
bool guard_recheck() noexcept;

// True while every group of `mask` is as noted.
inline bool std_intact(uint64_t mask) {
  GuardHead* h = guard_head;
  if (!h) return false;
  if (h->gen != h->checked && !guard_recheck()) return false;
  return (h->valid & mask) == mask;
}

// Watches a class the package made (its methods, its dictionaries, the
// classes it derives from and its metaclass) and gives its slot; -1 when
// no slot is left (class_intact is then false). The same class gives the
// same slot.
int watch_class(py::handle cls);
// The slot of a watched class, or -1.
int class_slot(py::handle cls);
// True while the class of `slot` is as it was when it was watched, with the
// standard groups of `also`.
inline bool class_intact(int slot, uint64_t also = 0) {
  if (slot < 0) return false;
  return std_intact(also | (uint64_t(1) << slot));
}
// A use site's memo of a watched class's slot: intact(cls, also) is
// class_intact(class_slot(cls), also), the slot looked up again only when
// another class is asked about (a module loaded again makes classes of its
// own) or none was found yet (the classes are watched once the body has run).
class ClassSlot {
 public:
  bool intact(py::handle cls, uint64_t also = 0) {
    if (cls.ptr() != cls_) {
      slot_ = class_slot(cls);
      cls_ = slot_ >= 0 ? cls.ptr() : nullptr;
    }
    return class_intact(slot_, also);
  }

 private:
  PyObject* cls_ = nullptr;  // a watched class is kept for the life of the process
  int slot_ = -1;
};

// True when `base64_module` is the interpreter's base64 module, unchanged,
// with binascii unchanged.
inline bool is_std_base64(py::handle base64_module) {
  GuardHead* h = guard_head;
  return h && h->base64 && base64_module.ptr() == h->base64 && std_intact(kStdBase64) &&
         Py_IS_TYPE(base64_module.ptr(), &PyModule_Type);
}

// True when `json_module` is the interpreter's json module and what
// json.dumps reaches is unchanged (the guard's group kStdJsonDumps).
bool is_std_json_dumps(py::handle json_module);
// True when `json_module` is the interpreter's json module and what
// json.loads reaches is unchanged (kStdJsonLoads, the default decoder's own
// dictionary included).
bool is_std_json_loads(py::handle json_module);
// True when `hashlib_module` is the interpreter's hashlib module, unchanged.
bool is_std_sha256(py::handle hashlib_module);

// Appends what json.dumps(obj, sort_keys=opts.sort_keys, separators=(...),
// indent=indent) writes, indent -1 meaning None, when obj is plain JSON, and
// returns true. Returns false, with `out` holding a partial text and no
// error set, when obj is not plain (opts.default_str is not consulted: a
// value that needs the hook is not plain). Runs no Python code.
bool json_write_plain(std::string& out, py::handle obj, const JsonOptions& opts,
                      int indent = -1);

// The writer behind json_write_plain. A value that is not plain JSON goes to
// other(), which gives up (throws JsonNotPlain); a subclass may write such
// values itself there, as an encoder's default() replaces them, with
// object() and tag(), running no Python code.
struct JsonNotPlain {};
class PlainWriter {
 public:
  PlainWriter(std::string& out, const JsonOptions& o, int indent);
  virtual ~PlainWriter() = default;
  PlainWriter(const PlainWriter&) = delete;
  PlainWriter& operator=(const PlainWriter&) = delete;

  // `level`: the nesting level of the value (0 for the top).
  void value(PyObject* o, int level);
  // A dict of these members, distinct keys that are exact str objects
  // (sorted when sort_keys is on).
  void object(std::vector<std::pair<PyObject*, PyObject*>>& members, int level);
  // {"<key>": "<text>"} for a key and a text that need no escaping.
  void tag(std::string_view key, std::string_view text, int level);

 protected:
  virtual void other(PyObject* o, int level);
  // A str (of any class) written by its characters, and an int (of any
  // class) by its digits, as both of the interpreter's encoders write
  // instances of their subclasses.
  void text(PyObject* s);
  void integer(PyObject* o);

 private:
  struct Nested;
  void open(char c, int level);
  void separate(int level);
  void close(char c, int level);
  void key(PyObject* k);
  void newline(int level);
  void sequence(PyObject*, Py_ssize_t n, PyObject** items, int level);
  void dict(PyObject* o, int level);

  std::string& out_;
  bool sort_;
  std::string_view item_sep_;
  std::string_view key_sep_;
  int indent_;
  std::vector<std::pair<PyObject*, PyObject*>> items_;
};
// json_write_plain with a writer of one's own (made with `out`).
bool json_write_plain(PlainWriter& w, py::handle obj);
// The exact str of an ASCII text.
py::object ascii_text(const std::string& s);

// The indented (or one-line) text writer; the client's cache file reuses it.
// json_module.dumps(obj, indent=indent), or with default_str
// json_module.dumps(obj, indent=indent, default=str): written natively while
// json_module passes is_std_json_dumps, indent is None or an exact int up to
// 64 (negative counts as 0) and obj is plain JSON; otherwise that very call.
py::object json_dumps_indented(py::handle json_module, py::handle obj, py::handle indent,
                               bool default_str = false);

// The plain reader: the value json.loads(text) gives, for text an exact str
// or bytes whose JSON is plain (no NaN or Infinity, integers of at most 18
// digits, nesting at most kPlainDepth deep, no error). Returns a null object,
// with no error set, for anything else. Object keys that are equal are one
// object, as the standard decoder's memo makes them.
py::object json_read_plain(py::handle text);
// The same with an object hook, as a decoder's object_hook: called with each
// object as it is completed (inner ones first, in the order of the text);
// it returns the new reference that takes the object's place, or null to
// give up (the reader then declines; no error may be left set).
struct JsonObjectHook {
  virtual ~JsonObjectHook() = default;
  virtual PyObject* object(PyObject* dict) = 0;
};
py::object json_read_plain(py::handle text, JsonObjectHook* hook);
// json_module.loads(text): read natively while json_module passes
// is_std_json_loads and json_read_plain reads the text; otherwise that call.
py::object json_loads(py::handle json_module, py::handle text);

// Reading a record's fields straight from its instance dictionary, while
// nobody can tell: the object's class is exactly the bound class, and that
// class (tracked by its version tag, which changes with every assignment to
// it) still has the given methods as its own functions, no data descriptor
// over a field, no __getattribute__/__getattr__ and no __bool__/__len__; and
// the instance dictionary holds exactly the fields, so no instance attribute
// shadows a method. Bound once when the module body runs; the references it
// keeps live as long as the process.
class RecordShape {
 public:
  void bind(py::handle cls, std::initializer_list<PyObject*> fields,
            std::initializer_list<std::pair<PyObject*, py::handle>> methods);
  void bind(py::handle cls, size_t n, PyObject* const* fields,
            std::initializer_list<std::pair<PyObject*, py::handle>> methods);
  // Fills values[0..fields) with the fields of obj (borrowed: valid while
  // obj lives and no Python code runs) and returns true when obj is such a
  // record; returns false otherwise. Runs no Python code.
  bool read(PyObject* obj, PyObject** values);
  PyObject* cls() const { return cls_; }

 private:
  bool intact();
  PyObject* cls_ = nullptr;
  std::vector<PyObject*> fields_;
  std::vector<std::pair<PyObject*, PyObject*>> methods_;
  unsigned int checked_tag_ = 0;
  bool ok_ = false;
};

// The truth of a value of an exact built-in type (None, bool, str, int,
// float, list, tuple, dict), found without running Python code: 1 or 0; -1
// for a value of any other type.
int plain_truth(PyObject* v);

// int(dt.timestamp()) into `out` when dt is an exact datetime in UTC, found
// natively; false for anything else.
bool unix_seconds_native(PyObject* dt, long long& out);

// SHA-256 of n bytes as 64 lowercase hexadecimal digits.
void sha256_hex_raw(const unsigned char* p, size_t n, char hex[64]);

// ---------------------------------------------------------------------------
// Base64 forms
// ---------------------------------------------------------------------------

// text + "=" * padding, padding = 4 - len(text) % 4, none when that is 4:
// a new object made with `+` (the caller's is never extended in place),
// measured and added to by the text's own methods.
py::object b64_repad(py::handle text);
// base64.urlsafe_b64decode(text) (urlsafe) or base64.b64decode(text) for an
// exact ASCII str or exact bytes whose length is a multiple of four, made of
// the alphabet's characters with at most two "=" at the end: the bytes both
// give. A null object, nothing raised, for any other text: those are the
// platform decoder's to judge.
py::object b64_decode_canonical(py::handle text, bool urlsafe);

// Encodes raw bytes into a new str.
py::str b64_encode_raw(const unsigned char* p, size_t n, bool urlsafe, bool pad);
// The same, appended to `out`.
void b64_append(std::string& out, const unsigned char* p, size_t n, bool urlsafe, bool pad);
// The same, written to q, which has room for b64_size(n, pad) characters.
size_t b64_size(size_t n, bool pad);
void b64_encode_to(char* q, const unsigned char* p, size_t n, bool urlsafe, bool pad);

// ---------------------------------------------------------------------------
// Truth tests, readers, time and hash helpers
// ---------------------------------------------------------------------------

// PyObject_IsTrue with its error propagated.
bool truthy(py::handle o);

// obj.get(key) / obj.get(key, default): an exact dict is read directly, any
// other object through its own `get` (so a non-dict gives the interpreter's
// error). `make_default` is called only when the default is needed.
py::object dict_get(py::handle d, PyObject* key);
py::object dict_get(py::handle d, PyObject* key, py::handle default_);
template <class F>
py::object dict_get_or(py::handle d, PyObject* key, F&& make_default) {
  if (PyDict_CheckExact(d.ptr())) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key);
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw_error();
    return make_default();
  }
  py::object def = make_default();
  return dict_get(d, key, def);
}
// obj[key]
py::object get_item(py::handle d, PyObject* key);

// getattr(obj, name) as a new reference (NULL with the error set), exactly
// as PyObject_GetAttr gives it. For a str name and a class that keeps the
// generic lookup, that lookup is called directly; a failed read then gets
// the attribute's name and object on its AttributeError, as
// PyObject_GetAttr gives them.
PyObject* get_attr_failed(PyObject* o, PyObject* name);
inline PyObject* get_attr(PyObject* o, PyObject* name) {
  if (Py_TYPE(o)->tp_getattro == PyObject_GenericGetAttr && PyUnicode_Check(name)) {
    PyObject* r = PyObject_GenericGetAttr(o, name);
    return r ? r : get_attr_failed(o, name);
  }
  return PyObject_GetAttr(o, name);
}
// getattr(obj, name)
inline py::object attr(py::handle o, PyObject* name) {
  return steal(get_attr(o.ptr(), name));
}
// True when reading `name` from an instance of `type` runs no Python code and
// finds only the instance's own entry: the class keeps the generic attribute
// lookup, keeps its instances' attributes in a managed dictionary and
// defines nothing under `name` (no descriptor, no class attribute).
bool reads_plainly(PyTypeObject* type, PyObject* name);
// Whether reads of a fixed set of attribute names from instances of a class
// run no Python code (reads_plainly for every one of them). The last class
// found so is remembered with its version tag, so the check is redone only
// when the class changes. One per use site (a static made from interned
// names). The reads themselves stay the generic lookup, which takes the
// instance's inline values as they are (the instance keeps them: its
// dictionary is never made for a read).
class PlainReads {
 public:
  PlainReads(std::initializer_list<PyObject*> names) : names_(names) {}
  bool plain(PyTypeObject* type) {
    if (type == type_ && type->tp_version_tag == tag_ && tag_ != 0 &&
        PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
      return true;
    }
    return check(type);
  }

 private:
  bool check(PyTypeObject* type);
  std::vector<PyObject*> names_;
  PyTypeObject* type_ = nullptr;  // compared only, never dereferenced stale:
  unsigned int tag_ = 0;          // a tag is never given to two class states
};

// obj.name(*args): a method call through attribute lookup, so overrides apply.
py::object call_method(py::handle o, PyObject* name);
// The object `method` is bound to when it is a bound method of `fn` (what
// looking up a module's own method or class method gives); else a null handle.
inline py::handle bound_self(py::handle method, py::handle fn) {
  if (fn && PyMethod_Check(method.ptr()) && PyMethod_GET_FUNCTION(method.ptr()) == fn.ptr()) {
    return PyMethod_GET_SELF(method.ptr());
  }
  return py::handle();
}
py::object call_method(py::handle o, PyObject* name, py::handle a);
py::object call_method(py::handle o, PyObject* name, py::handle a, py::handle b);
py::object call_method(py::handle o, PyObject* name, py::handle a, py::handle b, py::handle c);

// callable(**{names[i]: values[i]}) with the keyword order preserved.
py::object call_kw(py::handle callable, std::initializer_list<PyObject*> names,
                   std::initializer_list<py::handle> values);
// callable(*args, **{names[i]: values[i]}).
py::object call(py::handle callable, std::initializer_list<py::handle> args,
                std::initializer_list<PyObject*> names = {},
                std::initializer_list<py::handle> values = {});

// The module's `datetime.now(timezone.utc)`, both names looked up in `c`'s
// module namespace.
py::object now_utc(const Call& c);

// The fields of datetime.now(timezone.utc), read from the clock when the
// module's `datetime` and `timezone` are the interpreter's own classes (whose
// `now` runs no Python code); false, with nothing read, when they are not.
// now_utc() is utc_datetime() of these fields then.
struct UtcNow {
  int year, month, day, hour, minute, second, microsecond;
};
bool clock_utc(const Call& c, UtcNow& now);
// The exact datetime of those fields in timezone.utc.
py::object utc_datetime(const UtcNow& now);
// True for an exact datetime in timezone.utc.
bool is_utc_datetime(py::handle dt);
// The order of `now` and such a datetime: negative, zero or positive, as
// comparing utc_datetime(now) with it orders them.
int compare_utc(const UtcNow& now, py::handle dt);
// datetime.fromisoformat(text), through the module's `datetime`.
// The text is read natively, as datetime.fromisoformat reads it, while the
// module's `datetime` is the interpreter's datetime class and the text has
// the form parse_iso_utc reads.
py::object from_iso(const Call& c, py::handle text);
// What datetime.fromisoformat(text) gives (an exact datetime in
// timezone.utc) for `text` an exact str of the form the system writes,
// "YYYY-MM-DDTHH:MM:SS+00:00" or "YYYY-MM-DDTHH:MM:SS.ffffff+00:00", with a
// valid date and time; a null object, and no error set, for anything else.
py::object parse_iso_utc(py::handle text);
// The module's datetime.now(timezone.utc) as a default factory.
inline py::object now_factory(Call& c) { return now_utc(c); }
// base64.b64encode(data).decode("ascii") and base64.b64decode(text), through
// the module's `base64` (so a rebound module attribute takes effect).
py::object b64encode_text(const Call& c, py::handle data);
py::object b64decode(const Call& c, py::handle text);
// int(dt.timestamp())
py::object unix_seconds(py::handle dt);
// dt.isoformat()
py::object isoformat(py::handle dt);
// datetime.fromtimestamp(v, timezone.utc)
py::object from_unix(const Call& c, py::handle v);
// timedelta(**{unit: amount}); unit is an interned name (CV_KEY("days")).
py::object timedelta(const Call& c, PyObject* unit, long amount);

// The version of a dictionary: it changes with every change of the
// dictionary and is never given to another state of any dictionary, so an
// equal version means the same contents.
inline uint64_t dict_version(PyObject* d) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
#pragma GCC diagnostic pop
}

// The datetime C API loaded when the module's body imported datetime, for
// files that include <datetime.h>: `PyDateTimeAPI = cv::datetime_api<
// PyDateTime_CAPI>();` in the body, after that import, makes its macros
// usable (never PyDateTime_IMPORT in a function-local static).
void* datetime_api_raw();
template <class Api>
Api* datetime_api() {
  return static_cast<Api*>(datetime_api_raw());
}

// Appends dt.isoformat() to `out` and returns true when `dt` is an exact
// datetime without a zone or in UTC; returns false (and appends nothing)
// for anything else.
bool isoformat_native(std::string& out, py::handle dt);

// hashlib.sha256(b).hexdigest() through the module's `hashlib`.
py::str sha256_hex(const Call& c, py::handle data);

// ---------------------------------------------------------------------------
// Small helpers for module code
// ---------------------------------------------------------------------------

// d[key] = value
inline void put(py::handle d, PyObject* key, py::handle value) {
  if (PyDict_SetItem(d.ptr(), key, value.ptr()) < 0) throw_error();
}
// setattr(o, name, value)
inline void set_attr(py::handle o, PyObject* name, py::handle value) {
  if (PyObject_SetAttr(o.ptr(), name, value.ptr()) < 0) throw_error();
}
// isinstance(o, cls)
inline bool is_instance(py::handle o, py::handle cls) {
  int r = PyObject_IsInstance(o.ptr(), cls.ptr());
  if (r < 0) throw_error();
  return r != 0;
}
// f(a)
inline py::object call1(py::handle f, py::handle a) {
  return steal(PyObject_CallOneArg(f.ptr(), a.ptr()));
}
// bool(a <op> b), with identity implying equality as containers compare
inline bool rich_true(py::handle a, py::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw_error();
  return r != 0;
}
// item in container
inline bool contains(py::handle container, py::handle item) {
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw_error();
  return r != 0;
}
// list.append(item) on an exact list
inline void list_append(py::handle list, py::handle item) {
  if (PyList_Append(list.ptr(), item.ptr()) < 0) throw_error();
}
// obj.append(item): a list directly, anything else through its own method.
inline void append_to(py::handle seq, py::handle item) {
  if (PyList_CheckExact(seq.ptr())) {
    list_append(seq, item);
  } else {
    call_method(seq, CV_KEY("append"), item);
  }
}
// for item in iterable: f(item)
template <class F>
void for_each(py::handle iterable, F&& f) {
  py::object it = steal(PyObject_GetIter(iterable.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object item = py::reinterpret_steal<py::object>(raw);
    f(item);
  }
  if (PyErr_Occurred()) throw_error();
}
// a, b = value: the unpacking statement, with its errors (a non-iterable,
// fewer or more than two items); an iterator is read no further than the
// statement reads it.
void unpack_pair(py::handle value, py::object& a, py::object& b);
// [f(item) for item in iterable]
template <class F>
py::list map_list(py::handle iterable, F&& f) {
  py::list out;
  for_each(iterable, [&](py::handle item) { list_append(out, f(item)); });
  return out;
}
// New empty containers and texts, as default makers for dict_get_or.
inline py::object new_dict() { return py::dict(); }
inline py::object new_list() { return py::list(); }
inline py::object empty_str() { return py::str(""); }

// getattr(o, name) when the lookup succeeds; a null object when it fails
// with AttributeError, which is how hasattr() tells an absent attribute.
// Every other error propagates.
py::object lookup_attr(py::handle o, PyObject* name);
// hasattr(o, name) by the same rule.
inline bool has_attr(py::handle o, PyObject* name) { return bool(lookup_attr(o, name)); }

// The import statement run by a function of the module at call time:
// `import name` (no fromlist) or `from name import ...` (fromlist a tuple of
// texts), through the builtins' __import__ with the module's globals, so an
// entry None in sys.modules or a replaced __import__ is honoured. Returns what
// __import__ returns (the top-level package for a dotted name without
// fromlist).
py::object import_at_call(const Call& c, const char* name, py::handle fromlist = py::handle());
// `from module import name`: the attribute of the imported module; an
// absent attribute is the ImportError the statement raises.
py::object import_from_at_call(const Call& c, const char* module, const char* name);

// For its lifetime, `handled` is the exception being handled, as inside the
// `except` block that caught it: sys.exc_info() shows it and every error
// raised meanwhile gets it as __context__. The previous state comes back at
// the end of the scope.
class HandlingScope {
 public:
  explicit HandlingScope(py::error_already_set& handled);
  ~HandlingScope();
  HandlingScope(const HandlingScope&) = delete;
  HandlingScope& operator=(const HandlingScope&) = delete;

 private:
  PyObject* saved_;
};

// Raises exc_type(message) as `raise` does inside the `except` block that
// handles `handled`: the handled error becomes the new one's __context__.
[[noreturn]] void raise_while_handling(PyObject* exc_type, const char* message,
                                       py::error_already_set& handled);

// A built-in by name (str, int, dict, ...).
py::object builtin(const char* name);
// generic[args]: typing subscriptions such as Dict[str, Any].
inline py::object subscript(py::handle generic, py::handle args) {
  return steal(PyObject_GetItem(generic.ptr(), args.ptr()));
}
// A function spec in one expression.
FnSpec fn(const char* name, Impl impl, std::vector<Param> params, py::object ret,
          const char* doc = nullptr, py::object data = py::object());

}  // namespace cv
