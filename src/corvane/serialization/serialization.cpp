// Artifact serializer: tagged JSON, compact text, binary (MessagePack) and
// encrypted (Fernet) forms of licence artifacts, attestations, other records
// and plain values, and checksums of them.
#include "corvane/_native/runtime.hpp"

#include <datetime.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

namespace py = pybind11;
using cv::Call;
using cv::FnSpec;
using cv::Param;
using cv::attr;
using cv::call;
using cv::call1;
using cv::call_method;
using cv::fn;
using cv::is_instance;
using cv::lookup_attr;
using cv::no_ann;
using cv::put;
using cv::subscript;

const char kModuleDoc[] =
    "Artifact serialization.\n"
    "\n"
    "Writes licence artifacts, attestations, other records and plain values in\n"
    "four forms and reads them back:\n"
    "\n"
    "- JSON: tagged JSON, in which a date-time travels as {\"$datetime\": ISO text}\n"
    "  and a byte string as {\"$bytes\": base64 text};\n"
    "- compact: the record's own compact text, or base64url of the single-line JSON;\n"
    "- binary: MessagePack (needs msgpack; JSON bytes without it);\n"
    "- encrypted: Fernet over the single-line JSON (needs cryptography).\n"
    "\n"
    "Checksums are SHA-2 digests of the single-line JSON.";

const char kEncoderDoc[] =
    "JSON encoder for artifacts: date-times and byte strings as tag objects,\n"
    "enumeration members by their values, records by their fields or to_dict.";
const char kDecoderDoc[] =
    "JSON decoder that turns the tag objects of date-times and byte strings\n"
    "back into the values they stand for.";
const char kSerializerDoc[] =
    "Serializer for licence artifacts, attestations and other records: JSON,\n"
    "compact, binary and encrypted forms, and checksums.";

// The class a method was defined in, as the class cell of a class body holds
// it: FnSpec::data is a one-item list, filled once the class is made.
py::handle defining_class(const Call& c) {
  py::handle holder = c.data();
  if (!holder || !PyList_Check(holder.ptr()) || PyList_GET_SIZE(holder.ptr()) < 1) {
    PyErr_SetString(PyExc_RuntimeError, "super(): __class__ cell not found");
    cv::throw_error();
  }
  return PyList_GET_ITEM(holder.ptr(), 0);
}

// The standard enum.Enum, which the encoder's FnSpec::data holds after its
// class cell.
py::handle enum_class(const Call& c) { return PyList_GET_ITEM(c.data().ptr(), 1); }

// super() inside a method of that class.
py::object zero_arg_super(const Call& c) {
  return cv::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                defining_class(c).ptr(), c[0].ptr(), nullptr));
}

// The text the interpreter names a callable by in its call errors:
// "module.qualname()" (no module for built-ins), else str(callable).
py::object function_str(py::handle f) {
  py::object qualname = lookup_attr(f, CV_KEY("__qualname__"));
  if (!qualname) return cv::steal(PyObject_Str(f.ptr()));
  py::object module = lookup_attr(f, CV_KEY("__module__"));
  if (module && !module.is_none()) {
    if (cv::rich_true(module, py::str("builtins"), Py_NE)) {
      return cv::steal(PyUnicode_FromFormat("%S.%S()", module.ptr(), qualname.ptr()));
    }
  }
  return cv::steal(PyUnicode_FromFormat("%S()", qualname.ptr()));
}

py::object call0(py::handle f) { return cv::steal(PyObject_CallNoArgs(f.ptr())); }

py::object probed_attr(py::handle o, PyObject* name);

py::object new_tag(PyObject* key, py::handle value) {
  py::dict d;
  put(d, key, value);
  return d;
}

// ---------------------------------------------------------------------------
// ArtifactEncoder, ArtifactDecoder
// ---------------------------------------------------------------------------

py::object encoder_default(Call& c) {
  py::handle obj = c[1];
  if (is_instance(obj, c.g(CV_KEY("datetime")))) {
    return new_tag(CV_KEY("$datetime"), cv::isoformat(obj));
  }
  if (is_instance(obj, reinterpret_cast<PyObject*>(&PyBytes_Type))) {
    py::object encoded = call_method(c.g(CV_KEY("base64")), CV_KEY("b64encode"), obj);
    return new_tag(CV_KEY("$bytes"), call_method(encoded, CV_KEY("decode"), py::str("ascii")));
  }
  // Enumeration members are written by their values; any other object with a
  // `value` attribute (a record with a field of that name) keeps its fields.
  if (is_instance(obj, enum_class(c))) return attr(obj, CV_KEY("value"));
  if (cv::truthy(call1(c.g(CV_KEY("is_dataclass")), obj)) &&
      !is_instance(obj, reinterpret_cast<PyObject*>(&PyType_Type))) {
    return call1(c.g(CV_KEY("asdict")), obj);
  }
  if (py::object to_dict = probed_attr(obj, CV_KEY("to_dict"))) return call0(to_dict);
  return call_method(zero_arg_super(c), CV_KEY("default"), obj);
}

py::object decoder_init(Call& c) {
  py::handle self = c[0];
  py::object base_init = attr(zero_arg_super(c), CV_KEY("__init__"));
  py::dict keywords;
  put(keywords, CV_KEY("object_hook"), attr(self, CV_KEY("_object_hook")));
  PyObject* key;
  PyObject* value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(c.kwargs().ptr(), &pos, &key, &value)) {
    int present = PyDict_Contains(keywords.ptr(), key);
    if (present < 0) cv::throw_error();
    if (present) {
      py::object name = function_str(base_init);
      PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'",
                   name.ptr(), key);
      cv::throw_error();
    }
    put(keywords, key, value);
  }
  cv::steal(PyObject_Call(base_init.ptr(), c.varargs().ptr(), keywords.ptr()));
  return py::none();
}

