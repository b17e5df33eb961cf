// Builders for classes, dataclass records and enumerations, made the way the
// interpreter makes them from a class statement.
#include "corvane/_native/runtime.hpp"

#include <stdexcept>
#include <vector>

namespace cv {

// Seeds the namespace dict that the other builder calls fill and plain() hands to the metaclass. A
// null doc adds no entry.
ClassBuilder::ClassBuilder(Module& m, const char* name, const char* doc)
    : m_(m), name_(name) {
  ns_["__module__"] = py::str(m.name());
  ns_["__qualname__"] = py::str(name);
  if (doc) ns_["__doc__"] = py::str(doc);
}

// A class body holds __annotations__ only once it annotates a name; the
// first field puts the dict in the namespace, before its own default.
void ClassBuilder::annotate(const char* name, py::object annotation) {
  if (!PyDict_Contains(ns_.ptr(), CV_KEY("__annotations__"))) {
    // The namespace must hold this very dict, not a copy: the line below goes on adding to it
    // after it has been put there.
    put(ns_, CV_KEY("__annotations__"), annotations_);
  }
  // Dicts keep insertion order, so the order of the field calls is the order in which dataclass
  // sees the fields.
  annotations_[py::str(name)] = annotation;
}

// Leaves only an annotation and no class attribute, which dataclass reads as a required field.
// Such a field has to come before those with defaults.
ClassBuilder& ClassBuilder::field(const char* name, py::object annotation) {
  annotate(name, std::move(annotation));
  return *this;
}

ClassBuilder& ClassBuilder::field(const char* name, py::object annotation, py::object default_) {
  annotate(name, std::move(annotation));
  // The default becomes a class attribute. The dataclass decorator refuses a list, dict or set
  // here; those go through field_factory.
  ns_[py::str(name)] = default_;
  return *this;
}

ClassBuilder& ClassBuilder::field_factory(const char* name, py::object annotation,
                                          py::object factory) {
  py::dict options;
  options["default_factory"] = factory;
  return field_with(name, std::move(annotation), options);
}

// Prefers a "field" found in the module's own namespace and falls back to the one in dataclasses.
// The field object is made before annotate runs, so a failed call leaves no annotation behind.
ClassBuilder& ClassBuilder::field_with(const char* name, py::object annotation,
                                       py::dict options) {
  py::object field_fn;
  if (PyObject* own = PyDict_GetItemString(m_.ns().ptr(), "field")) {
    field_fn = py::reinterpret_borrow<py::object>(own);
  } else {
    py::object dataclasses = steal(PyImport_ImportModule("dataclasses"));
    // Qualified with cv:: because the member function attr hides the free function of that name in
    // here.
    field_fn = cv::attr(dataclasses, CV_KEY("field"));
  }
  py::object f = steal(PyObject_Call(field_fn.ptr(), py::tuple().ptr(), options.ptr()));
  annotate(name, std::move(annotation));
  ns_[py::str(name)] = f;
  return *this;
}

py::object ClassBuilder::local_function(FnSpec spec) const {
  // A method "norm" of a class "Point" becomes "Point.norm"; a spec that brings its own qualified
  // name keeps it.
  if (spec.qualname.empty()) spec.qualname = name_ + "." + spec.name;
  return m_.function(std::move(spec));
}

ClassBuilder& ClassBuilder::method(FnSpec spec) {
  // The name is copied first because the spec is moved away in the next statement. The three
  // builders below do the same.
  std::string n = spec.name;
  ns_[py::str(n)] = local_function(std::move(spec));
  return *this;
}

ClassBuilder& ClassBuilder::classmethod(FnSpec spec) {
  std::string n = spec.name;
  ns_[py::str(n)] = as_classmethod(local_function(std::move(spec)));
  return *this;
}

ClassBuilder& ClassBuilder::staticmethod(FnSpec spec) {
  std::string n = spec.name;
  ns_[py::str(n)] = as_staticmethod(local_function(std::move(spec)));
  return *this;
}

ClassBuilder& ClassBuilder::property(FnSpec getter) {
  std::string n = getter.name;
  // The property gets a getter alone, so assigning to it on an instance raises AttributeError.
  ns_[py::str(n)] = as_property(local_function(std::move(getter)));
  return *this;
}

// Stores the value without an annotation, so dataclass takes it for a plain class attribute and
// not for a field.
ClassBuilder& ClassBuilder::attr(const char* name, py::handle value) {
  ns_[py::str(name)] = value;
  return *this;
}

py::object ClassBuilder::plain(py::tuple bases) {
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  // A class statement chooses the metaclass from the bases.
  if (PyTuple_GET_SIZE(bases.ptr()) > 0) {
    type = py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GET_ITEM(bases.ptr(), 0))));
  }
  py::object cls = steal(PyObject_CallFunctionObjArgs(type.ptr(), py::str(name_).ptr(),
                                                      bases.ptr(), ns_.ptr(), nullptr));
  m_.made(cls);
  return cls;
}

