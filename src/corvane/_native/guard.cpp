// The one guard of the fast paths.
//
// A fast path stands in for Python code: json.dumps with its encoder class
// and json.encoder's functions, json.loads with its decoder, base64 with
// binascii, hashlib, dataclasses.asdict with the copy machinery, an
// enumeration's value map and `value` property, a record class's methods.
// What that code reaches is watched here, once for every module of the
// package: dictionary watchers on the namespaces and dictionaries it reads,
// type watchers on the classes whose methods it calls. Any event moves one
// generation; the next check compares every watched object with the state
// it had when it was noted and turns off the fast paths of each group that
// differs (until it is as it was again). A check that finds the generation
// unchanged costs two loads.
#include "corvane/_native/runtime.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace cv {

GuardHead* guard_head = nullptr;

namespace {

// How extra keys of a watched dictionary are judged.
enum class Extra {
  kNone,     // none may be added
  kModule,   // a module namespace: new names are fine unless they would
             // shadow a built-in or are special (dunder) names
  kAny,      // the built-ins: code looks up only names it was written with
  kTypeKeys, // a dispatch table: only entries for the noted types count
  kClass     // a class's own dictionary: copyreg may note __slotnames__ there
};

struct WatchedDict {
  PyObject* dict = nullptr;  // strong
  std::vector<std::pair<PyObject*, PyObject*>> items;  // strong, as noted
  Extra extra = Extra::kNone;
  uint64_t mask = 0;
};

struct WatchedType {
  PyTypeObject* type = nullptr;  // strong
  PyObject* mro = nullptr;       // strong: the tuple as noted
  uint64_t mask = 0;
};

struct WatchedClass {
  PyObject* cls = nullptr;  // strong
  int slot = 0;
};

// The whole state, shared by every module of the process through a capsule
// in the interpreter's dictionary; never freed (watchers may fire until the
// interpreter is gone).
struct GuardState {
  GuardHead head;
  int dict_watcher = -1;
  int type_watcher = -1;
  int next_slot = kFirstClassSlot;
  uint64_t broken = 0;  // groups whose state could not be noted or watched
  std::vector<WatchedDict> dicts;
  std::vector<WatchedType> types;
  std::vector<WatchedClass> classes;
  std::vector<PyObject*> copied_types;  // keys of copyreg.dispatch_table that count
  PyObject* builtins = nullptr;
};

constexpr const char* kCapsuleName = "corvane._native.guard.v1";

GuardState* state() { return reinterpret_cast<GuardState*>(guard_head); }

int on_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
  if (guard_head) ++guard_head->gen;
  return 0;
}

int on_type_event(PyTypeObject*) {
  if (guard_head) ++guard_head->gen;
  return 0;
}

// Two keys are the same key: the same object, or equal exact texts or
// exact integers (compared without running Python code).
bool same_key(PyObject* a, PyObject* b) {
  if (a == b) return true;
  if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
    return PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) &&
           PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<size_t>(PyUnicode_GET_LENGTH(a)) * PyUnicode_KIND(a)) == 0;
  }
  if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
    int r = PyObject_RichCompareBool(a, b, Py_EQ);  // exact ints run no Python code
    if (r < 0) PyErr_Clear();
    return r == 1;
  }
  return false;
}

bool is_dunder(PyObject* k) {
  if (!PyUnicode_Check(k) || !PyUnicode_IS_ASCII(k)) return false;
  const char* s = static_cast<const char*>(PyUnicode_DATA(k));
  Py_ssize_t n = PyUnicode_GET_LENGTH(k);
  return n >= 4 && s[0] == '_' && s[1] == '_' && s[n - 1] == '_' && s[n - 2] == '_';
}

// An added key that the dictionary's rule lets pass.
bool extra_allowed(const GuardState& s, const WatchedDict& w, PyObject* key) {
  switch (w.extra) {
    case Extra::kNone:
      return false;
    case Extra::kAny:
      return true;
    case Extra::kClass:
      return PyUnicode_CheckExact(key) && PyUnicode_CompareWithASCIIString(key, "__slotnames__") == 0;
    case Extra::kModule: {
      if (!PyUnicode_CheckExact(key)) return false;
      // The warnings machinery notes what a module has warned about.
      if (PyUnicode_CompareWithASCIIString(key, "__warningregistry__") == 0) return true;
      if (is_dunder(key)) return false;
      PyObject* b = PyDict_GetItemWithError(s.builtins, key);  // exact str key
      if (!b && PyErr_Occurred()) PyErr_Clear();
      return b == nullptr;
    }
    case Extra::kTypeKeys:
      for (PyObject* t : s.copied_types) {
        if (key == t) return false;
      }
      return true;
  }
  return false;
}

