// Licence artifact, version 1: records, dictionary, JSON and compact forms,
// header, payload, canonical bytes and content hash.
#include "corvane/_native/runtime.hpp"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace py = pybind11;
using cv::Call;
using cv::FnSpec;
using cv::Param;
using cv::new_dict;
using cv::new_list;
using cv::empty_str;
using cv::put;
using cv::attr;
using cv::set_attr;
using cv::is_instance;
using cv::call1;
using cv::builtin;
using cv::subscript;
using cv::fn;

// Builds a Python module holding two enumerations and four record classes for software licences,
// with dictionary, JSON and dotted compact forms of the artifact. Each record gets a to_dict
// writer and a from_dict reader; the artifact's reader runs the part readers, and its JSON and
// compact readers end in from_dict. Canonical bytes, hash and compact text have two roads: a
// direct one that reads a View from the record fields and writes JSON itself, and a general one
// through the Python methods. Both must give the same bytes, so a changed claim has to change in
// both. The module body fills the shared Own object that the direct road compares records against,
// so it must run first.
const char kModuleDoc[] =
    "Licence artifact, version 1.\n"
    "\n"
    "A JWT-like structure (header.payload.signature) for signed software licences:\n"
    "\n"
    "- algorithm agility through the header's kid, alg and alg_pqc;\n"
    "- deterministic binding to a device or other entity;\n"
    "- entitlement-based access control;\n"
    "- a grace period after expiry;\n"
    "- a revocation epoch, the minimum revocation set the licence requires.\n"
    "\n"
    "Based on RFC 7519 (JSON Web Token), extended with a lattice-based (ML-DSA)\n"
    "signature beside the classical RSA-PSS one.";

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

// The module's own classes and enumerations, bound when the body runs.
struct Own {
  // One shape for each record class. It is bound once the class exists, and its read fills an
  // array with the field values or reports that the object is not a plain record of that class.
  cv::RecordShape artifact, entitlement, binding, metadata;
  // The two enumerations as created here, held by reference. Comparing these pointers with the
  // current globals tells whether someone has rebound the names.
  PyObject* entitlement_type = nullptr;
  PyObject* binding_type = nullptr;
  // The part readers (the functions under their class methods) and their data.
  PyObject* ent_reader = nullptr;
  // The tuple or holder that the reader carries as its data, needed when art_from_dict calls the
  // C++ reader without going through Python.
  PyObject* ent_spec = nullptr;
  PyObject* bind_reader = nullptr;
  PyObject* bind_spec = nullptr;
  PyObject* meta_reader = nullptr;
  PyObject* meta_spec = nullptr;
};
// The single instance, made on first use. The module body writes it; read_view and art_from_dict
// read it afterwards.
Own& own_objects() {
  static Own o;
  return o;
}


// The built-ins that the operations read as module-level names: isinstance
// (the entitlement and binding dictionaries), int (Unix seconds), str (the
// default hook of the JSON writers, the text of a new jti) and len (the
// compact reader). Noted from the builtins module when the body runs; null
// when one was not the interpreter's own then.
struct Builtins {
  PyObject* isinstance = nullptr;
  PyObject* len = nullptr;
  bool noted = false;
};
Builtins& builtins_noted() {
  static Builtins b;
  return b;
}

PyObject* builtin_function(PyObject* module, const char* name) {
  PyObject* f = PyDict_GetItemString(PyModule_GetDict(module), name);
  if (f && PyCFunction_Check(f) && PyCFunction_GET_SELF(f) == module &&
      std::strcmp(reinterpret_cast<PyCFunctionObject*>(f)->m_ml->ml_name, name) == 0) {
    return Py_NewRef(f);  // kept for the life of the process
  }
  return nullptr;
}

void note_builtins() {
  Builtins& b = builtins_noted();
  py::object module = cv::steal(PyImport_ImportModule("builtins"));
  b.isinstance = builtin_function(module.ptr(), "isinstance");
  b.len = builtin_function(module.ptr(), "len");
  b.noted = b.isinstance && b.len;
}