namespace {

// The package's record classes, kept in the interpreter's own state so that
// every module (each links its own copy of this code) sees all of them.
PyObject* package_records() {
  static PyInterpreterState* interp = nullptr;
  static PyObject* records = nullptr;
  PyInterpreterState* now = PyInterpreterState_Get();
  // The two statics remember the set of the interpreter seen last; a call from another interpreter
  // misses and fetches that one's set. The returned pointer is borrowed from the interpreter's
  // state dict.
  if (interp == now && records) return records;
  PyObject* state = PyInterpreterState_GetDict(now);
  if (!state) throw_error();
  PyObject* set = PyDict_GetItemWithError(state, CV_KEY("corvane.package_records"));
  if (!set) {
    if (PyErr_Occurred()) throw_error();
    py::object made = steal(PySet_New(nullptr));
    put(state, CV_KEY("corvane.package_records"), made);
    // Stays valid after made goes out of scope because the state dict now holds a reference.
    set = made.ptr();
  }
  interp = now;
  records = set;
  return set;
}

}  // namespace

py::object ClassBuilder::dataclass() {
  py::object cls = plain();
  py::object decorator = m_.get("dataclass");
  py::object record = steal(PyObject_CallOneArg(decorator.ptr(), cls.ptr()));
  if (PyType_Check(record.ptr()) && PySet_Add(package_records(), record.ptr()) < 0) throw_error();
  if (record.ptr() != cls.ptr()) m_.made(record);
  return record;
}

bool is_package_record(PyTypeObject* t) {
  // Only classes of the plain metaclass: their hash and equality are
  // identity, so the look-up runs no code.
  if (Py_TYPE(t) != &PyType_Type) return false;
  // Membership goes by identity, so a subclass of a record does not count unless it was registered
  // itself.
  int r = PySet_Contains(package_records(), reinterpret_cast<PyObject*>(t));
  if (r < 0) throw_error();
  return r != 0;
}

namespace {

// dataclasses.Field and dataclasses._FIELD, kept for the life of the process;
// set together by load_dataclass_fields, or neither.
PyObject* g_field_type = nullptr;
PyObject* g_field_marker = nullptr;

}  // namespace

void load_dataclass_fields() {
  if (g_field_type) return;
  py::object dataclasses = steal(PyImport_ImportModule("dataclasses"));
  py::object type = lookup_attr(dataclasses, CV_KEY("Field"));
  py::object marker = lookup_attr(dataclasses, CV_KEY("_FIELD"));
  if (!type || !marker) return;  // another dataclasses: records are read the general way
  g_field_marker = marker.release().ptr();
  // The type is stored last and is the one readers test: once it is set, the marker is set too.
  // Both references are handed to the globals and stay there.
  g_field_type = type.release().ptr();
}