// The dictionary holds what was noted: every noted key with the very same
// value, and no other key but those its rule lets pass. Runs no Python code.
bool dict_intact(const GuardState& s, const WatchedDict& w) {
  if (w.extra == Extra::kTypeKeys) {
    for (PyObject* t : s.copied_types) {
      PyObject* v = PyDict_GetItemWithError(w.dict, t);  // a type: hashed by identity
      if (!v && PyErr_Occurred()) PyErr_Clear();
      if (v) return false;
    }
    return true;
  }
  const size_t n = w.items.size();
  size_t matched = 0, at = 0;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(w.dict, &pos, &k, &v)) {
    // Usually the entry is where it was noted; else search for it.
    size_t found = n;
    if (at < n && same_key(w.items[at].first, k)) {
      found = at;
    } else {
      for (size_t i = 0; i < n; ++i) {
        if (same_key(w.items[i].first, k)) {
          found = i;
          break;
        }
      }
    }
    if (found == n) {
      if (!extra_allowed(s, w, k)) return false;
      continue;
    }
    if (w.items[found].second != v) return false;
    ++matched;
    at = found + 1;
  }
  return matched == n;
}

bool type_intact(const WatchedType& w) {
  if (w.type->tp_mro != w.mro) return false;
  // The next change must be seen: a class without a valid version tag is
  // changed without telling its watchers.
  return PyUnstable_Type_AssignVersionTag(w.type) != 0;
}

// Recomputes which groups are intact. Runs no Python code.
void recheck(GuardState& s) {
  // Events raised while checking (none are expected) are seen next time.
  const uint64_t gen = s.head.gen;
  uint64_t valid = ~s.broken;
  for (const WatchedDict& w : s.dicts) {
    if ((valid & w.mask) && !dict_intact(s, w)) valid &= ~w.mask;
  }
  for (const WatchedType& w : s.types) {
    if (!type_intact(w)) valid &= ~w.mask;
  }
  s.head.valid = valid;
  s.head.checked = gen;
}

// ---------------------------------------------------------------------------
// Noting the state
// ---------------------------------------------------------------------------

PyObject* import(const char* name) {
  PyObject* m = PyImport_ImportModule(name);
  if (!m) PyErr_Clear();
  return m;  // kept for the life of the process
}

PyObject* entry(PyObject* module, const char* name) {
  if (!module) return nullptr;
  PyObject* v = PyDict_GetItemString(PyModule_GetDict(module), name);
  return v;  // borrowed; the module keeps it
}

// Watches `dict`, noting its items, for the groups of `mask`.
bool watch_dict(GuardState& s, PyObject* dict, Extra extra, uint64_t mask) {
  if (!dict || !PyDict_CheckExact(dict)) return false;
  for (WatchedDict& w : s.dicts) {
    if (w.dict == dict && w.extra == extra) {
      w.mask |= mask;
      return true;
    }
  }
  if (PyDict_Watch(s.dict_watcher, dict) < 0) {
    PyErr_Clear();
    return false;
  }
  WatchedDict w;
  w.dict = Py_NewRef(dict);
  w.extra = extra;
  w.mask = mask;
  if (extra != Extra::kTypeKeys) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &pos, &k, &v)) w.items.emplace_back(Py_NewRef(k), Py_NewRef(v));
  }
  s.dicts.push_back(std::move(w));
  return true;
}

bool watch_module(GuardState& s, PyObject* module, uint64_t mask) {
  return module && PyModule_Check(module) &&
         watch_dict(s, PyModule_GetDict(module), Extra::kModule, mask);
}

// Watches a class and every class of its method resolution order that
// Python code can change (static built-in types cannot be changed).
bool watch_type(GuardState& s, PyObject* cls, uint64_t mask) {
  if (!cls || !PyType_Check(cls)) return false;
  auto* t = reinterpret_cast<PyTypeObject*>(cls);
  PyObject* mro = t->tp_mro;
  if (!mro || !PyTuple_Check(mro)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* b = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (!PyType_HasFeature(b, Py_TPFLAGS_HEAPTYPE)) continue;
    bool known = false;
    for (WatchedType& w : s.types) {
      if (w.type == b) {
        w.mask |= mask;
        known = true;
      }
    }
    if (!known) {
      if (PyType_Watch(s.type_watcher, reinterpret_cast<PyObject*>(b)) < 0) {
        PyErr_Clear();
        return false;
      }
      if (!PyUnstable_Type_AssignVersionTag(b)) return false;
      WatchedType w;
      w.type = reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(b)));
      w.mro = Py_NewRef(b->tp_mro);
      w.mask = mask;
      s.types.push_back(w);
    }
    if (!watch_dict(s, b->tp_dict, Extra::kClass, mask)) return false;
  }
  // The metaclass runs the class's calls and attribute reads.
  PyObject* meta = reinterpret_cast<PyObject*>(Py_TYPE(cls));
  if (meta != reinterpret_cast<PyObject*>(&PyType_Type) && meta != cls) {
    return watch_type(s, meta, mask);
  }
  return true;
}