py::object decoder_object_hook(Call& c) {
  py::handle obj = c[1];
  if (cv::contains(obj, CV_KEY("$datetime"))) {
    return cv::from_iso(c, cv::get_item(obj, CV_KEY("$datetime")));
  }
  if (cv::contains(obj, CV_KEY("$bytes"))) {
    return call_method(c.g(CV_KEY("base64")), CV_KEY("b64decode"),
                       cv::get_item(obj, CV_KEY("$bytes")));
  }
  return py::reinterpret_borrow<py::object>(obj);
}

// ---------------------------------------------------------------------------
// The standard objects the native roads stand in for
// ---------------------------------------------------------------------------
//
// What the Python steps reach beyond the names the module looks up (json's
// encoder and decoder machinery, base64 with binascii, asdict with the copy
// machinery, the enum module's classes, the module's own classes) is watched
// by the runtime's guard. What the guard cannot know is which objects the
// module's namespace names: those are compared here, with the interpreter's
// own objects noted when the module is made.
struct Standard {
  PyObject* encoder = nullptr;  // ArtifactEncoder and ArtifactDecoder as made
  PyObject* decoder = nullptr;
  cv::ClassSlot encoder_slot;  // their guard slots
  cv::ClassSlot decoder_slot;
  PyObject* datetime = nullptr;      // the interpreter's datetime class
  PyObject* asdict = nullptr;        // dataclasses' asdict and is_dataclass,
  PyObject* is_dataclass = nullptr;  // noted only while they are the guard's
  PyObject* enum_type = nullptr;     // enum.Enum, EnumType, Enum's `value`
  PyObject* enum_meta = nullptr;     // property and the getter it holds, and
  PyObject* enum_value = nullptr;    // Enum.__deepcopy__: noted only while
  PyObject* enum_value_fget = nullptr;  // the enum module is the guard's
  PyObject* enum_deepcopy = nullptr;
  PyObject* object_class = nullptr;  // object's __class__ descriptor
  PyTypeObject* function_type = nullptr;  // the type of the package's functions
};
Standard g_std;

PyObject* keep(PyObject* o) { return Py_XNewRef(o); }

// The entry `name` of the instance dictionary of `o`, borrowed; null when
// there is none. Runs no Python code.
PyObject* own_entry(PyObject* o, PyObject* name) {
  PyObject** p = _PyObject_GetDictPtr(o);
  if (!p) {
    PyErr_Clear();
    return nullptr;
  }
  if (!*p || !PyDict_Check(*p)) return nullptr;
  PyObject* v = PyDict_GetItemWithError(*p, name);
  if (!v) PyErr_Clear();
  return v;
}

void note_standard(cv::Module& m) {
  py::dict ns = m.ns();
  auto get = [&](const char* name) { return PyDict_GetItemString(ns.ptr(), name); };
  Standard s;
  s.encoder = keep(get("ArtifactEncoder"));
  s.decoder = keep(get("ArtifactDecoder"));
  s.datetime = keep(reinterpret_cast<PyObject*>(cv::datetime_api<PyDateTime_CAPI>()->DateTimeType));
  py::object dataclasses = cv::steal(PyImport_ImportModule("dataclasses"));
  if (cv::std_intact(cv::kStdAsdict)) {
    s.asdict = keep(PyDict_GetItemString(PyModule_GetDict(dataclasses.ptr()), "asdict"));
    s.is_dataclass = keep(PyDict_GetItemString(PyModule_GetDict(dataclasses.ptr()), "is_dataclass"));
  }
  py::object enum_module = cv::steal(PyImport_ImportModule("enum"));
  if (cv::std_intact(cv::kStdEnum)) {
    PyObject* enum_dict = PyModule_GetDict(enum_module.ptr());
    PyObject* type = PyDict_GetItemString(enum_dict, "Enum");
    PyObject* meta = PyDict_GetItemString(enum_dict, "EnumType");
    if (type && meta && PyType_Check(type) && PyType_Check(meta) &&
        Py_TYPE(type) == reinterpret_cast<PyTypeObject*>(meta)) {
      PyObject* d = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
      PyObject* value = PyDict_GetItemString(d, "value");
      PyObject* fget = value ? own_entry(value, CV_KEY("fget")) : nullptr;
      if (fget) {
        s.enum_type = keep(type);
        s.enum_meta = keep(meta);
        s.enum_value = keep(value);
        s.enum_value_fget = keep(fget);
        s.enum_deepcopy = keep(PyDict_GetItemString(d, "__deepcopy__"));
      }
    }
  }
  s.object_class = keep(_PyType_Lookup(&PyBaseObject_Type, CV_KEY("__class__")));
  PyObject* to_json = PyDict_GetItemString(
      reinterpret_cast<PyTypeObject*>(get("ArtifactSerializer"))->tp_dict, "to_json");
  s.function_type = to_json ? Py_TYPE(to_json) : nullptr;
  g_std = s;
}