// True while those four names, looked up in the module's namespace and then
// in the built-ins, give the interpreter's own objects: the namespace binds
// none of them. Known from the last check while neither dictionary has
// changed since (a dictionary's version is never given to another state).
bool own_builtins(const Call& c) {
  static PyObject* ns_seen = nullptr;  // compared only, never dereferenced
  static PyObject* builtins_seen = nullptr;
  static uint64_t ns_version = 0, builtins_version = 0;
  PyObject* ns = c.globals().ptr();
  PyObject* builtins = PyEval_GetBuiltins();
  if (!builtins) return false;
  const uint64_t nv = cv::dict_version(ns), bv = cv::dict_version(builtins);
  if (ns == ns_seen && builtins == builtins_seen && nv == ns_version && bv == builtins_version) {
    return true;
  }
  const Builtins& b = builtins_noted();
  if (!b.noted) return false;
  const std::pair<PyObject*, PyObject*> names[] = {
      {CV_KEY("isinstance"), b.isinstance},
      {CV_KEY("int"), reinterpret_cast<PyObject*>(&PyLong_Type)},
      {CV_KEY("str"), reinterpret_cast<PyObject*>(&PyUnicode_Type)},
      {CV_KEY("len"), b.len}};
  for (const auto& [name, own] : names) {
    if (PyDict_GetItemWithError(ns, name) || PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    if (PyDict_GetItemWithError(builtins, name) != own) {
      PyErr_Clear();
      return false;
    }
  }
  // Read before the look-ups, which change neither dictionary.
  ns_seen = ns;
  builtins_seen = builtins;
  ns_version = nv;
  builtins_version = bv;
  return true;
}

// The slots of the module's enumerations in the guard, found at first use
// (the classes are watched once the body has run).
cv::ClassSlot& entitlement_type_slot() {
  static cv::ClassSlot slot;
  return slot;
}
cv::ClassSlot& binding_type_slot() {
  static cv::ClassSlot slot;
  return slot;
}

// True while the enumeration is as made: a member's `value` is its `_value_`.
bool enum_as_made(py::handle cls, cv::ClassSlot& slot) { return slot.intact(cls, cv::kStdEnum); }

// The `_value_` in a member's own dictionary (borrowed), or null, with
// nothing raised, when it has none there.
PyObject* own_value(PyObject* member) {
  PyObject** d = _PyObject_GetDictPtr(member);
  if (!d || !*d) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* v = PyDict_GetItemWithError(*d, CV_KEY("_value_"));
  if (!v) PyErr_Clear();
  return v;
}

// self.type.value if isinstance(self.type, <enum>) else self.type, the
// enumeration looked up in the namespace under `enum_name`; `own` is the
// enumeration made here.
py::object type_value(const Call& c, py::handle self, PyObject* enum_name, py::handle own,
                      cv::ClassSlot& slot) {
  const bool builtins = own_builtins(c);
  py::object isinstance = builtins ? py::object() : c.g(CV_KEY("isinstance"));
  py::object value = attr(self, CV_KEY("type"));
  py::object enum_cls = c.g(enum_name);
  // A member of the enumeration as made (isinstance holds for an instance
  // of the class itself): its value is the `_value_` that the `value`
  // property returns, which no class of its MRO defines.
  const bool made = enum_cls.ptr() == own.ptr() && enum_as_made(own, slot);
  if (builtins && made && Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(own.ptr())) {
    if (PyObject* v = own_value(value.ptr())) return py::reinterpret_borrow<py::object>(v);
  }
  const bool member = isinstance ? cv::truthy(cv::call(isinstance, {value, enum_cls}))
                                 : is_instance(value, enum_cls);
  if (!member) return value;
  if (made && Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(own.ptr())) {
    return attr(value, CV_KEY("_value_"));
  }
  return attr(value, CV_KEY("value"));
}

// str(uuid.uuid4()): the text of a new jti, both names read from the
// module's namespace in that order.
py::object new_uuid_text(const Call& c) {
  py::object str_fn = own_builtins(c) ? py::object() : c.g(CV_KEY("str"));
  py::object u = cv::call_method(c.g(CV_KEY("uuid")), CV_KEY("uuid4"));
  if (!str_fn) return cv::steal(PyObject_Str(u.ptr()));
  return call1(str_fn, u);
}

// int(dt.timestamp()) with the module's `int`.
py::object unix_seconds(const Call& c, py::handle dt) {
  if (own_builtins(c)) return cv::unix_seconds(dt);
  py::object int_fn = c.g(CV_KEY("int"));
  return call1(int_fn, cv::call_method(dt, CV_KEY("timestamp")));
}

// ---------------------------------------------------------------------------
// LicenseEntitlement
// ---------------------------------------------------------------------------

py::object named_entitlement(Call& c, const char* prefix, py::handle type_member,
                             py::handle value) {
  // The arguments are the class and the name, so a subclass calling the class method gets an
  // instance of itself. The name is formatted to text before the concatenation, which takes
  // strings alone; the untouched name object goes into the name field. With prefix "module:" and
  // name "export" the id is "module:export".
  py::handle cls = c[0], name = c[1];
  py::object spec = py::str("");
  py::object formatted = cv::steal(PyObject_Format(name.ptr(), spec.ptr()));
  py::object id = cv::steal(PyUnicode_Concat(py::str(prefix).ptr(), formatted.ptr()));
  return cv::call_kw(cls, {CV_KEY("id"), CV_KEY("type"), CV_KEY("name"), CV_KEY("value")},
                     {id, type_member, name, value});
}

py::object ent_feature(Call& c) {
  // The enumeration is looked up in the module's globals at call time, not taken from Own, so a
  // rebound EntitlementType is what the new record gets.
  py::object member = attr(c.g(CV_KEY("EntitlementType")), CV_KEY("FEATURE"));
  // Argument 2 is the enabled flag, which the registration in the module body defaults to True; it
  // becomes the entitlement's value.
  return named_entitlement(c, "feature:", member, c[2]);
}

py::object ent_module(Call& c) {
  py::object member = attr(c.g(CV_KEY("EntitlementType")), CV_KEY("MODULE"));
  // A module grant has no flag of its own: its value is fixed to True, and the registered
  // signature takes just the name.
  return named_entitlement(c, "module:", member, Py_True);
}

py::object ent_quantity(Call& c) {
  py::object member = attr(c.g(CV_KEY("EntitlementType")), CV_KEY("QUANTITY"));
  // Argument 2 is the limit. It has no default in the registration, so the caller must give one,
  // and it is stored as the entitlement's value.
  return named_entitlement(c, "quantity:", member, c[2]);
}

py::object ent_to_dict(Call& c) {
  py::handle self = c[0];
  py::dict d;
  put(d, CV_KEY("id"), attr(self, CV_KEY("id")));
  put(d, CV_KEY("type"), type_value(c, self, CV_KEY("EntitlementType"),
                                    own_objects().entitlement_type, entitlement_type_slot()));
  put(d, CV_KEY("name"), attr(self, CV_KEY("name")));
  put(d, CV_KEY("value"), attr(self, CV_KEY("value")));
  py::object expires = attr(self, CV_KEY("expires_at"));
  if (cv::truthy(expires)) put(d, CV_KEY("expires_at"), cv::isoformat(expires));
  py::object metadata = attr(self, CV_KEY("metadata"));
  if (cv::truthy(metadata)) put(d, CV_KEY("metadata"), metadata);
  return d;
}

// LicenseEntitlement.from_dict(data) called on `cls`; `spec` is the reader's
// data: (the enumeration, the record holder).
py::object ent_read(const Call& c, py::handle spec, py::handle cls, py::handle data) {
  // The id is the one key read without a default; the other five fall back to the same values the
  // class fields default to.
  py::object id = cv::get_item(data, CV_KEY("id"));
  py::object type = cv::enum_from_value(
      c.g(CV_KEY("EntitlementType")), PyTuple_GET_ITEM(spec.ptr(), 0),
      cv::dict_get_or(data, CV_KEY("type"), [] { return py::str("feature"); }));
  py::object name = cv::dict_get_or(data, CV_KEY("name"), empty_str);
  py::object value = cv::dict_get_or(data, CV_KEY("value"), [] { return py::bool_(true); });
  py::object expires = cv::dict_get(data, CV_KEY("expires_at"));
  py::object expires_at = py::none();
  // A missing, null or empty expiry stays None; anything true is parsed as ISO text, the form
  // ent_to_dict writes.
  if (cv::truthy(expires)) {
    expires_at = cv::from_iso(c, expires);
  }
  py::object metadata = cv::dict_get_or(data, CV_KEY("metadata"), new_dict);
  // Names and values are paired by position, so the two lists must keep the same order. Slot 1 of
  // the tuple is the record holder that add_reader put there.
  return cv::new_record(PyTuple_GET_ITEM(spec.ptr(), 1), cls,
                        {CV_KEY("id"), CV_KEY("type"), CV_KEY("name"), CV_KEY("value"),
                         CV_KEY("expires_at"), CV_KEY("metadata")},
                        {id, type, name, value, expires_at, metadata});
}

// The function's data is the tuple made by add_reader. art_from_dict skips this wrapper and calls
// ent_read with the same tuple, kept in Own.
py::object ent_from_dict(Call& c) { return ent_read(c, c.data(), c[0], c[1]); }

// ---------------------------------------------------------------------------
// LicenseBinding
// ---------------------------------------------------------------------------

py::object bind_to_dict(Call& c) {
  py::handle self = c[0];
  py::dict d;
  put(d, CV_KEY("type"), type_value(c, self, CV_KEY("BindingType"),
                                    own_objects().binding_type, binding_type_slot()));
  put(d, CV_KEY("value"), attr(self, CV_KEY("value")));
  put(d, CV_KEY("algorithm"), attr(self, CV_KEY("algorithm")));
  put(d, CV_KEY("salt"), attr(self, CV_KEY("salt")));
  put(d, CV_KEY("properties"), attr(self, CV_KEY("properties")));
  return d;
}

// LicenseBinding.from_dict(data) called on `cls`; `spec` as for entitlements.
py::object bind_read(const Call& c, py::handle spec, py::handle cls, py::handle data) {
  py::object type = cv::enum_from_value(
      c.g(CV_KEY("BindingType")), PyTuple_GET_ITEM(spec.ptr(), 0),
      cv::dict_get_or(data, CV_KEY("type"), [] { return py::str("hardware"); }));
  // Defaults here repeat those of the LicenseBinding fields in the module body; changing one
  // without the other would make a record read from a dictionary differ from one built by its
  // constructor.
  py::object value = cv::dict_get_or(data, CV_KEY("value"), empty_str);
  py::object algorithm = cv::dict_get_or(data, CV_KEY("algorithm"), [] { return py::str("SHA-256"); });
  py::object salt = cv::dict_get_or(data, CV_KEY("salt"), empty_str);
  py::object properties = cv::dict_get_or(data, CV_KEY("properties"), new_list);
  return cv::new_record(PyTuple_GET_ITEM(spec.ptr(), 1), cls,
                        {CV_KEY("type"), CV_KEY("value"), CV_KEY("algorithm"), CV_KEY("salt"),
                         CV_KEY("properties")},
                        {type, value, algorithm, salt, properties});
}

py::object bind_from_dict(Call& c) { return bind_read(c, c.data(), c[0], c[1]); }

// ---------------------------------------------------------------------------
// LicenseMetadata
// ---------------------------------------------------------------------------

const char* const kMetadataFields[] = {"product_name",   "product_version", "customer_name",
                                       "customer_email", "customer_id",     "order_id",
                                       "notes",          "tags",            "custom",
                                       "qrng_seed"};

// Gives the interned key for position i of kMetadataFields, made on first use and held for the
// life of the process. The index is not checked, so it must stay below 10, the length of both
// arrays.
PyObject* metadata_key(size_t i) {
  static PyObject* keys[10] = {};
  if (!keys[i]) keys[i] = cv::intern(kMetadataFields[i]);
  return keys[i];
}

py::object meta_to_dict(Call& c) {
  py::handle self = c[0];
  py::dict d;
  for (size_t i = 0; i < 10; ++i) {
    py::object v = attr(self, metadata_key(i));
    // Fields that are false are dropped, so a metadata record with nothing set gives an empty
    // dictionary, which art_get_payload then leaves out of the payload.
    if (cv::truthy(v)) put(d, metadata_key(i), v);
  }
  return d;
}

// LicenseMetadata.from_dict(data) called on `cls`; `holder` is its record.
py::object meta_read(py::handle holder, py::handle cls, py::handle data) {
  py::object values[10];
  for (size_t i = 0; i < 10; ++i) {
    // The positions stand for entries of kMetadataFields: 7 is "tags", a list, and 8 is "custom",
    // a dictionary; the rest are texts. Reordering the names means changing these tests, the same
    // ones in the module body, and kMetadataSorted.
    if (i == 7) {
      values[i] = cv::dict_get_or(data, metadata_key(i), new_list);
    } else if (i == 8) {
      values[i] = cv::dict_get_or(data, metadata_key(i), new_dict);
    } else {
      values[i] = cv::dict_get_or(data, metadata_key(i), empty_str);
    }
  }
  // These arrays hold plain pointers without references of their own; the values array above owns
  // the objects and must outlive the new_record call.
  PyObject* names[10];
  PyObject* args[10];
  for (size_t i = 0; i < 10; ++i) {
    names[i] = metadata_key(i);
    args[i] = values[i].ptr();
  }
  return cv::new_record(holder, cls, 10, names, args);
}

// Metadata has no enumeration-typed field, so add_reader stored the holder itself as data, not a
// tuple as for entitlements and bindings.
py::object meta_from_dict(Call& c) { return meta_read(c.data(), c[0], c[1]); }

// ---------------------------------------------------------------------------
// LicenseArtifact
// ---------------------------------------------------------------------------

py::object art_post_init(Call& c) {
  py::handle self = c[0];
  py::object grace = attr(self, CV_KEY("grace_until"));
  // Runs at the end of the dataclass constructor. Just None asks for the default, and the value
  // depends on exp, so it cannot be a plain field default. An exp at Unix second 1,000,000 gives a
  // grace end at 1,604,800, which is 7 times 86,400 seconds later.
  if (grace.is_none()) {
    py::object exp = attr(self, CV_KEY("exp"));
    py::object week = cv::timedelta(c, CV_KEY("days"), 7);
    set_attr(self, CV_KEY("grace_until"), cv::steal(PyNumber_Add(exp.ptr(), week.ptr())));
  }
  return py::none();
}

// Walks the list in order and returns the first entry whose id equals the argument, so with
// duplicate ids the earlier one wins. No match gives None, not an error.
py::object art_get_entitlement(Call& c) {
  py::object entitlements = attr(c[0], CV_KEY("entitlements"));
  py::object it = cv::steal(PyObject_GetIter(entitlements.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object e = py::reinterpret_steal<py::object>(raw);
    py::object id = attr(e, CV_KEY("id"));
    // The comparison is Python's own ==, whose result may be any object, hence the separate truth
    // test.
    py::object eq = cv::steal(PyObject_RichCompare(id.ptr(), c[1].ptr(), Py_EQ));
    if (cv::truthy(eq)) return e;
  }
  // PyIter_Next returns null both at the end and on an error, so the pending error has to be
  // checked after the loop; otherwise a failing iterator would look like a missing entitlement.
  if (PyErr_Occurred()) cv::throw_error();
  return py::none();
}

py::object art_get_header(Call& c) {
  py::handle self = c[0];
  py::dict d;
  // The type text is a constant, not a field. write_canonical and write_compact_header both carry
  // it spelled out in their literals, so it must be changed in all three places together.
  put(d, CV_KEY("typ"), py::str("CV-LICENSE"));
  put(d, CV_KEY("ver"), attr(self, CV_KEY("version")));
  put(d, CV_KEY("alg"), attr(self, CV_KEY("alg")));
  put(d, CV_KEY("alg_pqc"), attr(self, CV_KEY("alg_pqc")));
  put(d, CV_KEY("kid"), attr(self, CV_KEY("kid")));
  return d;
}

py::object art_get_payload(Call& c) {
  py::handle self = c[0];
  py::dict d;
  put(d, CV_KEY("jti"), attr(self, CV_KEY("jti")));
  put(d, CV_KEY("sub"), attr(self, CV_KEY("sub")));
  put(d, CV_KEY("iss"), attr(self, CV_KEY("iss")));
  put(d, CV_KEY("iat"), unix_seconds(c, attr(self, CV_KEY("iat"))));
  put(d, CV_KEY("nbf"), unix_seconds(c, attr(self, CV_KEY("nbf"))));
  put(d, CV_KEY("exp"), unix_seconds(c, attr(self, CV_KEY("exp"))));
  py::object grace = attr(self, CV_KEY("grace_until"));
  put(d, CV_KEY("grace_until"), cv::truthy(grace) ? unix_seconds(c, grace) : py::none());
  put(d, CV_KEY("revocation_epoch"), attr(self, CV_KEY("revocation_epoch")));

  py::object entitlements = attr(self, CV_KEY("entitlements"));
  py::list ents;
  py::object it = cv::steal(PyObject_GetIter(entitlements.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object e = py::reinterpret_steal<py::object>(raw);
    py::object ed = cv::call_method(e, CV_KEY("to_dict"));
    if (PyList_Append(ents.ptr(), ed.ptr()) < 0) cv::throw_error();
  }
  if (PyErr_Occurred()) cv::throw_error();
  put(d, CV_KEY("entitlements"), ents);

  py::object binding = attr(self, CV_KEY("binding"));
  if (cv::truthy(binding)) put(d, CV_KEY("binding"), cv::call_method(binding, CV_KEY("to_dict")));
  py::object metadata = attr(self, CV_KEY("metadata"));
  if (cv::truthy(metadata)) {
    py::object md = cv::call_method(metadata, CV_KEY("to_dict"));
    if (cv::truthy(md)) put(d, CV_KEY("metadata"), md);
  }
  return d;
}

// ---------------------------------------------------------------------------
// Direct writers: the canonical bytes and the compact parts written from the
// fields, while the records are the module's own (their classes as made here,
// the methods looked up on them this module's functions) and every value is
// plain JSON. Anything else takes the road through the methods.
// ---------------------------------------------------------------------------

enum ArtField {
  // Positions into View::f. The last enumerator is the count and sizes the arrays, so a new field
  // goes before it.
  kJti, kVersion, kSub, kIss, kIat, kNbf, kExp, kGrace, kKid, kAlg, kAlgPqc, kBinding,
  kEntitlements, kMetadata, kEpoch, kSigClassic, kSigPqc, kArtFields
};
// Must list the names in the order of ArtField: the artifact's shape is bound with this array, and
// its values are then picked by the enumerators. A swap here would put one claim's value under
// another's key.
const char* const kArtFieldNames[kArtFields] = {
    "jti", "version", "sub", "iss", "iat", "nbf", "exp", "grace_until", "kid", "alg", "alg_pqc",
    "binding", "entitlements", "metadata", "revocation_epoch", "sig_classic", "sig_pqc"};
// The order has to match the name list given to entitlement.bind in the module body, because
// EntView::f is indexed with these.
enum EntField { kEntId, kEntType, kEntName, kEntValue, kEntExpires, kEntMetadata, kEntFields };
// The order has to match the name list given to binding.bind in the module body, because View::b
// is indexed with these.
enum BindField { kBindType, kBindValue, kBindAlgorithm, kBindSalt, kBindProperties, kBindFields };

// Thrown when a value is beyond what the direct writers handle. It is an internal signal:
// read_view, direct_canonical and direct_compact catch it and report failure, so the caller takes
// the road through the methods and Python sees no exception.
struct NotDirect {};

// One entitlement as the writers need it. The pointers are not released by this struct, so they
// hold good just as long as the record and its fields do.
struct EntView {
  PyObject* f[kEntFields];
  bool expires;   // "expires_at" written
  bool metadata;  // "metadata" written
  PyObject* type;  // the text written for "type"
};

// Everything the header and the payload show, read from the fields.
struct View {
  PyObject* f[kArtFields];
  // Set from the date-time fields by read_view; grace has a value just when grace_null is false.
  long long iat, nbf, exp, grace;
  bool grace_null;
  std::vector<EntView> ents;
  bool binding;
  // Filled just when binding is true, as is b_type below; the writers test the flag before
  // touching either.
  PyObject* b[kBindFields];
  PyObject* b_type;
  // Filled when the metadata object is true. The writers read it under the metadata flag, which is
  // set when at least one entry is not null.
  PyObject* m[10];  // null: left out
  bool metadata;
};

// member.value for a member of `enum_cls` made here, which is as made (so
// its `value` is its `_value_`); `value` itself when it is no member (the
// writer then takes it only when plain).
PyObject* enum_text(PyObject* value, PyObject* enum_cls) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(value)) != enum_cls) return value;
  PyObject* v = own_value(value);
  if (!v) throw NotDirect();
  return v;
}