// Collects (name, value) pairs in field order without running the general attribute look-up. False
// means the caller has to read the object the general way, and the vector may then hold a few
// leading pairs that must not be used. The pointers are borrowed, valid while the object keeps its
// values.
bool package_record_fields(PyObject* obj, std::vector<std::pair<PyObject*, PyObject*>>& fields) {
  PyObject* const field_type = g_field_type;
  PyObject* const field_marker = g_field_marker;
  if (!field_type) return false;
  PyTypeObject* t = Py_TYPE(obj);
  // A class that defines __getattribute__ or __getattr__ has another tp_getattro, and reading its
  // dict directly could give a different answer from getattr.
  if (t->tp_getattro != PyObject_GenericGetAttr || !is_package_record(t)) return false;
  PyObject* table = _PyType_Lookup(t, CV_KEY("__dataclass_fields__"));
  if (!table || !PyDict_CheckExact(table)) return false;
  py::object inst = steal(PyObject_GenericGetDict(obj, nullptr));
  if (!PyDict_CheckExact(inst.ptr())) return false;
  // An instance entry of this name would hide the class's table from ordinary look-up.
  if (PyDict_GetItemWithError(inst.ptr(), CV_KEY("__dataclass_fields__"))) return false;
  if (PyErr_Occurred()) throw_error();
  fields.clear();
  Py_ssize_t pos = 0;
  PyObject *k, *f;
  while (PyDict_Next(table, &pos, &k, &f)) {
    if (Py_TYPE(f) != reinterpret_cast<PyTypeObject*>(field_type)) return false;
    py::object kind = attr(f, CV_KEY("_field_type"));
    // ClassVar and InitVar entries sit in the same table under other markers; they are skipped, as
    // dataclasses.fields skips them.
    if (kind.ptr() != field_marker) continue;
    py::object name = attr(f, CV_KEY("name"));
    if (!PyUnicode_CheckExact(name.ptr())) return false;
    PyObject* descr = _PyType_Lookup(t, name.ptr());
    // A data descriptor, such as a property, wins over the instance dict, so the stored value
    // would not be what getattr returns.
    if (descr && Py_TYPE(descr)->tp_descr_set) return false;
    PyObject* v = PyDict_GetItemWithError(inst.ptr(), name.ptr());
    if (!v) {
      if (PyErr_Occurred()) throw_error();
      // With no instance entry, getattr falls back to the class attribute, for example a default
      // of 5. That is usable as it stands only if it has no __get__; a function would come back
      // bound.
      if (!descr || Py_TYPE(descr)->tp_descr_get) return false;
      v = descr;
    }
    // The name lives on in the field object, the value in the instance.
    fields.emplace_back(name.ptr(), v);
  }
  return true;
}

py::object make_enum(Module& m, py::handle base, const char* name,
                     const std::vector<std::pair<const char*, py::object>>& members,
                     const char* doc, py::handle mixin) {
  py::list items;
  for (const auto& [k, v] : members) items.append(py::make_tuple(py::str(k), v));
  py::dict kw;
  kw["module"] = py::str(m.name());
  kw["qualname"] = py::str(name);
  if (mixin) kw["type"] = mixin;
  py::tuple args = py::make_tuple(py::str(name), items);
  py::object cls = steal(PyObject_Call(base.ptr(), args.ptr(), kw.ptr()));
  if (doc) {
    if (PyObject_SetAttrString(cls.ptr(), "__doc__", py::str(doc).ptr()) < 0) throw_error();
  }
  m.made(cls);
  return cls;
}

bool enum_intact(py::handle cls) {
  static ClassSlot slot;
  return slot.intact(cls, kStdEnum);
}