// True when reading `name` from `o` provably runs no Python code: the
// standard lookup of a class or an instance finds there a plain function, a
// function of the package, a class or static method of one, or an object
// that is no descriptor; reading it once or twice is then the same.
bool read_runs_no_code(PyObject* o, PyObject* name) {
  PyTypeObject* t = Py_TYPE(o);
  PyObject* found;
  if (t == &PyType_Type) {
    // type's lookup: the metaclass's attribute first (type has none of the
    // names asked here), then the class's own.
    if (_PyType_Lookup(t, name)) return false;
    found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(o), name);
  } else if (t->tp_getattro == PyObject_GenericGetAttr) {
    found = _PyType_Lookup(t, name);
    if (!found) return true;  // an instance entry, read as it is
  } else {
    return false;
  }
  if (!found) return false;
  // Every module of the package has its own (static) copy of the native
  // function type, all of one name.
  auto plain_function = [](PyObject* f) {
    PyTypeObject* ft = Py_TYPE(f);
    return PyFunction_Check(f) || ft == g_std.function_type ||
           (g_std.function_type && !(ft->tp_flags & Py_TPFLAGS_HEAPTYPE) &&
            std::strcmp(ft->tp_name, g_std.function_type->tp_name) == 0);
  };
  PyTypeObject* ft = Py_TYPE(found);
  if (!ft->tp_descr_get) return true;
  if (plain_function(found)) return true;
  if (ft == &PyClassMethod_Type || ft == &PyStaticMethod_Type) {
    py::object inner = cv::steal(PyObject_GetAttr(found, CV_KEY("__func__")));
    return ft == &PyStaticMethod_Type || plain_function(inner.ptr());
  }
  return false;
}

// `if hasattr(o, name): ... o.name(...)`: the attribute as the second read
// finds it, null when the first finds none (only an AttributeError counts as
// none). The second read is skipped only where the two cannot differ.
py::object probed_attr(py::handle o, PyObject* name) {
  const bool once = read_runs_no_code(o.ptr(), name);
  py::object first = lookup_attr(o, name);
  if (!first || once) return first;
  return attr(o, name);
}

// A module-level name without raising: null when unbound.
PyObject* peek(const Call& c, PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(c.globals().ptr(), name);
  if (!v) PyErr_Clear();
  return v;
}

// The module's base64 is the interpreter's, with it and binascii unchanged.
bool standard_base64(const Call& c) { return cv::is_std_base64(peek(c, CV_KEY("base64"))); }

// json.dumps(data, cls=ArtifactEncoder, ...) is the standard function with
// the module's own encoder class, unchanged.
bool standard_dumps(const Call& c) {
  PyObject* json = peek(c, CV_KEY("json"));
  if (!json || !cv::is_std_json_dumps(json)) return false;
  return peek(c, CV_KEY("ArtifactEncoder")) == g_std.encoder &&
         g_std.encoder_slot.intact(g_std.encoder, cv::kStdJsonDumps);
}

// json.loads(text, cls=ArtifactDecoder) is the standard function with the
// module's own decoder class, unchanged (its methods, and its base's, which
// its own __init__ calls); the tag objects are read through the standard
// datetime and base64.
bool standard_loads(const Call& c) {
  PyObject* json = peek(c, CV_KEY("json"));
  if (!json || !cv::is_std_json_loads(json)) return false;
  return peek(c, CV_KEY("ArtifactDecoder")) == g_std.decoder &&
         g_std.decoder_slot.intact(g_std.decoder, cv::kStdJsonLoads) &&
         peek(c, CV_KEY("datetime")) == g_std.datetime && standard_base64(c);
}

// The decoder's object hook for the native reader: tag objects through the
// standard datetime.fromisoformat and base64.b64decode (the reader runs only
// while both are the module's). An error of either gives up, and the
// general road raises it.
struct TagHook : cv::JsonObjectHook {
  explicit TagHook(const Call& c)
      : base64_(py::reinterpret_borrow<py::object>(peek(c, CV_KEY("base64")))) {}
  PyObject* object(PyObject* d) override {
    PyObject* text = PyDict_GetItemWithError(d, CV_KEY("$datetime"));
    PyObject* r = nullptr;
    if (text) {
      r = PyObject_CallMethodOneArg(g_std.datetime, CV_KEY("fromisoformat"), text);
    } else if (!PyErr_Occurred() && (text = PyDict_GetItemWithError(d, CV_KEY("$bytes")))) {
      if (py::object raw = cv::b64_decode_canonical(text, false)) return raw.release().ptr();
      if (!base64_) return nullptr;
      r = PyObject_CallMethodOneArg(base64_.ptr(), CV_KEY("b64decode"), text);
    } else if (!PyErr_Occurred()) {
      return Py_NewRef(d);
    }
    if (!r) PyErr_Clear();
    return r;
  }
  py::object base64_;
};

// The UTF-8 text of an exact str without lone surrogates; false otherwise.
bool utf8_of(py::handle text, std::string_view& out) {
  if (!PyUnicode_CheckExact(text.ptr())) return false;
  Py_ssize_t n;
  const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (!p) {
    PyErr_Clear();
    return false;
  }
  out = std::string_view(p, static_cast<size_t>(n));
  return true;
}

// The module's is_dataclass and asdict are the standard ones, and what
// asdict reaches (dataclasses, copy and copyreg, their dispatch tables, the
// field class) is unchanged.
bool standard_records(const Call& c) {
  return g_std.asdict && peek(c, CV_KEY("asdict")) == g_std.asdict &&
         peek(c, CV_KEY("is_dataclass")) == g_std.is_dataclass && cv::std_intact(cv::kStdAsdict);
}