// The instance dictionary of `obj` (made now if the instance has none yet),
// watched strictly.
PyObject* watch_instance_dict(GuardState& s, PyObject* obj, uint64_t mask) {
  if (!obj) return nullptr;
  PyObject** p = _PyObject_GetDictPtr(obj);
  if (!p) {
    PyErr_Clear();
    return nullptr;
  }
  if (!*p) {
    PyObject* d = PyObject_GenericGetDict(obj, nullptr);
    if (!d) {
      PyErr_Clear();
      return nullptr;
    }
    Py_DECREF(d);
    p = _PyObject_GetDictPtr(obj);
    if (!p || !*p) return nullptr;
  }
  PyObject* d = *p;
  if (!watch_dict(s, d, Extra::kNone, mask)) return nullptr;
  return d;
}

// A function defined in `module` itself (its globals are the module's).
bool defined_in(PyObject* f, PyObject* module) {
  return f && module && PyFunction_Check(f) && PyFunction_GET_GLOBALS(f) == PyModule_GetDict(module);
}

// A built-in function of the C module `module`.
bool builtin_of(PyObject* f, PyObject* module) {
  return f && module && PyCFunction_Check(f) && PyCFunction_GET_SELF(f) == module;
}

// The class attribute `name` of `cls` is a function of `module`.
bool method_of(PyObject* cls, const char* name, PyObject* module) {
  if (!cls || !PyType_Check(cls)) return false;
  PyObject* d = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
  return defined_in(PyDict_GetItemString(d, name), module);
}

void note_json(GuardState& s) {
  GuardHead& h = s.head;
  PyObject* json = import("json");
  PyObject* encoder = import("json.encoder");
  PyObject* decoder = import("json.decoder");
  PyObject* scanner = import("json.scanner");
  PyObject* enc_cls = entry(json, "JSONEncoder");
  PyObject* dec_cls = entry(json, "JSONDecoder");
  PyObject* default_encoder = entry(json, "_default_encoder");
  PyObject* default_decoder = entry(json, "_default_decoder");
  // Only the interpreter's own objects are noted: a json already changed
  // when the first module loads keeps the fast paths off.
  const bool dumps_own =
      defined_in(entry(json, "dumps"), json) && enc_cls == entry(encoder, "JSONEncoder") &&
      method_of(enc_cls, "encode", encoder) && method_of(enc_cls, "iterencode", encoder) &&
      method_of(enc_cls, "default", encoder) && method_of(enc_cls, "__init__", encoder) &&
      default_encoder && Py_TYPE(default_encoder) == reinterpret_cast<PyTypeObject*>(enc_cls);
  const bool loads_own =
      defined_in(entry(json, "loads"), json) && dec_cls == entry(decoder, "JSONDecoder") &&
      method_of(dec_cls, "decode", decoder) && method_of(dec_cls, "raw_decode", decoder) &&
      method_of(dec_cls, "__init__", decoder) && default_decoder &&
      Py_TYPE(default_decoder) == reinterpret_cast<PyTypeObject*>(dec_cls);
  // json.encoder's and json.decoder's helpers are _json's, or their own
  // pure-Python fallbacks when _json is absent.
  PyObject* cjson = import("_json");
  auto c_or_own = [&](PyObject* module, const char* name, const char* c_name,
                      const char* py_name) {
    PyObject* v = entry(module, name);
    PyObject* c = cjson ? entry(cjson, c_name) : nullptr;
    return v && (c ? v == c : defined_in(v, module) && v == entry(module, py_name));
  };
  const bool helpers_own =
      c_or_own(encoder, "encode_basestring_ascii", "encode_basestring_ascii",
               "py_encode_basestring_ascii") &&
      c_or_own(encoder, "encode_basestring", "encode_basestring", "py_encode_basestring") &&
      entry(encoder, "c_make_encoder") == (cjson ? entry(cjson, "make_encoder") : Py_None);
  const bool reader_own =
      c_or_own(decoder, "scanstring", "scanstring", "py_scanstring") &&
      entry(scanner, "make_scanner") ==
          (cjson ? entry(cjson, "make_scanner") : entry(scanner, "py_make_scanner"));
  bool ok = dumps_own && helpers_own && watch_module(s, json, kStdJsonDumps) &&
            watch_module(s, encoder, kStdJsonDumps) && watch_type(s, enc_cls, kStdJsonDumps) &&
            (h.default_encoder_dict = watch_instance_dict(s, default_encoder, kStdJsonDumps));
  if (!ok) s.broken |= kStdJsonDumps;
  ok = loads_own && reader_own && watch_module(s, json, kStdJsonLoads) &&
       watch_module(s, decoder, kStdJsonLoads) && watch_module(s, scanner, kStdJsonLoads) &&
       watch_type(s, dec_cls, kStdJsonLoads) &&
       (h.default_decoder_dict = watch_instance_dict(s, default_decoder, kStdJsonLoads));
  if (!ok) s.broken |= kStdJsonLoads;
  if (json && (dumps_own || loads_own)) {
    h.json = json;
    h.default_encoder = default_encoder;
    h.default_decoder = default_decoder;
    h.encoder_type = enc_cls;
    h.decoder_type = dec_cls;
  }
}