py::object enum_from_value(py::handle cls, py::handle made, py::handle value) {
  if (cls.ptr() == made.ptr() && PyUnicode_CheckExact(value.ptr()) && enum_intact(made)) {
    // The map as attribute lookup on the class finds it: its own dict entry,
    // while the metaclass looks attributes up as type does and has nothing
    // under that name.
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(made.ptr());
    PyObject* map = nullptr;
    py::object looked_up;
    if (Py_TYPE(made.ptr())->tp_getattro == PyType_Type.tp_getattro &&
        !_PyType_Lookup(Py_TYPE(made.ptr()), CV_KEY("_value2member_map_"))) {
      map = _PyType_Lookup(t, CV_KEY("_value2member_map_"));
    }
    if (!map) {
      looked_up = attr(made, CV_KEY("_value2member_map_"));
      map = looked_up.ptr();
    }
    if (PyDict_CheckExact(map)) {
      PyObject* member = PyDict_GetItemWithError(map, value.ptr());
      if (member) return py::reinterpret_borrow<py::object>(member);
      if (PyErr_Occurred()) throw_error();
    }
  }
  return steal(PyObject_CallOneArg(cls.ptr(), value.ptr()));
}

// Starts empty and is filled by bind_record. Until then fast_record sees a size other than 4 and
// new_record makes an ordinary call.
py::object record_holder() { return py::list(); }

void bind_record(py::handle holder, py::handle cls) {
  PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
  PyObject* init = PyDict_GetItemWithError(dict, CV_KEY("__init__"));
  if (!init) {
    if (PyErr_Occurred()) throw_error();
    throw std::logic_error("record class without its own __init__");
  }
  int post = PyObject_HasAttr(cls.ptr(), CV_KEY("__post_init__"));
  // What the generated __init__ runs: its code, over the values of its
  // closure cells (the default factories and their marker), with its
  // defaults. Each can be replaced without any change of the class.
  py::object code = py::none();
  py::object cells = py::tuple();
  py::object defaults = py::none();
  if (PyFunction_Check(init)) {
    if (PyObject* d = PyFunction_GET_DEFAULTS(init)) defaults = py::reinterpret_borrow<py::object>(d);
    PyObject* closure = PyFunction_GET_CLOSURE(init);
    const Py_ssize_t n = closure ? PyTuple_GET_SIZE(closure) : 0;
    py::tuple contents(n);
    bool filled = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* v = PyCell_GET(PyTuple_GET_ITEM(closure, i));
      filled = filled && v;
      PyTuple_SET_ITEM(contents.ptr(), i, Py_NewRef(v ? v : Py_None));
    }
    // An empty cell would make the code fail where it reads it: such an
    // __init__ is always called.
    if (filled) code = py::reinterpret_borrow<py::object>(PyFunction_GET_CODE(init));
    cells = std::move(contents);
  }
  py::list h = py::reinterpret_borrow<py::list>(holder);
  h.append(cls);
  h.append(py::reinterpret_borrow<py::object>(init));
  h.append(py::bool_(post != 0));
  h.append(py::int_(0));  // the version tag of the class as last found intact
  h.append(code);
  h.append(cells);
  h.append(defaults);
}

namespace {

// The noted __init__ still runs the code it was made with, over the closure
// values and with the defaults it was made with.
bool init_as_made(PyObject* holder) {
  PyObject* init = PyList_GET_ITEM(holder, 1);
  if (!PyFunction_Check(init) || PyFunction_GET_CODE(init) != PyList_GET_ITEM(holder, 4)) {
    return false;
  }
  PyObject* defaults = PyFunction_GET_DEFAULTS(init);
  if ((defaults ? defaults : Py_None) != PyList_GET_ITEM(holder, 6)) return false;
  PyObject* closure = PyFunction_GET_CLOSURE(init);
  PyObject* noted = PyList_GET_ITEM(holder, 5);
  const Py_ssize_t n = closure ? PyTuple_GET_SIZE(closure) : 0;
  if (n != PyTuple_GET_SIZE(noted)) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyCell_GET(PyTuple_GET_ITEM(closure, i)) != PyTuple_GET_ITEM(noted, i)) return false;
  }
  return true;
}