bool truth(PyObject* v) {
  // A negative answer means the truth of the value cannot be told without running its own code,
  // which the direct road leaves to the methods.
  int t = cv::plain_truth(v);
  if (t < 0) throw NotDirect();
  return t != 0;
}

// Converts a date-time without calling Python; a value the native conversion does not take ends
// the direct road.
long long seconds(PyObject* dt) {
  long long s;
  if (!cv::unix_seconds_native(dt, s)) throw NotDirect();
  return s;
}

// Reads the view of `self`; false when a record or a value is not plain.
bool read_view(const Call& c, PyObject* self, View& v) {
  Own& o = own_objects();
  if (!o.artifact.read(self, v.f) || !own_builtins(c)) return false;
  try {
    v.iat = seconds(v.f[kIat]);
    v.nbf = seconds(v.f[kNbf]);
    v.exp = seconds(v.f[kExp]);
    PyObject* grace = v.f[kGrace];
    v.grace_null = cv::plain_truth(grace) == 0;
    if (!v.grace_null) v.grace = seconds(grace);

    PyObject* ents = v.f[kEntitlements];
    if (!PyList_CheckExact(ents)) return false;
    PyObject* globals = c.globals().ptr();
    const Py_ssize_t n = PyList_GET_SIZE(ents);
    if (n) {
      if (PyDict_GetItemWithError(globals, CV_KEY("EntitlementType")) != o.entitlement_type ||
          !enum_as_made(o.entitlement_type, entitlement_type_slot())) {
        PyErr_Clear();
        return false;
      }
      v.ents.resize(static_cast<size_t>(n));
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      EntView& e = v.ents[static_cast<size_t>(i)];
      if (!o.entitlement.read(PyList_GET_ITEM(ents, i), e.f)) return false;
      e.type = enum_text(e.f[kEntType], o.entitlement_type);
      PyObject* expires = e.f[kEntExpires];
      e.expires = cv::plain_truth(expires) != 0;
      if (e.expires) {
        std::string probe;
        if (!cv::isoformat_native(probe, expires)) return false;  // a date-time of another zone
      }
      e.metadata = truth(e.f[kEntMetadata]);
    }

    PyObject* binding = v.f[kBinding];
    v.binding = cv::plain_truth(binding) != 0;
    if (v.binding) {
      if (PyDict_GetItemWithError(globals, CV_KEY("BindingType")) != o.binding_type ||
          !enum_as_made(o.binding_type, binding_type_slot())) {
        PyErr_Clear();
        return false;
      }
      if (!o.binding.read(binding, v.b)) return false;
      v.b_type = enum_text(v.b[kBindType], o.binding_type);
    }

    PyObject* metadata = v.f[kMetadata];
    v.metadata = false;
    if (cv::plain_truth(metadata) != 0) {
      PyObject* m[10];
      if (!o.metadata.read(metadata, m)) return false;
      for (size_t i = 0; i < 10; ++i) {
        v.m[i] = truth(m[i]) ? m[i] : nullptr;
        v.metadata = v.metadata || v.m[i];
      }
    }
  } catch (NotDirect&) {
    return false;
  }
  return true;
}