void note_base64(GuardState& s) {
  PyObject* base64 = import("base64");
  PyObject* binascii = import("binascii");
  const bool own = defined_in(entry(base64, "b64encode"), base64) &&
                   defined_in(entry(base64, "b64decode"), base64) &&
                   defined_in(entry(base64, "urlsafe_b64encode"), base64) &&
                   defined_in(entry(base64, "urlsafe_b64decode"), base64) &&
                   entry(base64, "binascii") == binascii &&
                   builtin_of(entry(binascii, "b2a_base64"), binascii) &&
                   builtin_of(entry(binascii, "a2b_base64"), binascii);
  if (own && watch_module(s, base64, kStdBase64) && watch_module(s, binascii, kStdBase64)) {
    s.head.base64 = base64;
  } else {
    s.broken |= kStdBase64;
  }
}

void note_hashlib(GuardState& s) {
  PyObject* hashlib = import("hashlib");
  PyObject* sha256 = entry(hashlib, "sha256");
  PyObject* openssl = import("_hashlib");
  PyObject* sha2 = import("_sha2");
  const bool own = builtin_of(sha256, openssl) || builtin_of(sha256, sha2);
  if (own && watch_module(s, hashlib, kStdSha256)) {
    s.head.hashlib = hashlib;
    s.head.sha256 = sha256;
  } else {
    s.broken |= kStdSha256;
  }
}

void note_asdict(GuardState& s) {
  PyObject* dataclasses = import("dataclasses");
  PyObject* copy = import("copy");
  PyObject* copyreg = import("copyreg");
  PyObject* datetime = import("datetime");
  for (const char* name : {"datetime", "date", "time", "timedelta", "timezone", "tzinfo"}) {
    if (PyObject* t = entry(datetime, name)) s.copied_types.push_back(t);
  }
  PyObject* deepcopy_dispatch = entry(copy, "_deepcopy_dispatch");
  PyObject* dispatch_table = entry(copyreg, "dispatch_table");
  const bool own = defined_in(entry(dataclasses, "asdict"), dataclasses) &&
                   defined_in(entry(copy, "deepcopy"), copy) && s.copied_types.size() == 6;
  bool ok = own && watch_module(s, dataclasses, kStdAsdict) && watch_module(s, copy, kStdAsdict) &&
            watch_module(s, copyreg, kStdAsdict) &&
            watch_dict(s, deepcopy_dispatch, Extra::kNone, kStdAsdict) &&
            watch_dict(s, dispatch_table, Extra::kTypeKeys, kStdAsdict) &&
            watch_type(s, entry(dataclasses, "Field"), kStdAsdict);
  if (!ok) s.broken |= kStdAsdict;
}

void note_enum(GuardState& s) {
  PyObject* enum_module = import("enum");
  bool ok = watch_module(s, enum_module, kStdEnum);
  for (const char* name : {"Enum", "IntEnum", "ReprEnum", "EnumType", "property"}) {
    ok = ok && watch_type(s, entry(enum_module, name), kStdEnum);
  }
  // Enum's `value` and `name` are enum.property objects that keep their
  // getters in their own dictionaries.
  PyObject* enum_cls = entry(enum_module, "Enum");
  for (const char* name : {"value", "name"}) {
    PyObject* prop = ok ? PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(enum_cls)->tp_dict, name)
                        : nullptr;
    ok = ok && prop && watch_instance_dict(s, prop, kStdEnum);
  }
  if (!ok) s.broken |= kStdEnum;
}