bool fast_record(PyObject* holder, PyObject* cls) {
  if (!holder || !PyList_CheckExact(holder) || PyList_GET_SIZE(holder) != 7) return false;
  if (PyList_GET_ITEM(holder, 0) != cls || Py_TYPE(cls) != &PyType_Type) return false;
  if (!init_as_made(holder)) return false;
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
  if (type->tp_setattro != PyObject_GenericSetAttr) return false;
  // Every assignment to the class gives it a new version tag, never one given
  // before: while the tag is the one last found intact, it still is.
  const bool tagged = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ||
                      PyUnstable_Type_AssignVersionTag(type);
  PyObject* checked = PyList_GET_ITEM(holder, 3);
  if (tagged && type->tp_version_tag != 0 &&
      PyLong_AsUnsignedLong(checked) == type->tp_version_tag) {
    return true;
  }
  PyObject* dict = type->tp_dict;
  PyObject* init = PyDict_GetItemWithError(dict, CV_KEY("__init__"));
  if (init != PyList_GET_ITEM(holder, 1)) {
    if (PyErr_Occurred()) throw_error();
    return false;
  }
  // Nothing else may decide how an instance is made or its fields are set.
  for (PyObject* name : {CV_KEY("__new__"), CV_KEY("__setattr__")}) {
    if (PyDict_GetItemWithError(dict, name)) return false;
  }
  if (PyErr_Occurred()) throw_error();
  if (tagged && type->tp_version_tag != 0) {
    PyObject* tag = PyLong_FromUnsignedLong(type->tp_version_tag);
    if (!tag) throw_error();
    PyList_SetItem(holder, 3, tag);  // steals tag, releases the old number
  }
  return true;
}

}  // namespace

bool is_own_record(py::handle holder, py::handle cls) {
  return fast_record(holder.ptr(), cls.ptr());
}

// Sets names[i] to values[i] on a new instance. The quick path applies no defaults and calls no
// factories, so callers must pass every field.
py::object new_record(py::handle holder, py::handle cls, size_t n, PyObject* const* names,
                      PyObject* const* values) {
  if (!fast_record(holder.ptr(), cls.ptr())) {
    py::tuple kwnames(n);
    for (size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(kwnames.ptr(), i, Py_NewRef(names[i]));
    // Zero positional arguments: all values go by keyword, paired with kwnames in order.
    return steal(PyObject_Vectorcall(cls.ptr(), values, 0, kwnames.ptr()));
  }
  py::tuple empty;
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  py::object obj = steal(type->tp_new(type, empty.ptr(), nullptr));
  for (size_t i = 0; i < n; ++i) {
    // Setting the fields in the given order also fixes their order in the instance dict, which
    // lets RecordShape::read match them in one walk.
    if (PyObject_GenericSetAttr(obj.ptr(), names[i], values[i]) < 0) throw_error();
  }
  // Runs after all fields are set, as in a generated __init__, and gets no arguments.
  if (PyList_GET_ITEM(holder.ptr(), 2) == Py_True) call_method(obj, CV_KEY("__post_init__"));
  return obj;
}

py::object new_record(py::handle holder, py::handle cls, std::initializer_list<PyObject*> names,
                      std::initializer_list<py::handle> values) {
  // Both lists are walked by one count, so a shorter values list would be read past its end.
  if (names.size() != values.size()) throw std::logic_error("new_record: field count mismatch");
  PyObject* small[32];
  std::vector<PyObject*> large;
  PyObject** v = small;
  // Up to 32 values use the stack array; 33 or more go to the vector.
  if (values.size() > 32) {
    large.resize(values.size());
    v = large.data();
  }
  size_t i = 0;
  for (py::handle h : values) v[i++] = h.ptr();
  return new_record(holder, cls, names.size(), names.begin(), v);
}

void RecordShape::bind(py::handle cls, std::initializer_list<PyObject*> fields,
                       std::initializer_list<std::pair<PyObject*, py::handle>> methods) {
  bind(cls, fields.size(), fields.begin(), methods);
}

void RecordShape::bind(py::handle cls, size_t n, PyObject* const* fields,
                       std::initializer_list<std::pair<PyObject*, py::handle>> methods) {
  // Kept for the life of the process, like the module's own classes.
  cls_ = Py_NewRef(cls.ptr());
  // Copies the pointers and takes no references: the names must outlive the shape.
  fields_.assign(fields, fields + n);
  methods_.clear();
  for (const auto& [name, fn] : methods) methods_.emplace_back(name, Py_NewRef(fn.ptr()));
  // Zero matches no tag that intact() compares, so the first read does the full check.
  checked_tag_ = 0;
  ok_ = false;
}

// Checks that a plain dict read still gives what attribute access would, and keeps the answer,
// good or bad, for the class's current version tag.
bool RecordShape::intact() {
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls_);
  if (type->tp_version_tag == 0 && !PyUnstable_Type_AssignVersionTag(type)) return false;
  if (type->tp_version_tag == checked_tag_) return ok_;
  // An instance without these truth and length slots is always true, so its truth can be known
  // without calling it.
  bool ok = type->tp_getattro == PyObject_GenericGetAttr &&
            (!type->tp_as_number || !type->tp_as_number->nb_bool) &&
            (!type->tp_as_mapping || !type->tp_as_mapping->mp_length) &&
            (!type->tp_as_sequence || !type->tp_as_sequence->sq_length);
  for (const auto& [name, fn] : methods_) {
    if (!ok) break;
    ok = _PyType_Lookup(type, name) == fn;
  }
  for (PyObject* name : fields_) {
    if (!ok) break;
    PyObject* d = _PyType_Lookup(type, name);
    // A field may have a class attribute as its default, but a data descriptor would win over the
    // instance dict.
    ok = !d || !Py_TYPE(d)->tp_descr_set;
  }
  checked_tag_ = type->tp_version_tag;
  ok_ = ok;
  return ok;
}