// The enum module's classes are unchanged, and so is the getter of Enum's
// `value` property, which the property's __get__ reads from its own
// dictionary: a member's `value` is then read as Enum defines it, and
// isinstance(obj, Enum) asks only the classes.
bool standard_enum() {
  return g_std.enum_value_fget && cv::std_intact(cv::kStdEnum) &&
         own_entry(g_std.enum_value, CV_KEY("fget")) == g_std.enum_value_fget;
}

// A member of an enumeration of the plain metaclass, whose class keeps the
// standard attribute lookup and its __class__, so that the hook's isinstance
// tests and attribute reads run only the standard code.
bool plain_member(PyTypeObject* t) {
  return Py_TYPE(t) == reinterpret_cast<PyTypeObject*>(g_std.enum_meta) &&
         PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(g_std.enum_type)) &&
         t->tp_getattro == PyObject_GenericGetAttr &&
         _PyType_Lookup(t, CV_KEY("__class__")) == g_std.object_class;
}

// An enumeration member whose `value` is the standard one, read as it reads
// it (the member's _value_), without running code; null otherwise. Needs
// standard_enum().
PyObject* plain_enum_value(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  if (!plain_member(t) || _PyType_Lookup(t, CV_KEY("value")) != g_std.enum_value ||
      _PyType_Lookup(t, CV_KEY("_value_"))) {
    return nullptr;
  }
  return own_entry(o, CV_KEY("_value_"));
}

// True when asdict keeps the member itself: copy.deepcopy(o) is o, through
// the standard Enum.__deepcopy__ found on the class and not shadowed by the
// instance, and asdict takes o for no dataclass, list, tuple or dict. Needs
// standard_enum() and standard_records().
bool copies_as_itself(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  return plain_member(t) && !PyList_Check(o) && !PyTuple_Check(o) && !PyDict_Check(o) &&
         _PyType_Lookup(t, CV_KEY("__deepcopy__")) == g_std.enum_deepcopy &&
         !_PyType_Lookup(t, CV_KEY("__dataclass_fields__")) &&
         !own_entry(o, CV_KEY("__deepcopy__"));
}

using Members = std::vector<std::pair<PyObject*, PyObject*>>;

// Tagged JSON of plain values, byte for byte what json.dumps(data,
// cls=ArtifactEncoder, indent=..., sort_keys=...) writes, with the encoder
// hook's rules applied natively: exact date-times in UTC or without a zone,
// exact byte strings, enumeration members with the standard `value`, and
// records of the package's own classes, written by their fields as asdict
// gives them. It runs no Python code; for anything else it gives up
// (JsonNotPlain) and the caller takes the general road. A circular value
// never ends, so it too meets the depth bound and gives up.
class TaggedWriter : public cv::PlainWriter {
 public:
  TaggedWriter(std::string& out, const cv::JsonOptions& o, int indent, const Call& c,
               PyObject* as_fields)
      : PlainWriter(out, o, indent),
        datetime_(peek(c, CV_KEY("datetime")) == g_std.datetime),
        base64_(standard_base64(c)),
        records_(standard_records(c)),
        as_fields_(as_fields) {}

 protected:
  void other(PyObject* o, int level) override {
    PyTypeObject* t = Py_TYPE(o);
    // Instances of subclasses of the JSON types never reach the hook: the
    // encoders write a str or an int by its value (an enumeration member of
    // those too), and the others are theirs to judge.
    if (PyUnicode_Check(o)) return text(o);
    if (PyLong_Check(o)) return integer(o);
    if (PyFloat_Check(o) || PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o)) not_plain();
    // The data form of a record, and inside asdict's result every nested
    // record, is the dict of its fields.
    if ((level == 0 && o == as_fields_) || (in_record_ && cv::is_package_record(t))) {
      return record(o, level);
    }
    // The hook's tests, in its order: datetime, bytes, then isinstance(obj,
    // Enum), which asks the enum module's classes.
    if (!datetime_) not_plain();
    if (PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(g_std.datetime))) {
      if (t != reinterpret_cast<PyTypeObject*>(g_std.datetime)) not_plain();
      std::string iso;
      if (!cv::isoformat_native(iso, o)) not_plain();
      return tag("$datetime", iso, level);
    }
    if (PyBytes_Check(o)) {
      if (!PyBytes_CheckExact(o) || !base64_) not_plain();
      py::str text = cv::b64_encode_raw(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(o)),
                                        static_cast<size_t>(PyBytes_GET_SIZE(o)), false, true);
      Py_ssize_t n;
      const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
      if (!p) cv::throw_error();
      return tag("$bytes", std::string_view(p, static_cast<size_t>(n)), level);
    }
    if (!enum_ok()) not_plain();
    if (PyObject* v = plain_enum_value(o)) {
      py::object hold = py::reinterpret_borrow<py::object>(v);
      // The member itself stands in asdict's result, so its value is
      // written as the hook gives it, whatever encloses the member.
      const int saved = in_record_;
      in_record_ = 0;
      value(v, level);
      in_record_ = saved;
      return;
    }
    if (cv::is_package_record(t)) return record(o, level);
    not_plain();
  }

 private:
  [[noreturn]] static void not_plain() { throw cv::JsonNotPlain(); }

  // The dict asdict(rec) gives, written.
  void record(PyObject* rec, int level) {
    Members fields;
    if (!records_ || !cv::package_record_fields(rec, fields)) not_plain();
    for (auto& [name, v] : fields) {
      if (!copies_plainly(v, level + 1)) not_plain();
    }
    ++in_record_;
    object(fields, level);
    --in_record_;
  }

  // True when asdict's copy of v is written as v itself would be: exact
  // JSON values, byte strings and date-times, enumeration members (copied
  // as themselves) and package records of such values.
  bool copies_plainly(PyObject* v, int level) {
    if (level > cv::kPlainDepth) return false;
    cv::RecursionGuard guard(" while encoding a JSON object");
    PyTypeObject* t = Py_TYPE(v);
    if (v == Py_None || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type ||
        t == &PyBool_Type || t == &PyBytes_Type ||
        t == reinterpret_cast<PyTypeObject*>(g_std.datetime)) {
      return true;
    }
    if (t == &PyList_Type || t == &PyTuple_Type) {
      PyObject** items = PySequence_Fast_ITEMS(v);
      for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(v); i < n; ++i) {
        if (!copies_plainly(items[i], level + 1)) return false;
      }
      return true;
    }
    if (t == &PyDict_Type) {
      Py_ssize_t pos = 0;
      PyObject *k, *item;
      while (PyDict_Next(v, &pos, &k, &item)) {
        if (!PyUnicode_CheckExact(k) || !copies_plainly(item, level + 1)) return false;
      }
      return true;
    }
    if (copies_as_itself(v)) return enum_ok();
    Members fields;
    if (!cv::package_record_fields(v, fields)) return false;
    for (auto& [name, item] : fields) {
      if (!copies_plainly(item, level + 1)) return false;
    }
    return true;
  }

  // Asked once, when the first value that needs it is met.
  bool enum_ok() {
    if (enum_ < 0) enum_ = standard_enum() ? 1 : 0;
    return enum_ == 1;
  }

  const bool datetime_;
  const bool base64_;
  const bool records_;
  PyObject* const as_fields_;
  int in_record_ = 0;
  int enum_ = -1;
};