// The built-ins the standard code calls are the interpreter's own: its
// built-in functions and its static types.
bool builtins_own(PyObject* builtins) {
  PyObject* module = PyImport_ImportModule("builtins");
  if (!module) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(module);  // the interpreter keeps it
  for (const char* name :
       {"isinstance", "issubclass", "len", "id", "iter", "repr", "hasattr", "getattr", "setattr",
        "callable", "sorted", "max", "min", "str", "int", "float", "bool", "bytes", "bytearray",
        "memoryview", "list", "tuple", "dict", "set", "frozenset", "type", "object", "super",
        "property", "classmethod", "staticmethod", "map", "zip", "enumerate", "range", "ValueError",
        "TypeError", "KeyError", "AttributeError", "StopIteration", "RecursionError",
        "UnicodeDecodeError", "OverflowError", "NotImplemented"}) {
    PyObject* v = PyDict_GetItemString(builtins, name);
    if (!v) return false;
    if (PyCFunction_Check(v)) {
      if (PyCFunction_GET_SELF(v) != module) return false;
    } else if (PyType_Check(v)) {
      if (PyType_HasFeature(reinterpret_cast<PyTypeObject*>(v), Py_TPFLAGS_HEAPTYPE)) return false;
    } else if (v != Py_NotImplemented) {
      return false;
    }
  }
  return true;
}

GuardState* make_state() {
  auto* s = new GuardState();
  s->head.gen = 1;
  s->dict_watcher = PyDict_AddWatcher(on_dict_event);
  s->type_watcher = s->dict_watcher < 0 ? -1 : PyType_AddWatcher(on_type_event);
  if (s->dict_watcher < 0 || s->type_watcher < 0) {
    PyErr_Clear();
    s->broken = ~uint64_t(0);
    return s;
  }
  guard_head = &s->head;  // events during noting are harmless
  s->builtins = PyEval_GetBuiltins();
  if (!s->builtins || !builtins_own(s->builtins) ||
      !watch_dict(*s, s->builtins, Extra::kAny, kStdAll)) {
    s->broken |= kStdAll;
  }
  note_json(*s);
  note_base64(*s);
  note_hashlib(*s);
  note_asdict(*s);
  note_enum(*s);
  PyErr_Clear();
  return s;
}

}  // namespace

void load_guard() noexcept {
  if (guard_head) return;
  PyObject* saved = PyErr_GetRaisedException();
  PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
  GuardState* s = nullptr;
  if (shared) {
    PyObject* capsule = PyDict_GetItemString(shared, kCapsuleName);
    if (capsule && PyCapsule_IsValid(capsule, kCapsuleName)) {
      s = static_cast<GuardState*>(PyCapsule_GetPointer(capsule, kCapsuleName));
    }
  }
  if (!s) {
    s = make_state();
    if (shared) {
      PyObject* capsule = PyCapsule_New(s, kCapsuleName, nullptr);
      if (!capsule || PyDict_SetItemString(shared, kCapsuleName, capsule) < 0) PyErr_Clear();
      Py_XDECREF(capsule);
    }
  }
  guard_head = &s->head;
  PyErr_Clear();
  PyErr_SetRaisedException(saved);
}

bool guard_recheck() noexcept {
  GuardState* s = state();
  if (!s) return false;
  recheck(*s);
  return true;
}

int watch_class(py::handle cls) {
  GuardState* s = state();
  if (!s) return -1;
  if (int known = class_slot(cls); known >= 0) return known;
  if (s->next_slot >= 64) return -1;
  const int slot = s->next_slot++;
  const uint64_t bit = uint64_t(1) << slot;
  bool ok = watch_type(*s, cls.ptr(), bit);
  // The dictionaries the class keeps and its code reads: an enumeration's
  // member and value maps, a record's field table.
  if (ok && PyType_Check(cls.ptr())) {
    PyObject* d = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    for (const char* name : {"_value2member_map_", "_member_map_", "__dataclass_fields__"}) {
      PyObject* v = PyDict_GetItemString(d, name);
      if (v && PyDict_CheckExact(v)) ok = ok && watch_dict(*s, v, Extra::kNone, bit);
    }
  }
  if (!ok) s->broken |= bit;
  PyErr_Clear();
  s->classes.push_back({Py_NewRef(cls.ptr()), slot});
  recheck(*s);  // the new slot's bit starts valid from here
  return slot;
}

int class_slot(py::handle cls) {
  GuardState* s = state();
  if (!s) return -1;
  for (const WatchedClass& c : s->classes) {
    if (c.cls == cls.ptr()) return c.slot;
  }
  return -1;
}

}  // namespace cv