// Fills values, which needs room for one entry per bound field, with borrowed references in bound
// order. After false the array may be partly written.
bool RecordShape::read(PyObject* obj, PyObject** values) {
  if (!cls_ || reinterpret_cast<PyObject*>(Py_TYPE(obj)) != cls_ || !intact()) return false;
  PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
  if (!dict) {
    PyErr_Clear();
    return false;
  }
  // The object holds its dictionary: the borrowed values outlive this call.
  Py_DECREF(dict);
  // Equal size plus every field found means that the object carries no extra attributes.
  if (!PyDict_CheckExact(dict) || PyDict_GET_SIZE(dict) != static_cast<Py_ssize_t>(fields_.size())) {
    return false;
  }
  // The fields are usually stored in their declaration order under the very
  // interned names: one walk then reads them all.
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  size_t i = 0;
  while (PyDict_Next(dict, &pos, &k, &v) && k == fields_[i]) values[i++] = v;
  if (i == fields_.size()) return true;
  for (i = 0; i < fields_.size(); ++i) {
    values[i] = PyDict_GetItemWithError(dict, fields_[i]);
    if (!values[i]) {
      PyErr_Clear();
      return false;
    }
  }
  return true;
}

// Gives 0 or 1 for exact built-in types and -1 where the truth might depend on code of the value's
// own type. A subclass of str or list gets -1, since it may define __bool__ or __len__.
int plain_truth(PyObject* v) {
  if (v == Py_None || v == Py_False) return 0;
  if (v == Py_True) return 1;
  PyTypeObject* t = Py_TYPE(v);
  if (t == &PyUnicode_Type) return PyUnicode_GET_LENGTH(v) != 0;
  if (t == &PyList_Type) return PyList_GET_SIZE(v) != 0;
  if (t == &PyDict_Type) return PyDict_GET_SIZE(v) != 0;
  if (t == &PyTuple_Type) return PyTuple_GET_SIZE(v) != 0;
  // NaN compares unequal to zero and counts as true; -0.0 counts as false, as in Python.
  if (t == &PyFloat_Type) return PyFloat_AS_DOUBLE(v) != 0.0;
  if (t == &PyLong_Type) return PyObject_IsTrue(v);  // no Python code for an exact int
  return -1;
}

}  // namespace cv