// What the serializer writes for a value: its to_dict(), its dataclass
// fields, or the value itself. `record` is set instead of testing and
// converting the value when it is a package record that the native writer
// may write by its fields (nothing has run for it yet); materialize() then
// takes the rule's last two steps for the general road.
struct DataForm {
  py::object data;
  py::handle record;
  py::object materialize(const Call& c) {
    if (record) {
      data = cv::truthy(call1(c.g(CV_KEY("is_dataclass")), record))
                 ? call1(c.g(CV_KEY("asdict")), record)
                 : py::reinterpret_borrow<py::object>(record);
    }
    record = py::handle();
    return data;
  }
};

bool exact_json_type(PyObject* v) {
  PyTypeObject* t = Py_TYPE(v);
  return t == &PyDict_Type || t == &PyList_Type || t == &PyUnicode_Type || t == &PyTuple_Type ||
         t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || v == Py_None;
}

DataForm data_form_of(const Call& c, py::handle value, bool allow_native) {
  if (py::object to_dict = probed_attr(value, CV_KEY("to_dict"))) return {call0(to_dict), {}};
  // The standard is_dataclass and asdict run no code of their own; a value
  // of a JSON type is no dataclass instance.
  if (allow_native && standard_records(c)) {
    if (exact_json_type(value.ptr())) return {py::reinterpret_borrow<py::object>(value), {}};
    if (cv::is_package_record(Py_TYPE(value.ptr()))) return {py::object(), value};
  }
  if (cv::truthy(call1(c.g(CV_KEY("is_dataclass")), value))) {
    return {call1(c.g(CV_KEY("asdict")), value), {}};
  }
  return {py::reinterpret_borrow<py::object>(value), {}};
}

py::object data_form(const Call& c, py::handle value) {
  return data_form_of(c, value, false).data;
}

// The indentation the native writer follows: None (-1) or an exact int;
// false for anything else.
bool native_indent(py::handle indent, int& out) {
  if (indent.is_none()) {
    out = -1;
    return true;
  }
  if (!PyLong_CheckExact(indent.ptr())) return false;
  int overflow = 0;
  long n = PyLong_AsLongAndOverflow(indent.ptr(), &overflow);
  if (overflow || n > 64) return false;
  out = n < 0 ? 0 : static_cast<int>(n);
  return true;
}

// The native road of to_json: the text, or null when the general road must
// run (nothing has been called then).
py::object tagged_json(const Call& c, DataForm& form, py::handle indent, py::handle sort_keys) {
  int n;
  if (!native_indent(indent, n)) return py::object();
  if (sort_keys.ptr() != Py_True && sort_keys.ptr() != Py_False) return py::object();
  if (!standard_dumps(c)) return py::object();
  cv::JsonOptions o;
  o.sort_keys = sort_keys.ptr() == Py_True;
  o.item_sep = ", ";
  o.key_sep = ": ";
  std::string out;
  out.reserve(2048);
  py::handle top = form.record ? form.record : form.data;
  TaggedWriter w(out, o, n, c, form.record.ptr());
  if (!cv::json_write_plain(w, top)) return py::object();
  return cv::ascii_text(out);
}

// ---------------------------------------------------------------------------
// ArtifactSerializer: JSON and compact forms
// ---------------------------------------------------------------------------

// self.to_json(value, indent=None) encoded as UTF-8.
py::object single_line_bytes(py::handle self, py::handle value) {
  py::object text = call(attr(self, CV_KEY("to_json")), {value}, {CV_KEY("indent")}, {py::none()});
  return call_method(text, CV_KEY("encode"), py::str("utf-8"));
}

// cls.from_dict(data) when cls is not None and has from_dict, else data.
py::object into_class(py::handle cls, py::object data) {
  if (!cls.is_none()) {
    if (py::object from_dict = probed_attr(cls, CV_KEY("from_dict"))) return call1(from_dict, data);
  }
  return data;
}