// Appends JSON text to a string owned by the caller, in either canonical or json.dumps default
// spacing. It writes members in the order it is called, so key order and the choice of first
// member are the caller's duty. The string must outlive the writer, which holds a reference to it.
class DirectWriter {
 public:
  DirectWriter(std::string& out, bool canonical) : out_(out) {
    if (canonical) {
      // Sorting matters for dictionaries nested inside values, such as custom metadata; the outer
      // keys are already called in sorted order by write_canonical.
      opts_.sort_keys = true;
    } else {
      opts_.sort_keys = false;
      // Nested values are written by json_write_plain with these options, so they must agree with
      // sep_ and colon_ below or one text would mix two spacings.
      opts_.item_sep = ", ";
      opts_.key_sep = ": ";
    }
    sep_ = canonical ? "," : ", ";
    colon_ = canonical ? ":" : ": ";
  }

  // ,"key": (the separator left out for the first member)
  void key(std::string_view k, bool first = false) {
    // Keys are copied without escaping. That holds because the callers pass literals from this
    // code or entries of kMetadataFields, none of which contains a quote or backslash.
    if (!first) out_.append(sep_);
    out_.push_back('"');
    out_.append(k);
    out_.push_back('"');
    out_.append(colon_);
  }
  void value(PyObject* v) {
    // A refusal can come after part of the text is already in the output. The callers discard that
    // string and start afresh on the general road.
    if (!cv::json_write_plain(out_, v, opts_)) throw NotDirect();
  }
  void number(long long v) { cv::append_integer(out_, v); }
  void member(std::string_view k, PyObject* v, bool first = false) {
    key(k, first);
    value(v);
  }
  void iso(PyObject* dt) {
    out_.push_back('"');
    // The result is not checked because read_view has already formatted this same value in its
    // probe.
    cv::isoformat_native(out_, dt);
    out_.push_back('"');
  }
  void raw(std::string_view text) { out_.append(text); }
  // The value of "grace_until": Unix seconds, or null.
  template <class View>
  void grace(const View& v) {
    if (v.grace_null) {
      out_.append("null", 4);
    } else {
      number(v.grace);
    }
  }
  void raw(char ch) { out_.push_back(ch); }

 private:
  std::string& out_;
  cv::JsonOptions opts_;
  std::string_view sep_;
  std::string_view colon_;
};

// The metadata fields in the order of their names.
const size_t kMetadataSorted[10] = {8, 3, 4, 2, 6, 5, 0, 1, 9, 7};

// json.dumps({"header": get_header(), "payload": get_payload()},
// sort_keys=True, separators=(",", ":"), default=str) from the view.
void write_canonical(std::string& out, const View& v) {
  // Key order is written out by hand to equal that of sort_keys: "header" before "payload", and
  // "alg", "alg_pqc", "kid", "typ", "ver" within the header. A new claim must go in its sorted
  // place, or the bytes, and with them the hash, would depend on which road ran.
  DirectWriter w(out, true);
  w.raw("{\"header\":{");
  w.member("alg", v.f[kAlg], true);
  w.member("alg_pqc", v.f[kAlgPqc]);
  w.member("kid", v.f[kKid]);
  // The literal brings its own leading comma, since raw() adds no separator.
  w.raw(",\"typ\":\"CV-LICENSE\"");
  w.member("ver", v.f[kVersion]);
  w.raw("},\"payload\":{");
  // "binding" sorts before the other claims but may be absent, so the first-member flag moves on:
  // without it, "entitlements" opens the payload and gets no comma.
  if (v.binding) {
    w.key("binding", true);
    w.raw('{');
    w.member("algorithm", v.b[kBindAlgorithm], true);
    w.member("properties", v.b[kBindProperties]);
    w.member("salt", v.b[kBindSalt]);
    w.member("type", v.b_type);
    w.member("value", v.b[kBindValue]);
    w.raw('}');
  }
  w.key("entitlements", !v.binding);
  w.raw('[');
  for (size_t i = 0; i < v.ents.size(); ++i) {
    const EntView& e = v.ents[i];
    if (i) w.raw(',');
    w.raw('{');
    if (e.expires) {
      w.key("expires_at", true);
      w.iso(e.f[kEntExpires]);
    }
    // "expires_at" sorts before "id", so id is the first member just when there is no expiry.
    // Passing the wrong flag would give a leading or a missing comma.
    w.member("id", e.f[kEntId], !e.expires);
    if (e.metadata) w.member("metadata", e.f[kEntMetadata]);
    w.member("name", e.f[kEntName]);
    w.member("type", e.type);
    w.member("value", e.f[kEntValue]);
    w.raw('}');
  }
  w.raw(']');
  w.key("exp");
  w.number(v.exp);
  w.key("grace_until");
  w.grace(v);
  w.key("iat");
  w.number(v.iat);
  w.member("iss", v.f[kIss]);
  w.member("jti", v.f[kJti]);
  if (v.metadata) {
    w.key("metadata");
    w.raw('{');
    bool first = true;
    // Visits the fields in name order and skips the unset ones. With just customer_name (2) and
    // tags (7) set, customer_name comes first without a comma and tags follows with one.
    for (size_t i : kMetadataSorted) {
      if (!v.m[i]) continue;
      w.member(kMetadataFields[i], v.m[i], first);
      first = false;
    }
    w.raw('}');
  }
  w.key("nbf");
  w.number(v.nbf);
  w.member("revocation_epoch", v.f[kEpoch]);
  w.member("sub", v.f[kSub]);
  w.raw("}}");
}

// json.dumps(get_header()) and json.dumps(get_payload(), default=str) from
// the view.
void write_compact_header(std::string& out, const View& v) {
  // Keys follow the insertion order of art_get_header, not sorted order, because json.dumps keeps
  // dictionary order by default.
  DirectWriter w(out, false);
  w.raw("{\"typ\": \"CV-LICENSE\"");
  w.member("ver", v.f[kVersion]);
  w.member("alg", v.f[kAlg]);
  w.member("alg_pqc", v.f[kAlgPqc]);
  w.member("kid", v.f[kKid]);
  w.raw('}');
}

// Same claims as write_canonical but in the insertion order of art_get_payload and ent_to_dict,
// with a space after commas and colons. Binding and metadata come last because the method adds
// them last.
void write_compact_payload(std::string& out, const View& v) {
  DirectWriter w(out, false);
  w.raw('{');
  w.member("jti", v.f[kJti], true);
  w.member("sub", v.f[kSub]);
  w.member("iss", v.f[kIss]);
  w.key("iat");
  w.number(v.iat);
  w.key("nbf");
  w.number(v.nbf);
  w.key("exp");
  w.number(v.exp);
  w.key("grace_until");
  w.grace(v);
  w.member("revocation_epoch", v.f[kEpoch]);
  w.key("entitlements");
  w.raw('[');
  for (size_t i = 0; i < v.ents.size(); ++i) {
    const EntView& e = v.ents[i];
    // The separator between list elements needs the same space as the one between members, as
    // json.dumps uses one item separator for both.
    if (i) w.raw(", ");
    w.raw('{');
    w.member("id", e.f[kEntId], true);
    w.member("type", e.type);
    w.member("name", e.f[kEntName]);
    w.member("value", e.f[kEntValue]);
    if (e.expires) {
      w.key("expires_at");
      w.iso(e.f[kEntExpires]);
    }
    if (e.metadata) w.member("metadata", e.f[kEntMetadata]);
    w.raw('}');
  }
  w.raw(']');
  if (v.binding) {
    w.key("binding");
    w.raw('{');
    w.member("type", v.b_type, true);
    w.member("value", v.b[kBindValue]);
    w.member("algorithm", v.b[kBindAlgorithm]);
    w.member("salt", v.b[kBindSalt]);
    w.member("properties", v.b[kBindProperties]);
    w.raw('}');
  }
  if (v.metadata) {
    w.key("metadata");
    w.raw('{');
    bool first = true;
    // Plain index order, which is the order meta_to_dict inserts in; kMetadataSorted belongs to
    // the canonical form alone.
    for (size_t i = 0; i < 10; ++i) {
      if (!v.m[i]) continue;
      w.member(kMetadataFields[i], v.m[i], first);
      first = false;
    }
    w.raw('}');
  }
  w.raw('}');
}

// The canonical bytes written directly into `out`; false when the road
// through the methods must run.
bool direct_canonical(const Call& c, PyObject* self, std::string& out) {
  View v;
  if (!read_view(c, self, v)) return false;
  // A starting capacity to save regrowth, not a limit; longer text grows the string as usual.
  out.reserve(2048);
  try {
    write_canonical(out, v);
  } catch (NotDirect&) {
    // The output may hold a partial text at this point, so a caller that gets false must not use
    // it.
    return false;
  }
  return true;
}

py::object canonical_object(py::handle self) {
  py::dict obj;
  // Goes through the Python methods, so overrides in a subclass and replaced methods take effect
  // in the signed content.
  put(obj, CV_KEY("header"), cv::call_method(self, CV_KEY("get_header")));
  put(obj, CV_KEY("payload"), cv::call_method(self, CV_KEY("get_payload")));
  return obj;
}