py::object ser_init(Call& c) {
  cv::set_attr(c[0], CV_KEY("_encryption_key"), c[1]);
  return py::none();
}

py::object ser_to_json(Call& c) {
  DataForm form = data_form_of(c, c[1], true);
  if (py::object text = tagged_json(c, form, c[2], c[3])) return text;
  py::object data = form.materialize(c);
  py::object dumps = attr(c.g(CV_KEY("json")), CV_KEY("dumps"));
  return call(dumps, {data}, {CV_KEY("cls"), CV_KEY("indent"), CV_KEY("sort_keys")},
              {c.g(CV_KEY("ArtifactEncoder")), c[2], c[3]});
}

py::object ser_from_json(Call& c) {
  if (standard_loads(c)) {
    TagHook hook(c);
    if (py::object data = cv::json_read_plain(c[1], &hook)) return into_class(c[2], std::move(data));
  }
  py::object loads = attr(c.g(CV_KEY("json")), CV_KEY("loads"));
  py::object data = call(loads, {c[1]}, {CV_KEY("cls")}, {c.g(CV_KEY("ArtifactDecoder"))});
  return into_class(c[2], std::move(data));
}

py::object ser_to_compact(Call& c) {
  py::handle self = c[0], artifact = c[1];
  if (py::object own = probed_attr(artifact, CV_KEY("to_compact"))) return call0(own);
  py::object text = call(attr(self, CV_KEY("to_json")), {artifact},
                         {CV_KEY("indent"), CV_KEY("sort_keys")}, {py::none(), py::bool_(true)});
  std::string_view utf8;
  if (utf8_of(text, utf8) && standard_base64(c)) {
    return cv::b64_encode_raw(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(),
                              true, false);
  }
  py::object raw = call_method(text, CV_KEY("encode"), py::str("utf-8"));
  py::object encoded = call_method(c.g(CV_KEY("base64")), CV_KEY("urlsafe_b64encode"), raw);
  py::object decoded = call_method(encoded, CV_KEY("decode"), py::str("utf-8"));
  return call_method(decoded, CV_KEY("rstrip"), py::str("="));
}

// base64.urlsafe_b64decode(text) through the module's base64.
py::object urlsafe_decode(const Call& c, py::handle text) {
  if (standard_base64(c)) {
    if (py::object raw = cv::b64_decode_canonical(text, true)) return raw;
  }
  return call_method(c.g(CV_KEY("base64")), CV_KEY("urlsafe_b64decode"), text);
}

py::object ser_from_compact(Call& c) {
  py::handle self = c[0], compact = c[1], cls = c[2];
  if (!cls.is_none()) {
    if (py::object own = probed_attr(cls, CV_KEY("from_compact"))) return call1(own, compact);
  }
  py::object raw = urlsafe_decode(c, cv::b64_repad(compact));
  py::object text = call_method(raw, CV_KEY("decode"), py::str("utf-8"));
  return call_method(self, CV_KEY("from_json"), text, cls);
}

// ---------------------------------------------------------------------------
// Binary form
// ---------------------------------------------------------------------------

// The packing hook of to_binary: date-times as {"$datetime": ISO text},
// nothing else.
py::object binary_default(Call& c) {
  py::handle obj = c[0];
  if (is_instance(obj, c.g(CV_KEY("datetime")))) {
    return new_tag(CV_KEY("$datetime"), cv::isoformat(obj));
  }
  py::object type_text = cv::steal(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))));
  py::object message = cv::steal(PyUnicode_FromFormat("Cannot serialize %U", type_text.ptr()));
  cv::raise_with_object(PyExc_TypeError, message);
}

// The unpacking hook of from_binary: a map with "$datetime" becomes that
// date-time.
py::object binary_object_hook(Call& c) {
  py::handle obj = c[0];
  if (is_instance(obj, reinterpret_cast<PyObject*>(&PyDict_Type)) &&
      cv::contains(obj, CV_KEY("$datetime"))) {
    return cv::from_iso(c, cv::get_item(obj, CV_KEY("$datetime")));
  }
  return py::reinterpret_borrow<py::object>(obj);
}

py::object ser_to_binary(Call& c) {
  py::handle self = c[0], artifact = c[1];
  try {
    py::object msgpack = cv::import_at_call(c, "msgpack");
    py::object data = data_form(c, artifact);
    py::object hook = cv::fresh_function(c.data());
    return call(attr(msgpack, CV_KEY("packb")), {data}, {CV_KEY("default")}, {hook});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    cv::HandlingScope scope(e);
    return single_line_bytes(self, artifact);
  }
}

py::object ser_from_binary(Call& c) {
  py::handle self = c[0], data = c[1], cls = c[2];
  try {
    py::object msgpack = cv::import_at_call(c, "msgpack");
    py::object hook = cv::fresh_function(c.data());
    py::object decoded = call(attr(msgpack, CV_KEY("unpackb")), {data},
                              {CV_KEY("object_hook"), CV_KEY("raw")}, {hook, py::bool_(false)});
    return into_class(cls, std::move(decoded));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    cv::HandlingScope scope(e);
    py::object text = call_method(data, CV_KEY("decode"), py::str("utf-8"));
    return call_method(self, CV_KEY("from_json"), text, cls);
  }
}

// ---------------------------------------------------------------------------
// Encrypted form and checksum
// ---------------------------------------------------------------------------

const char kNoCryptography[] = "cryptography package required for encryption";

py::object encryption_key(py::handle self) {
  py::object key = attr(self, CV_KEY("_encryption_key"));
  if (key.is_none()) throw py::value_error("Encryption key not set");
  return key;
}

// Fernet(urlsafe_b64encode(sha256(key).digest())), Fernet imported now.
py::object make_fernet(const Call& c, py::handle key) {
  py::object fernet_cls = cv::import_from_at_call(c, "cryptography.fernet", "Fernet");
  py::object hash = call_method(c.g(CV_KEY("hashlib")), CV_KEY("sha256"), key);
  py::object digest = call_method(hash, CV_KEY("digest"));
  py::object fernet_key = call_method(c.g(CV_KEY("base64")), CV_KEY("urlsafe_b64encode"), digest);
  return call1(fernet_cls, fernet_key);
}

py::object ser_to_encrypted(Call& c) {
  py::handle self = c[0], artifact = c[1];
  py::object key = encryption_key(self);
  try {
    py::object fernet = make_fernet(c, key);
    py::object plaintext = single_line_bytes(self, artifact);
    py::object token = call_method(fernet, CV_KEY("encrypt"), plaintext);
    if (PyBytes_CheckExact(token.ptr()) && standard_base64(c)) {
      return cv::b64_encode_raw(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(token.ptr())),
                                static_cast<size_t>(PyBytes_GET_SIZE(token.ptr())), true, true);
    }
    py::object outer = call_method(c.g(CV_KEY("base64")), CV_KEY("urlsafe_b64encode"), token);
    return call_method(outer, CV_KEY("decode"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    cv::raise_while_handling(PyExc_RuntimeError, kNoCryptography, e);
  }
}

py::object ser_from_encrypted(Call& c) {
  py::handle self = c[0], encrypted = c[1], cls = c[2];
  py::object key = encryption_key(self);
  try {
    py::object fernet = make_fernet(c, key);
    py::object token = urlsafe_decode(c, encrypted);
    py::object plaintext = call_method(fernet, CV_KEY("decrypt"), token);
    py::object text = call_method(plaintext, CV_KEY("decode"), py::str("utf-8"));
    return call_method(self, CV_KEY("from_json"), text, cls);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    cv::raise_while_handling(PyExc_RuntimeError, kNoCryptography, e);
  }
}

py::object ser_compute_checksum(Call& c) {
  py::handle self = c[0], artifact = c[1], algorithm = c[2];
  py::object text = call(attr(self, CV_KEY("to_json")), {artifact},
                         {CV_KEY("indent"), CV_KEY("sort_keys")}, {py::none(), py::bool_(true)});
  std::string_view utf8;
  if (PyUnicode_CheckExact(algorithm.ptr()) && utf8_of(text, utf8) &&
      PyUnicode_Compare(algorithm.ptr(), CV_KEY("sha256")) == 0) {
    PyObject* hashlib = peek(c, CV_KEY("hashlib"));
    if (hashlib && cv::is_std_sha256(hashlib)) {
      char hex[64];
      cv::sha256_hex_raw(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), hex);
      return cv::ascii_text(std::string(hex, 64));
    }
  }
  py::object raw = call_method(text, CV_KEY("encode"), py::str("utf-8"));
  for (PyObject* name : {CV_KEY("sha256"), CV_KEY("sha384"), CV_KEY("sha512")}) {
    if (cv::rich_true(algorithm, name, Py_EQ)) {
      py::object hash = call_method(c.g(CV_KEY("hashlib")), name, raw);
      return call_method(hash, CV_KEY("hexdigest"));
    }
  }
  py::object shown = cv::steal(PyObject_Format(algorithm.ptr(), nullptr));
  py::object message = cv::steal(PyUnicode_FromFormat("Unsupported algorithm: %U", shown.ptr()));
  cv::raise_with_object(PyExc_ValueError, message);
}

// ---------------------------------------------------------------------------
// Module functions
// ---------------------------------------------------------------------------

py::object new_serializer(const Call& c) { return call0(c.g(CV_KEY("ArtifactSerializer"))); }

py::object mod_to_json(Call& c) {
  py::object method = attr(new_serializer(c), CV_KEY("to_json"));
  py::tuple args = py::make_tuple(py::reinterpret_borrow<py::object>(c[0]));
  return cv::steal(PyObject_Call(method.ptr(), args.ptr(), c.kwargs().ptr()));
}

py::object mod_from_json(Call& c) {
  return call_method(new_serializer(c), CV_KEY("from_json"), c[0], c[1]);
}

py::object mod_to_compact(Call& c) {
  return call_method(new_serializer(c), CV_KEY("to_compact"), c[0]);
}

py::object mod_from_compact(Call& c) {
  return call_method(new_serializer(c), CV_KEY("from_compact"), c[0], c[1]);
}

}  // namespace