py::object bytes_of(const std::string& s) {
  return cv::steal(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// The module's `json` while it is the standard json with everything
// json.dumps reaches unchanged; null otherwise (unbound included: the road
// through the methods then raises where the Python code does).
PyObject* std_json_dumps(const Call& c) {
  PyObject* json = c.find(CV_KEY("json"));
  return json && cv::is_std_json_dumps(json) ? json : nullptr;
}

// `dumps`, read from `json` before the step's other work ran, is still
// json.dumps of the standard json, unchanged: json.dumps(obj, ...) is then
// what the native writer gives.
bool std_dumps(py::handle json, py::handle dumps) {
  if (!cv::is_std_json_dumps(json)) return false;
  return PyDict_GetItemWithError(PyModule_GetDict(json.ptr()), CV_KEY("dumps")) == dumps.ptr();
}

// `str` as the default hook finds it is the built-in str.
bool builtin_str(py::handle str_fn) {
  return str_fn.ptr() == reinterpret_cast<PyObject*>(&PyUnicode_Type);
}

// json.dumps(canonical, sort_keys=True, separators=(",", ":"),
// default=str).encode("utf-8") of the canonical object built by the methods.
py::object canonical_by_methods(const Call& c, py::handle self) {
  py::object obj = canonical_object(self);
  py::object json = c.g(CV_KEY("json"));
  py::object dumps = attr(json, CV_KEY("dumps"));
  py::object str_fn = c.g(CV_KEY("str"));
  if (std_dumps(json, dumps) && builtin_str(str_fn)) {
    return cv::canonical_json(obj, /*default_str=*/true);
  }
  py::object separators = py::make_tuple(py::str(","), py::str(":"));
  py::object text = cv::call(dumps, {obj}, {CV_KEY("sort_keys"), CV_KEY("separators"), CV_KEY("default")},
                             {py::handle(Py_True), separators, str_fn});
  return cv::call_method(text, CV_KEY("encode"), py::str("utf-8"));
}

py::object art_get_canonical_bytes(Call& c) {
  std::string out;
  if (std_json_dumps(c) && direct_canonical(c, c[0].ptr(), out)) return bytes_of(out);
  return canonical_by_methods(c, c[0]);
}

py::object hex_digest(const char* data, size_t n) {
  char hex[64];
  cv::sha256_hex_raw(reinterpret_cast<const unsigned char*>(data), n, hex);
  return cv::steal(PyUnicode_DecodeASCII(hex, 64, nullptr));
}

// hashlib.sha256(self.get_canonical_bytes()).hexdigest()
py::object art_compute_hash(Call& c) {
  PyObject* hashlib = c.find(CV_KEY("hashlib"));
  if (hashlib && cv::is_std_sha256(hashlib) && std_json_dumps(c)) {
    // get_canonical_bytes is this module's own, and runs no Python code.
    std::string out;
    if (direct_canonical(c, c[0].ptr(), out)) return hex_digest(out.data(), out.size());
  }
  py::object module = c.g(CV_KEY("hashlib"));
  py::object sha256 = attr(module, CV_KEY("sha256"));
  py::object data = cv::call_method(c[0], CV_KEY("get_canonical_bytes"));
  if (cv::is_std_sha256(module) && sha256.ptr() == cv::guard_head->sha256 &&
      PyBytes_CheckExact(data.ptr())) {
    return hex_digest(PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
  }
  py::object h = call1(sha256, data);
  return cv::call_method(h, CV_KEY("hexdigest"));
}

py::object art_to_dict(Call& c) {
  py::handle self = c[0];
  // Header, payload and hash are obtained through methods so that overrides count. The hash covers
  // the header and payload but not the signatures, and is computed anew on each call.
  py::object header = cv::call_method(self, CV_KEY("get_header"));
  py::object payload = cv::call_method(self, CV_KEY("get_payload"));
  py::dict sigs;
  put(sigs, CV_KEY("classic"), attr(self, CV_KEY("sig_classic")));
  put(sigs, CV_KEY("pqc"), attr(self, CV_KEY("sig_pqc")));
  py::object hash = cv::call_method(self, CV_KEY("compute_hash"));
  py::dict d;
  put(d, CV_KEY("header"), header);
  put(d, CV_KEY("payload"), payload);
  put(d, CV_KEY("signatures"), sigs);
  put(d, CV_KEY("hash"), hash);
  return d;
}

// A date-time claim: a true value is Unix seconds, anything false is missing.
py::object read_time(Call& c, py::handle payload, PyObject* key) {
  py::object v = cv::dict_get(payload, key);
  if (cv::truthy(v)) return cv::from_unix(c, v);
  // A null object, not None, marks a missing claim, so the caller can test it directly and choose
  // its own default.
  return py::object();
}

py::object art_from_dict(Call& c) {
  py::handle cls = c[0], data = c[1];
  py::object header = cv::dict_get_or(data, CV_KEY("header"), new_dict);
  py::object payload = cv::dict_get_or(data, CV_KEY("payload"), new_dict);
  py::object signatures = cv::dict_get_or(data, CV_KEY("signatures"), new_dict);

  // Parts are read with the base readers, whatever class this is called on.
  // While a reader looked up is this module's own, bound to a class, it runs
  // here directly.
  const Own& o = own_objects();
  py::object ent_reader = attr(c.g(CV_KEY("LicenseEntitlement")), CV_KEY("from_dict"));
  py::handle ent_cls = cv::bound_self(ent_reader, o.ent_reader);
  py::object raw_ents = cv::dict_get_or(payload, CV_KEY("entitlements"), new_list);
  py::list entitlements;
  {
    py::object it = cv::steal(PyObject_GetIter(raw_ents.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
      py::object e = py::reinterpret_steal<py::object>(raw);
      py::object ent = ent_cls ? ent_read(c, o.ent_spec, ent_cls, e) : call1(ent_reader, e);
      if (PyList_Append(entitlements.ptr(), ent.ptr()) < 0) cv::throw_error();
    }
    if (PyErr_Occurred()) cv::throw_error();
  }
  py::object binding = py::none();
  py::object raw_binding = cv::dict_get(payload, CV_KEY("binding"));
  if (cv::truthy(raw_binding)) {
    py::object reader = attr(c.g(CV_KEY("LicenseBinding")), CV_KEY("from_dict"));
    py::handle cls = cv::bound_self(reader, o.bind_reader);
    binding = cls ? bind_read(c, o.bind_spec, cls, raw_binding) : call1(reader, raw_binding);
  }
  py::object metadata;
  py::object raw_metadata = cv::dict_get(payload, CV_KEY("metadata"));
  if (cv::truthy(raw_metadata)) {
    py::object reader = attr(c.g(CV_KEY("LicenseMetadata")), CV_KEY("from_dict"));
    py::handle cls = cv::bound_self(reader, o.meta_reader);
    metadata = cls ? meta_read(o.meta_spec, cls, raw_metadata) : call1(reader, raw_metadata);
  } else {
    metadata = cv::steal(PyObject_CallNoArgs(c.g(CV_KEY("LicenseMetadata")).ptr()));
  }

  py::object jti = cv::dict_get_or(payload, CV_KEY("jti"), [&] { return new_uuid_text(c); });
  py::object version = cv::dict_get_or(header, CV_KEY("ver"), [] { return py::str("1.0"); });
  py::object sub = cv::dict_get_or(payload, CV_KEY("sub"), empty_str);
  py::object iss = cv::dict_get_or(payload, CV_KEY("iss"), [] { return py::str(cv::kDefaultServiceHost); });
  py::object iat = read_time(c, payload, CV_KEY("iat"));
  if (!iat) iat = cv::now_utc(c);
  py::object nbf = read_time(c, payload, CV_KEY("nbf"));
  if (!nbf) nbf = cv::now_utc(c);
  py::object exp = read_time(c, payload, CV_KEY("exp"));
  if (!exp) {
    py::object now = cv::now_utc(c);
    py::object year = cv::timedelta(c, CV_KEY("days"), 365);
    exp = cv::steal(PyNumber_Add(now.ptr(), year.ptr()));
  }
  py::object grace = read_time(c, payload, CV_KEY("grace_until"));
  if (!grace) grace = py::none();
  py::object kid = cv::dict_get_or(header, CV_KEY("kid"), empty_str);
  py::object alg = cv::dict_get_or(header, CV_KEY("alg"), [] { return py::str("RSA-PSS-SHA256"); });
  py::object alg_pqc = cv::dict_get_or(header, CV_KEY("alg_pqc"), [] { return py::str("ML-DSA-65"); });
  py::object epoch = cv::dict_get_or(payload, CV_KEY("revocation_epoch"), [] { return py::int_(0); });
  py::object sig_classic = cv::dict_get_or(signatures, CV_KEY("classic"), empty_str);
  py::object sig_pqc = cv::dict_get_or(signatures, CV_KEY("pqc"), empty_str);

  return cv::new_record(
      c.data(), cls,
      {CV_KEY("jti"), CV_KEY("version"), CV_KEY("sub"), CV_KEY("iss"), CV_KEY("iat"),
       CV_KEY("nbf"), CV_KEY("exp"), CV_KEY("grace_until"), CV_KEY("kid"), CV_KEY("alg"),
       CV_KEY("alg_pqc"), CV_KEY("binding"), CV_KEY("entitlements"), CV_KEY("metadata"),
       CV_KEY("revocation_epoch"), CV_KEY("sig_classic"), CV_KEY("sig_pqc")},
      {jti, version, sub, iss, iat, nbf, exp, grace, kid, alg, alg_pqc, binding, entitlements,
       metadata, epoch, sig_classic, sig_pqc});
}

// json.dumps(self.to_dict(), indent=indent, default=str)
py::object art_to_json(Call& c) {
  py::object json = c.g(CV_KEY("json"));
  py::object dumps = attr(json, CV_KEY("dumps"));
  py::object d = cv::call_method(c[0], CV_KEY("to_dict"));
  py::object str_fn = c.g(CV_KEY("str"));
  if (std_dumps(json, dumps) && builtin_str(str_fn)) {
    return cv::json_dumps_indented(json, d, c[1], /*default_str=*/true);
  }
  return cv::call(dumps, {d}, {CV_KEY("indent"), CV_KEY("default")}, {c[1], str_fn});
}

// cls.from_dict(json.loads(json_str))
py::object art_from_json(Call& c) {
  py::object from_dict = attr(c[0], CV_KEY("from_dict"));
  py::object data = cv::json_loads(c.g(CV_KEY("json")), c[1]);
  return call1(from_dict, data);
}

// b64url_encode(data) of to_compact:
// base64.urlsafe_b64encode(data).decode("ascii").rstrip("=").
py::object b64url_encode(const Call& c, py::handle data) {
  py::object base64 = c.g(CV_KEY("base64"));
  if (cv::is_std_base64(base64) && PyBytes_CheckExact(data.ptr())) {
    return cv::b64_encode_raw(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data.ptr())),
                              static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())), /*urlsafe=*/true,
                              /*pad=*/false);
  }
  py::object encoded = cv::call_method(base64, CV_KEY("urlsafe_b64encode"), data);
  py::object text = cv::call_method(encoded, CV_KEY("decode"), py::str("ascii"));
  return cv::call_method(text, CV_KEY("rstrip"), py::str("="));
}