CORVANE_MODULE(serialization) {
  m.doc(kModuleDoc);
  py::object json = m.import("json");
  m.import("base64");
  m.import("hashlib");
  m.from_import("datetime", {"datetime"});
  m.from_import("typing", {"Any", "Dict", "Optional", "Type", "TypeVar"});
  m.from_import("dataclasses", {"asdict", "is_dataclass"});

  py::object T = call1(m.get("TypeVar"), py::str("T"));
  // Made from native code, the type variable would take its module from the
  // importer's frame.
  cv::set_attr(T, CV_KEY("__module__"), py::str(m.name()));
  m.set("T", T);

  py::object Any = m.get("Any");
  py::object Dict = m.get("Dict");
  py::object Optional = m.get("Optional");
  py::object str_t = cv::builtin("str");
  py::object int_t = cv::builtin("int");
  py::object bool_t = cv::builtin("bool");
  py::object bytes_t = cv::builtin("bytes");
  py::object optional_bytes = subscript(Optional, bytes_t);
  py::object optional_type_t = subscript(Optional, subscript(m.get("Type"), T));
  py::object none = py::none();

  // ArtifactEncoder
  {
    py::list cell;
    cv::ClassBuilder b(m, "ArtifactEncoder", kEncoderDoc);
    b.method(fn("default", encoder_default, {Param("self"), Param("obj", Any)}, Any, nullptr, cell));
    py::object cls = b.plain(py::make_tuple(attr(json, CV_KEY("JSONEncoder"))));
    cell.append(cls);
    cell.append(attr(cv::steal(PyImport_ImportModule("enum")), CV_KEY("Enum")));
    m.set("ArtifactEncoder", cls);
  }

  // ArtifactDecoder
  {
    py::list cell;
    cv::ClassBuilder b(m, "ArtifactDecoder", kDecoderDoc);
    FnSpec init = fn("__init__", decoder_init, {Param("self")}, py::object(), nullptr, cell);
    init.varargs = "args";
    init.varkw = "kwargs";
    b.method(std::move(init));
    b.method(fn("_object_hook", decoder_object_hook, {Param("self"), Param("obj", Dict)}, Any));
    py::object cls = b.plain(py::make_tuple(attr(json, CV_KEY("JSONDecoder"))));
    cell.append(cls);
    m.set("ArtifactDecoder", cls);
  }

  // ArtifactSerializer
  {
    cv::ClassBuilder b(m, "ArtifactSerializer", kSerializerDoc);
    b.method(fn("__init__", ser_init,
                {Param("self"), Param("encryption_key", optional_bytes, none)}, py::object(),
                "Create a serializer; the key is used only by the encrypted form."));
    b.method(fn("to_json", ser_to_json,
                {Param("self"), Param("artifact", Any), Param("indent", int_t, py::int_(2)),
                 Param("sort_keys", bool_t, py::bool_(true))},
                str_t, "Serialize to tagged JSON (indented by default, keys sorted)."));
    b.method(fn("from_json", ser_from_json,
                {Param("self"), Param("json_str", str_t), Param("cls", optional_type_t, none)}, T,
                "Deserialize from tagged JSON, through cls.from_dict when cls has it."));
    b.method(fn("to_compact", ser_to_compact, {Param("self"), Param("artifact", Any)}, str_t,
                "Serialize to compact text: the value's own to_compact, else base64url of its\n"
                "single-line JSON."));
    b.method(fn("from_compact", ser_from_compact,
                {Param("self"), Param("compact", str_t), Param("cls", optional_type_t, none)}, T,
                "Deserialize from compact text, through cls.from_compact or cls.from_dict\n"
                "when cls has them."));

    // The hooks that the binary form makes at each call.
    FnSpec pack_hook = fn("default", binary_default, {Param("obj")}, py::object());
    pack_hook.qualname = "ArtifactSerializer.to_binary.<locals>.default";
    FnSpec unpack_hook = fn("object_hook", binary_object_hook, {Param("obj")}, py::object());
    unpack_hook.qualname = "ArtifactSerializer.from_binary.<locals>.object_hook";

    b.method(fn("to_binary", ser_to_binary, {Param("self"), Param("artifact", Any)}, bytes_t,
                "Serialize to MessagePack bytes; without msgpack, to the UTF-8 bytes of the\n"
                "single-line JSON.",
                m.function(std::move(pack_hook))));
    b.method(fn("from_binary", ser_from_binary,
                {Param("self"), Param("data", bytes_t), Param("cls", optional_type_t, none)}, T,
                "Deserialize from MessagePack bytes (JSON bytes without msgpack), through\n"
                "cls.from_dict when cls has it.",
                m.function(std::move(unpack_hook))));
    b.method(fn("to_encrypted", ser_to_encrypted, {Param("self"), Param("artifact", Any)}, str_t,
                "Encrypt the single-line JSON with Fernet under a key derived from the\n"
                "encryption key."));
    b.method(fn("from_encrypted", ser_from_encrypted,
                {Param("self"), Param("encrypted", str_t), Param("cls", optional_type_t, none)}, T,
                "Decrypt a text made by to_encrypted and deserialize its JSON, through\n"
                "cls.from_dict when cls has it."));
    b.method(fn("compute_checksum", ser_compute_checksum,
                {Param("self"), Param("artifact", Any),
                 Param("algorithm", str_t, py::str("sha256"))},
                str_t, "Hexadecimal SHA-2 digest (sha256, sha384 or sha512) of the single-line JSON."));
    py::object cls = b.plain();
    m.set("ArtifactSerializer", cls);
  }

  note_standard(m);

  m.set("to_json", m.function([&] {
    FnSpec s = fn("to_json", mod_to_json, {Param("artifact", Any)}, str_t,
                  "Serialize to tagged JSON; keywords indent and sort_keys as the serializer's.");
    s.varkw = "kwargs";
    return s;
  }()));
  m.set("from_json", m.function(fn("from_json", mod_from_json,
                                   {Param("json_str", str_t), Param("cls", optional_type_t, none)},
                                   T, "Deserialize from tagged JSON.")));
  m.set("to_compact", m.function(fn("to_compact", mod_to_compact, {Param("artifact", Any)}, str_t,
                                    "Serialize to compact text.")));
  m.set("from_compact",
        m.function(fn("from_compact", mod_from_compact,
                      {Param("compact", str_t), Param("cls", optional_type_t, none)}, T,
                      "Deserialize from compact text.")));
}