// b64url_encode(json.dumps(self.get_header()).encode("utf-8")), or of the
// payload with json.dumps(self.get_payload(), default=str).
py::object compact_part(const Call& c, py::handle self, bool payload) {
  py::object json = c.g(CV_KEY("json"));
  py::object dumps = attr(json, CV_KEY("dumps"));
  py::object obj = cv::call_method(self, payload ? CV_KEY("get_payload") : CV_KEY("get_header"));
  py::object str_fn = payload ? c.g(CV_KEY("str")) : py::object();
  py::object text;
  if (std_dumps(json, dumps) && (!payload || builtin_str(str_fn))) {
    cv::JsonOptions opts;
    opts.sort_keys = false;
    opts.default_str = payload;
    opts.item_sep = ", ";
    opts.key_sep = ": ";
    std::string out;
    out.reserve(512);
    cv::json_write(out, obj, opts);
    text = cv::ascii_text(out);
  } else if (payload) {
    text = cv::call(dumps, {obj}, {CV_KEY("default")}, {str_fn});
  } else {
    text = call1(dumps, obj);
  }
  py::object data = PyUnicode_CheckExact(text.ptr())
                        ? cv::steal(PyUnicode_AsUTF8String(text.ptr()))
                        : cv::call_method(text, CV_KEY("encode"), py::str("utf-8"));
  return b64url_encode(c, data);
}

// to_compact from the view; a null object when the road through the
// methods must run.
py::object direct_compact(const Call& c, PyObject* self) {
  View v;
  if (!read_view(c, self, v)) return py::object();
  // The signature parts, as the join takes them: texts, and only ASCII here.
  auto sig = [](PyObject* s, bool& present) {
    // An undecided truth counts as present, and the type test on the next line then rejects
    // anything but an exact string.
    present = cv::plain_truth(s) != 0;
    // ASCII text takes one byte a character, which lets the signature be copied straight into the
    // one-byte result string made further down.
    return !present || (PyUnicode_CheckExact(s) && PyUnicode_IS_ASCII(s));
  };
  bool classic, pqc;
  if (!sig(v.f[kSigClassic], classic) || !sig(v.f[kSigPqc], pqc)) return py::object();
  std::string header, payload;
  header.reserve(256);
  payload.reserve(4096);
  try {
    write_compact_header(header, v);
    write_compact_payload(payload, v);
  } catch (NotDirect&) {
    return py::object();
  }
  // header.payload[.classic.pqc | .classic], written in place.
  auto length = [](PyObject* s) { return static_cast<size_t>(PyUnicode_GET_LENGTH(s)); };
  // Unpadded base64 turns n bytes into 4n/3 characters, rounded up: 32 bytes give 43. Sizes are
  // worked out before writing so the result can be allocated once.
  const size_t h = cv::b64_size(header.size(), false), p = cv::b64_size(payload.size(), false);
  size_t total = h + 1 + p;
  if (pqc) {
    // Two dots are counted even without a classical signature. With h = 40, p = 300, a
    // 12-character sig_pqc and no sig_classic, the total is 40 + 1 + 300 + 2 + 12 = 355.
    total += 2 + (classic ? length(v.f[kSigClassic]) : 0) + length(v.f[kSigPqc]);
  } else if (classic) {
    total += 1 + length(v.f[kSigClassic]);
  }
  // The new string's characters are not set yet and the writes below have no bounds check, so the
  // total must equal exactly what they put in. Any change to the parts written has to change the
  // sum as well. 127 asks for the compact ASCII layout.
  PyObject* r = PyUnicode_New(static_cast<Py_ssize_t>(total), 127);
  if (!r) cv::throw_error();
  char* q = static_cast<char*>(PyUnicode_DATA(r));
  auto put_b64 = [&](const std::string& text, size_t size) {
    cv::b64_encode_to(q, reinterpret_cast<const unsigned char*>(text.data()), text.size(), true, false);
    // Moves on by the size computed beforehand, which must be that of the same text; the arguments
    // pair header with h and payload with p.
    q += size;
  };
  auto put_text = [&](PyObject* s) {
    std::memcpy(q, PyUnicode_DATA(s), length(s));
    q += length(s);
  };
  put_b64(header, h);
  *q++ = '.';
  put_b64(payload, p);
  if (pqc) {
    *q++ = '.';
    // With no classical text the two dots stand side by side, which keeps the other signature in
    // fourth place, where art_from_compact looks for it.
    if (classic) put_text(v.f[kSigClassic]);
    *q++ = '.';
    put_text(v.f[kSigPqc]);
  } else if (classic) {
    *q++ = '.';
    put_text(v.f[kSigClassic]);
  }
  return py::reinterpret_steal<py::object>(r);
}

py::object art_to_compact(Call& c) {
  py::handle self = c[0];
  PyObject* json = std_json_dumps(c);
  PyObject* base64 = c.find(CV_KEY("base64"));
  if (json && base64 && cv::is_std_base64(base64)) {
    if (py::object direct = direct_compact(c, self.ptr())) return direct;
  }
  py::list parts;
  parts.append(compact_part(c, self, /*payload=*/false));
  parts.append(compact_part(c, self, /*payload=*/true));
  py::object sig_classic = attr(self, CV_KEY("sig_classic"));
  py::object sig_pqc = attr(self, CV_KEY("sig_pqc"));
  if (cv::truthy(sig_pqc)) {
    parts.append(cv::truthy(sig_classic) ? sig_classic : py::str(""));
    parts.append(sig_pqc);
  } else if (cv::truthy(sig_classic)) {
    parts.append(sig_classic);
  }
  return cv::steal(PyUnicode_Join(py::str(".").ptr(), parts.ptr()));
}

py::object compact_data(py::handle header, py::handle payload, py::handle classic,
                        py::handle pqc) {
  py::dict signatures;
  // A null handle means the compact text had no such part; its key is then left out and from_dict
  // supplies the default.
  if (classic) put(signatures, CV_KEY("classic"), classic);
  if (pqc) put(signatures, CV_KEY("pqc"), pqc);
  py::dict data;
  put(data, CV_KEY("header"), header);
  put(data, CV_KEY("payload"), payload);
  put(data, CV_KEY("signatures"), signatures);
  return data;
}

// b64url_decode(data) of from_compact: padding = 4 - len(data) % 4; when
// padding != 4, data += "=" * padding; base64.urlsafe_b64decode(data).
py::object b64url_decode(const Call& c, py::handle data) {
  py::object length;
  if (own_builtins(c)) {
    Py_ssize_t n = PyObject_Length(data.ptr());
    if (n < 0) cv::throw_error();
    length = cv::steal(PyLong_FromSsize_t(n));
  } else {
    length = call1(c.g(CV_KEY("len")), data);
  }
  py::object four = py::int_(4);
  py::object rest = cv::steal(PyNumber_Remainder(length.ptr(), four.ptr()));
  py::object padding = cv::steal(PyNumber_Subtract(four.ptr(), rest.ptr()));
  py::object padded = py::reinterpret_borrow<py::object>(data);
  if (cv::rich_true(padding, four, Py_NE)) {
    py::object eq = cv::steal(PyNumber_Multiply(py::str("=").ptr(), padding.ptr()));
    padded = cv::steal(PyNumber_InPlaceAdd(padded.ptr(), eq.ptr()));
  }
  py::object base64 = c.g(CV_KEY("base64"));
  if (cv::is_std_base64(base64)) {
    if (py::object out = cv::b64_decode_canonical(padded, /*urlsafe=*/true)) return out;
  }
  return cv::call_method(base64, CV_KEY("urlsafe_b64decode"), padded);
}

// json.loads(b64url_decode(part)): `json` and its `loads` are read before
// the part is decoded.
py::object read_compact_part(const Call& c, py::handle part) {
  py::object json = c.g(CV_KEY("json"));
  py::object loads = attr(json, CV_KEY("loads"));
  py::object data = b64url_decode(c, part);
  if (cv::is_std_json_loads(json) &&
      PyDict_GetItemWithError(PyModule_GetDict(json.ptr()), CV_KEY("loads")) == loads.ptr()) {
    return cv::json_loads(json, data);
  }
  return call1(loads, data);
}

// The part [p, p + n) of an ASCII compact text with the padding that
// b64url_decode appends.
py::object padded_part(const char* p, size_t n) {
  const size_t padding = (4 - n % 4) % 4;
  PyObject* r = PyUnicode_New(static_cast<Py_ssize_t>(n + padding), 127);
  if (!r) cv::throw_error();
  char* q = static_cast<char*>(PyUnicode_DATA(r));
  std::memcpy(q, p, n);
  std::memset(q + n, '=', padding);
  return py::reinterpret_steal<py::object>(r);
}

py::object art_from_compact(Call& c) {
  py::handle compact = c[1];
  if (PyUnicode_CheckExact(compact.ptr()) && PyUnicode_IS_ASCII(compact.ptr()) && own_builtins(c)) {
    // compact.split("."), reading only the parts that are used, and len()
    // of the parts.
    const char* p = static_cast<const char*>(PyUnicode_DATA(compact.ptr()));
    const char* end = p + PyUnicode_GET_LENGTH(compact.ptr());
    const char* cut[5];
    size_t dots = 0;
    for (const char* q = p; dots < 4 && (q = static_cast<const char*>(std::memchr(q, '.', end - q)));
         ++q) {
      cut[dots++] = q;
    }
    if (dots < 1) throw py::value_error("Invalid compact format");
    PyObject* json = c.find(CV_KEY("json"));
    PyObject* base64 = c.find(CV_KEY("base64"));
    // While json.loads and base64.urlsafe_b64decode are the standard ones,
    // no code of anyone else's runs until from_dict is called.
    if (json && base64 && cv::is_std_json_loads(json) && cv::is_std_base64(base64)) {
      auto read = [&](const char* from, const char* to) {
        py::object padded = padded_part(from, static_cast<size_t>(to - from));
        py::object data = cv::b64_decode_canonical(padded, /*urlsafe=*/true);
        if (!data) data = cv::call_method(base64, CV_KEY("urlsafe_b64decode"), padded);
        return cv::json_loads(json, data);
      };
      const char* header_end = cut[0];
      const char* payload_end = dots > 1 ? cut[1] : end;
      py::object header = read(p, header_end);
      py::object payload = read(header_end + 1, payload_end);
      auto part = [&](size_t i) {  // part i (0-based) of the split, i >= 2
        const char* from = cut[i - 1] + 1;
        const char* to = i < dots ? cut[i] : end;
        return cv::steal(PyUnicode_DecodeASCII(from, to - from, nullptr));
      };
      py::object classic = dots >= 2 ? part(2) : py::object();
      py::object pqc = dots >= 3 ? part(3) : py::object();
      return cv::call_method(c[0], CV_KEY("from_dict"), compact_data(header, payload, classic, pqc));
    }
  }
  py::object parts = cv::call_method(compact, CV_KEY("split"), py::str("."));
  // len(parts) with the module's len.
  auto count = [&]() -> py::object {
    if (own_builtins(c)) {
      Py_ssize_t n = PyObject_Length(parts.ptr());
      if (n < 0) cv::throw_error();
      return cv::steal(PyLong_FromSsize_t(n));
    }
    return call1(c.g(CV_KEY("len")), parts);
  };
  auto count_above = [&](long n) { return cv::rich_true(count(), py::int_(n), Py_GT); };
  if (cv::rich_true(count(), py::int_(2), Py_LT)) throw py::value_error("Invalid compact format");
  auto item = [&](long i) {
    py::object index = py::int_(i);
    return cv::steal(PyObject_GetItem(parts.ptr(), index.ptr()));
  };
  py::object header = read_compact_part(c, item(0));
  py::object payload = read_compact_part(c, item(1));
  py::object classic = count_above(2) ? item(2) : py::object();
  py::object pqc = count_above(3) ? item(3) : py::object();
  return cv::call_method(c[0], CV_KEY("from_dict"), compact_data(header, payload, classic, pqc));
}

// Default factories.
py::object new_jti(Call& c) { return new_uuid_text(c); }
py::object new_expiry(Call& c) {
  py::object now = cv::now_utc(c);
  py::object year = cv::timedelta(c, CV_KEY("days"), 365);
  return cv::steal(PyNumber_Add(now.ptr(), year.ptr()));
}

// ---------------------------------------------------------------------------
// Definitions
// ---------------------------------------------------------------------------

// Adds the record's reader as a class method; its data holds the record (once
// made) and, for readers of an enumeration-typed field, that enumeration.
// `spec`, when given, receives that data, kept for the life of the process.
py::object add_reader(cv::ClassBuilder& b, FnSpec reader, PyObject** spec = nullptr,
                      py::object enum_cls = py::object()) {
  // The holder is created empty because the reader has to be in the class before the class is
  // complete. finish_record binds it to the finished class, so the returned object must be passed
  // there.
  py::object made = cv::record_holder();
  // The layout is a contract with the readers: ent_read and bind_read take slots 0 and 1 without
  // checking for a tuple, while meta_read and art_from_dict expect the bare holder.
  reader.data = enum_cls ? py::object(py::make_tuple(enum_cls, made)) : made;
  if (spec) *spec = Py_NewRef(reader.data.ptr());
  b.classmethod(std::move(reader));
  return made;
}


// cls.__dict__[name]: a function this module put in the class.
py::handle class_function(py::handle cls, const char* name) {
  // Looks in the class's own dictionary, which skips inherited names and returns the stored object
  // itself, so a class method comes back unbound. The reference is borrowed from the class.
  PyObject* f = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, name);
  if (!f) throw std::logic_error("record class without its own method");
  return f;
}

// The function under the class method `name` of cls, kept for the life of the
// process.
PyObject* own_reader(py::handle cls, const char* name) {
  // A class method makes a new bound object at each lookup, so the function under it is what can
  // be compared later. release() keeps the reference instead of dropping it.
  return attr(class_function(cls, name), CV_KEY("__func__")).release().ptr();
}

py::object finish_record(cv::Module& m, cv::ClassBuilder& b, py::handle made) {
  // Order counts: the dataclass step yields the final class, the holder is then tied to it, and
  // publishing it under its name lets later records refer to it with m.get.
  py::object cls = b.dataclass();
  cv::bind_record(made, cls);
  m.set(b.name().c_str(), cls);
  return cls;
}

}  // namespace

CORVANE_MODULE(artifact_schema) {
  m.doc(kModuleDoc);
  m.import("json");
  m.import("hashlib");
  m.import("base64");
  m.import("uuid");
  m.from_import("dataclasses", {"dataclass", "field"});
  m.from_import("datetime", {"datetime", "timezone", "timedelta"});
  m.from_import("typing", {"Optional", "List", "Dict", "Any", "Union"});
  m.from_import("enum", {"Enum"});
  note_builtins();

  const py::object str_t = builtin("str"), int_t = builtin("int"), bool_t = builtin("bool"),
                   float_t = builtin("float"), bytes_t = builtin("bytes"),
                   dict_t = builtin("dict"), list_t = builtin("list");
  const py::object Optional = m.get("Optional"), List = m.get("List"), Dict = m.get("Dict"),
                   Any = m.get("Any"), Union = m.get("Union"), datetime = m.get("datetime");
  const py::object dict_str_any = subscript(Dict, py::make_tuple(str_t, Any));
  const py::object optional_datetime = subscript(Optional, datetime);
  const py::object none = py::none();

  // Enumerations.
  py::object BindingType = cv::make_enum(
      m, m.get("Enum"), "BindingType",
      {{"HARDWARE", py::str("hardware")}, {"DOMAIN", py::str("domain")},
       {"USER", py::str("user")}, {"ORG", py::str("org")},
       {"FLOATING", py::str("floating")}, {"NODE_LOCKED", py::str("node_locked")}},
      "Types of license binding.", str_t);
  m.set("BindingType", BindingType);
  py::object EntitlementType = cv::make_enum(
      m, m.get("Enum"), "EntitlementType",
      {{"FEATURE", py::str("feature")}, {"MODULE", py::str("module")},
       {"QUANTITY", py::str("quantity")}, {"TIER", py::str("tier")},
       {"API_QUOTA", py::str("api_quota")}, {"STORAGE", py::str("storage")},
       {"CUSTOM", py::str("custom")}},
      "Types of entitlements.", str_t);
  m.set("EntitlementType", EntitlementType);
  own_objects().binding_type = Py_NewRef(BindingType.ptr());  // kept for the life of the process
  own_objects().entitlement_type = Py_NewRef(EntitlementType.ptr());

  // LicenseEntitlement.
  {
    cv::ClassBuilder b(m, "LicenseEntitlement",
                       "A single entitlement (grant) inside a license artifact.\n"
                       "\n"
                       "Attributes:\n"
                       "    id: Unique entitlement identifier (\"feature:<name>\", \"module:<name>\", ...)\n"
                       "    type: Kind of grant\n"
                       "    name: Human-readable name\n"
                       "    value: The grant's value (enabled flag, quantity limit, ...)\n"
                       "    expires_at: Expiry of this entitlement alone, if any\n"
                       "    metadata: Additional entitlement data");
    b.field("id", str_t);
    b.field("type", EntitlementType, attr(EntitlementType, CV_KEY("FEATURE")));
    b.field("name", str_t, py::str(""));
    b.field("value", subscript(Union, py::make_tuple(bool_t, int_t, float_t, str_t, Dict)),
            py::bool_(true));
    b.field("expires_at", optional_datetime, none);
    b.field_factory("metadata", dict_str_any, dict_t);
    const py::str own("LicenseEntitlement");
    b.classmethod(fn("feature", ent_feature,
                     {"cls", {"name", str_t}, {"enabled", bool_t, py::bool_(true)}}, own,
                     "Create a feature entitlement."));
    b.classmethod(fn("module", ent_module, {"cls", {"name", str_t}}, own,
                     "Create a module entitlement."));
    b.classmethod(fn("quantity", ent_quantity, {"cls", {"name", str_t}, {"limit", int_t}}, own,
                     "Create a quantity entitlement."));
    b.method(fn("to_dict", ent_to_dict, {"self"}, dict_str_any));
    py::object made =
        add_reader(b, fn("from_dict", ent_from_dict, {"cls", {"data", dict_str_any}}, own),
                   &own_objects().ent_spec, EntitlementType);
    py::object cls = finish_record(m, b, made);
    own_objects().ent_reader = own_reader(cls, "from_dict");
    own_objects().entitlement.bind(cls, {CV_KEY("id"), CV_KEY("type"), CV_KEY("name"), CV_KEY("value"),
                                 CV_KEY("expires_at"), CV_KEY("metadata")},
                           {{CV_KEY("to_dict"), class_function(cls, "to_dict")}});
  }

  // LicenseBinding.
  {
    cv::ClassBuilder b(m, "LicenseBinding",
                       "Binding of a license to a device or other entity.\n"
                       "\n"
                       "The binding value is deterministic: it is computed from stable\n"
                       "properties of the bound entity, so it can be computed again if lost.\n"
                       "\n"
                       "Attributes:\n"
                       "    type: Kind of binding\n"
                       "    value: Expected binding value (hash of the entity's fingerprint)\n"
                       "    algorithm: Hash algorithm that produced value\n"
                       "    salt: Optional salt of that hash\n"
                       "    properties: Source properties the fingerprint was taken from");
    b.field("type", BindingType, attr(BindingType, CV_KEY("HARDWARE")));
    b.field("value", str_t, py::str(""));
    b.field("algorithm", str_t, py::str("SHA-256"));
    b.field("salt", str_t, py::str(""));
    b.field_factory("properties", subscript(List, str_t), list_t);
    b.method(fn("to_dict", bind_to_dict, {"self"}, dict_str_any));
    py::object made = add_reader(b, fn("from_dict", bind_from_dict, {"cls", {"data", dict_str_any}},
                                       py::str("LicenseBinding")),
                                 &own_objects().bind_spec, BindingType);
    py::object cls = finish_record(m, b, made);
    own_objects().bind_reader = own_reader(cls, "from_dict");
    own_objects().binding.bind(cls, {CV_KEY("type"), CV_KEY("value"), CV_KEY("algorithm"), CV_KEY("salt"),
                             CV_KEY("properties")},
                       {{CV_KEY("to_dict"), class_function(cls, "to_dict")}});
  }

  // LicenseMetadata.
  py::object LicenseMetadata;
  {
    cv::ClassBuilder b(m, "LicenseMetadata",
                       "Descriptive license metadata, with no cryptographic role.\n"
                       "\n"
                       "Attributes:\n"
                       "    product_name: Product name\n"
                       "    product_version: Product version\n"
                       "    customer_name: Customer name\n"
                       "    customer_email: Customer e-mail address\n"
                       "    customer_id: Customer identifier\n"
                       "    order_id: Order identifier\n"
                       "    notes: Free notes\n"
                       "    tags: Tags\n"
                       "    custom: Free-form custom data\n"
                       "    qrng_seed: Seed text carried with the license, not interpreted");
    for (size_t i = 0; i < 10; ++i) {
      if (i == 7) {
        b.field_factory("tags", subscript(List, str_t), list_t);
      } else if (i == 8) {
        b.field_factory("custom", dict_str_any, dict_t);
      } else {
        b.field(kMetadataFields[i], str_t, py::str(""));
      }
    }
    b.method(fn("to_dict", meta_to_dict, {"self"}, dict_str_any));
    py::object made = add_reader(b, fn("from_dict", meta_from_dict, {"cls", {"data", dict_str_any}},
                                       py::str("LicenseMetadata")),
                                 &own_objects().meta_spec);
    LicenseMetadata = finish_record(m, b, made);
    own_objects().meta_reader = own_reader(LicenseMetadata, "from_dict");
    PyObject* names[10];
    for (size_t i = 0; i < 10; ++i) names[i] = metadata_key(i);
    own_objects().metadata.bind(LicenseMetadata, 10, names,
                        {{CV_KEY("to_dict"), class_function(LicenseMetadata, "to_dict")}});
  }

  // LicenseArtifact.
  {
    cv::ClassBuilder b(m, "LicenseArtifact",
                       "License artifact, version 1.\n"
                       "\n"
                       "Header: version, kid, alg, alg_pqc.\n"
                       "Payload (claims): jti, sub, iss, iat, nbf, exp, grace_until,\n"
                       "revocation_epoch, entitlements, binding, metadata.\n"
                       "Signatures: sig_classic (RSA-PSS), sig_pqc (ML-DSA), detached.\n"
                       "\n"
                       "Attributes:\n"
                       "    jti: Unique license identifier (JWT ID)\n"
                       "    version: Artifact format version\n"
                       "    sub: Subject: the customer or device the license is for\n"
                       "    iss: Issuer: the licensing authority\n"
                       "    iat: Issued-at time\n"
                       "    nbf: Not-before time\n"
                       "    exp: Expiry time\n"
                       "    grace_until: End of the grace period after expiry\n"
                       "    kid: Identifier of the signing key\n"
                       "    alg: Classical signature algorithm\n"
                       "    alg_pqc: Lattice-based signature algorithm\n"
                       "    binding: Binding to a device or other entity\n"
                       "    entitlements: The grants\n"
                       "    metadata: Descriptive metadata\n"
                       "    revocation_epoch: Minimum revocation epoch required\n"
                       "    sig_classic: Classical signature text\n"
                       "    sig_pqc: Lattice-based signature text");
    FnSpec now_spec = fn("_now_utc", cv::now_factory, {}, py::object());
    b.field_factory("jti", str_t, b.local_function(fn("_new_jti", new_jti, {}, py::object())));
    b.field("version", str_t, py::str("1.0"));
    b.field("sub", str_t, py::str(""));
    b.field("iss", str_t, py::str(cv::kDefaultServiceHost));
    b.field_factory("iat", datetime, b.local_function(now_spec));
    b.field_factory("nbf", datetime, b.local_function(now_spec));
    b.field_factory("exp", datetime,
                    b.local_function(fn("_default_expiry", new_expiry, {}, py::object())));
    b.field("grace_until", optional_datetime, none);
    b.field("kid", str_t, py::str(""));
    b.field("alg", str_t, py::str("RSA-PSS-SHA256"));
    b.field("alg_pqc", str_t, py::str("ML-DSA-65"));
    b.field("binding", subscript(Optional, m.get("LicenseBinding")), none);
    b.field_factory("entitlements", subscript(List, m.get("LicenseEntitlement")), list_t);
    b.field_factory("metadata", LicenseMetadata, LicenseMetadata);
    b.field("revocation_epoch", int_t, py::int_(0));
    b.field("sig_classic", str_t, py::str(""));
    b.field("sig_pqc", str_t, py::str(""));

    const py::str own("LicenseArtifact");
    b.method(fn("__post_init__", art_post_init, {"self"}, py::object()));
    b.method(fn("get_entitlement", art_get_entitlement, {"self", {"entitlement_id", str_t}},
                subscript(Optional, m.get("LicenseEntitlement")), "Get entitlement by ID."));
    b.method(fn("get_header", art_get_header, {"self"}, dict_str_any, "Get JWT-like header."));
    b.method(fn("get_payload", art_get_payload, {"self"}, dict_str_any,
                "Get JWT-like payload (claims)."));
    b.method(fn("get_canonical_bytes", art_get_canonical_bytes, {"self"}, bytes_t,
                "Get canonical byte representation for signing.\n"
                "\n"
                "Excludes signatures. Uses deterministic JSON."));
    b.method(fn("compute_hash", art_compute_hash, {"self"}, str_t,
                "Compute SHA-256 hash of canonical representation."));
    b.method(fn("to_dict", art_to_dict, {"self"}, dict_str_any,
                "Full serialization including signatures."));
    py::object made = add_reader(b, fn("from_dict", art_from_dict, {"cls", {"data", dict_str_any}},
                                       own, "Deserialize from dictionary."));
    b.method(fn("to_json", art_to_json, {"self", {"indent", int_t, py::int_(2)}}, str_t,
                "Serialize to JSON string."));
    b.classmethod(fn("from_json", art_from_json, {"cls", {"json_str", str_t}}, own,
                     "Deserialize from JSON string."));
    b.method(fn("to_compact", art_to_compact, {"self"}, str_t,
                "Serialize to compact JWT-like format."));
    b.classmethod(fn("from_compact", art_from_compact, {"cls", {"compact", str_t}}, own,
                     "Deserialize from compact format."));
    py::object cls = finish_record(m, b, made);
    PyObject* names[kArtFields];
    for (size_t i = 0; i < kArtFields; ++i) names[i] = cv::intern(kArtFieldNames[i]);
    own_objects().artifact.bind(cls, kArtFields, names,
                        {{CV_KEY("get_header"), class_function(cls, "get_header")},
                         {CV_KEY("get_payload"), class_function(cls, "get_payload")},
                         {CV_KEY("get_canonical_bytes"), class_function(cls, "get_canonical_bytes")}});
  }
}
