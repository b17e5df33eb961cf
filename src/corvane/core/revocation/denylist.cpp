// Epoch-based licence revocation: reasons, entries, the revocation set, deltas
// between epochs and the issuing side's revocation manager.
#include "corvane/_native/runtime.hpp"

#include <datetime.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
using cv::Call;
using cv::FnSpec;
using cv::Param;
using cv::new_dict;
using cv::new_list;
using cv::put;
using cv::attr;
using cv::set_attr;
using cv::call1;
using cv::rich_true;
using cv::contains;
using cv::list_append;
using cv::append_to;
using cv::builtin;
using cv::subscript;
using cv::fn;
using cv::for_each;
using cv::map_list;

const char kModuleDoc[] =
    "Epoch-based license revocation with delta updates.\n"
    "\n"
    "A revocation set (Denylist) carries an epoch, a version number that only\n"
    "grows. The issuing side records every revocation and withdrawal in a\n"
    "RevocationManager, which raises the epoch by one per change and hands out\n"
    "either the full set or, for a holder that reports an older epoch, a\n"
    "RevocationDelta with just the changes since then. Holders apply the delta\n"
    "to their set instead of fetching the whole set again.";

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

inline py::object isoformat(py::handle dt) { return cv::isoformat(dt); }

// A day, the validity of a new revocation set: timedelta(hours=24).
py::object one_day() { return cv::steal(PyDelta_FromDSU(1, 0, 0)); }

// ---------------------------------------------------------------------------
// Revocation reasons
//
// Functions that read or make reasons carry (RevocationReason, its value
// map, ...) as their data. While the module's `RevocationReason` is still
// that class and the enumeration is as it was made (cv::enum_intact: its
// class, its value and member maps, the enum module's classes), a member's
// value is its `_value_` and the member of a value text is the one its value
// map holds; otherwise the enumeration's own machinery answers.
// ---------------------------------------------------------------------------

py::handle own_reason_class(const Call& c) { return PyTuple_GET_ITEM(c.data().ptr(), 0); }
py::handle own_reason_map(const Call& c) { return PyTuple_GET_ITEM(c.data().ptr(), 1); }

// cv::enum_intact(RevocationReason), with a memo of this module's own.
bool reasons_intact(py::handle own) {
  static cv::ClassSlot slot;
  return slot.intact(own, cv::kStdEnum);
}

// RevocationReason(value)
py::object to_reason(Call& c, py::handle value) {
  py::object cls = c.g(CV_KEY("RevocationReason"));
  py::handle own = own_reason_class(c);
  if (cls.ptr() == own.ptr() && reasons_intact(own)) {
    // As Enum.__new__ answers: a member is itself; a value text is found in
    // the value map, which the class holds as it was made.
    if (Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(own.ptr())) {
      return py::reinterpret_borrow<py::object>(value);
    }
    if (PyUnicode_CheckExact(value.ptr())) {
      PyObject* member = PyDict_GetItemWithError(own_reason_map(c).ptr(), value.ptr());
      if (member) return py::reinterpret_borrow<py::object>(member);
      if (PyErr_Occurred()) cv::throw_error();
    }
  }
  return call1(cls, value);
}

// reason.value
py::object reason_value(Call& c, py::handle reason) {
  py::handle own = own_reason_class(c);
  if (Py_TYPE(reason.ptr()) == reinterpret_cast<PyTypeObject*>(own.ptr()) && reasons_intact(own)) {
    return attr(reason, CV_KEY("_value_"));
  }
  return attr(reason, CV_KEY("value"));
}

// ---------------------------------------------------------------------------
// RevocationEntry
// ---------------------------------------------------------------------------

py::object entry_is_permanent(Call& c) {
  return py::bool_(attr(c[0], CV_KEY("effective_until")).is_none());
}

py::object entry_is_active(Call& c) {
  py::object until = attr(c[0], CV_KEY("effective_until"));
  if (until.is_none()) return py::bool_(true);
  py::object now = cv::now_utc(c);
  // An end time without an offset cannot be ordered against now (UTC): the
  // comparison's TypeError refuses it.
  return cv::steal(PyObject_RichCompare(now.ptr(), until.ptr(), Py_LT));
}

py::object entry_to_dict(Call& c) {
  py::handle self = c[0];
  py::dict d;
  put(d, CV_KEY("license_id"), attr(self, CV_KEY("license_id")));
  put(d, CV_KEY("revoked_at"), isoformat(attr(self, CV_KEY("revoked_at"))));
  put(d, CV_KEY("reason"), reason_value(c, attr(self, CV_KEY("reason"))));
  py::object until = attr(self, CV_KEY("effective_until"));
  put(d, CV_KEY("effective_until"), cv::truthy(until) ? isoformat(until) : py::none());
  put(d, CV_KEY("metadata"), attr(self, CV_KEY("metadata")));
  return d;
}

// A date-time key: parsed when its value is true, read again by subscript.
py::object read_time(Call& c, py::handle data, PyObject* key) {
  py::object v = cv::dict_get(data, key);
  if (cv::truthy(v)) return cv::from_iso(c, cv::get_item(data, key));
  return py::object();
}

// Readers of entries carry (RevocationReason, its value map, the entry
// record holder, [RevocationEntry.from_dict's function]) as their data.
py::handle entry_record(const Call& c) { return PyTuple_GET_ITEM(c.data().ptr(), 2); }
py::handle own_entry_reader(const Call& c) {
  PyObject* list = PyTuple_GET_ITEM(c.data().ptr(), 3);
  return PyList_GET_SIZE(list) ? PyList_GET_ITEM(list, 0) : nullptr;
}

// RevocationEntry.from_dict(data) called on `cls`.
py::object entry_read(Call& c, py::handle cls, py::handle data) {
  py::object license_id = cv::get_item(data, CV_KEY("license_id"));
  py::object revoked_at = read_time(c, data, CV_KEY("revoked_at"));
  if (!revoked_at) revoked_at = cv::now_utc(c);
  py::object reason = to_reason(c, cv::dict_get(data, CV_KEY("reason"), CV_KEY("unspecified")));
  py::object until = read_time(c, data, CV_KEY("effective_until"));
  if (!until) until = py::none();
  py::object metadata = cv::dict_get_or(data, CV_KEY("metadata"), new_dict);
  return cv::new_record(entry_record(c), cls,
                        {CV_KEY("license_id"), CV_KEY("revoked_at"), CV_KEY("reason"),
                         CV_KEY("effective_until"), CV_KEY("metadata")},
                        {license_id, revoked_at, reason, until, metadata});
}

py::object entry_from_dict(Call& c) { return entry_read(c, c[0], c[1]); }

// ---------------------------------------------------------------------------
// Denylist
// ---------------------------------------------------------------------------

// entry.is_active. While the entry's class resolves `is_active` to this
// module's property by plain attribute lookup, its test runs here directly,
// one clock reading per entry with an end time as the property would take.
bool entry_active(Call& c, py::handle e, py::handle own_property) {
  PyTypeObject* type = Py_TYPE(e.ptr());
  if (type->tp_getattro == PyObject_GenericGetAttr &&
      _PyType_Lookup(type, CV_KEY("is_active")) == own_property.ptr()) {
    py::object until = attr(e, CV_KEY("effective_until"));
    if (until.is_none()) return true;
    py::object now = cv::now_utc(c);
    return rich_true(now, until, Py_LT);
  }
  return cv::truthy(attr(e, CV_KEY("is_active")));
}

py::object dl_post_init(Call& c) {
  py::handle self = c[0];
  py::object entries = attr(self, CV_KEY("entries"));
  py::object ids = cv::steal(PySet_New(nullptr));
  for_each(entries, [&](py::handle e) {
    if (entry_active(c, e, c.data())) {
      if (PySet_Add(ids.ptr(), attr(e, CV_KEY("license_id")).ptr()) < 0) cv::throw_error();
    }
  });
  set_attr(self, CV_KEY("_revoked_ids"), ids);
  if (attr(self, CV_KEY("expires_at")).is_none()) {
    py::object issued = attr(self, CV_KEY("issued_at"));
    py::object day = one_day();
    set_attr(self, CV_KEY("expires_at"), cv::steal(PyNumber_Add(issued.ptr(), day.ptr())));
  }
  return py::none();
}

py::object dl_is_revoked(Call& c) {
  py::object ids = attr(c[0], CV_KEY("_revoked_ids"));
  return py::bool_(contains(ids, c[1]));
}

py::object dl_get_revocation(Call& c) {
  py::object entries = attr(c[0], CV_KEY("entries"));
  py::object it = cv::steal(PyObject_GetIter(entries.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object e = py::reinterpret_steal<py::object>(raw);
    if (rich_true(attr(e, CV_KEY("license_id")), c[1], Py_EQ)) return e;
  }
  if (PyErr_Occurred()) cv::throw_error();
  return py::none();
}

// ids.add(x) / ids.discard(x): a set directly where that is the same.
void index_add(py::handle ids, py::handle x) {
  if (PySet_CheckExact(ids.ptr())) {
    if (PySet_Add(ids.ptr(), x.ptr()) < 0) cv::throw_error();
  } else {
    cv::call_method(ids, CV_KEY("add"), x);
  }
}
void index_discard(py::handle ids, py::handle x) {
  if (PySet_CheckExact(ids.ptr()) && PyUnicode_CheckExact(x.ptr())) {
    if (PySet_Discard(ids.ptr(), x.ptr()) < 0) cv::throw_error();
  } else {
    cv::call_method(ids, CV_KEY("discard"), x);
  }
}

py::object dl_add_revocation(Call& c) {
  py::handle self = c[0], entry = c[1];
  py::object ids = attr(self, CV_KEY("_revoked_ids"));
  if (contains(ids, attr(entry, CV_KEY("license_id")))) return py::none();
  // The activity test comes before the entry is stored, so an entry it
  // refuses (an end time without an offset) leaves the set as it was.
  const bool active = cv::truthy(attr(entry, CV_KEY("is_active")));
  append_to(attr(self, CV_KEY("entries")), entry);
  if (active) index_add(ids, attr(entry, CV_KEY("license_id")));
  return py::none();
}

// Removes every entry that carries the identifier, so that no entry of a
// withdrawn licence is left behind to revoke it again on the next read.
py::object dl_remove_revocation(Call& c) {
  py::handle self = c[0], license_id = c[1];
  py::object entries = attr(self, CV_KEY("entries"));
  py::list kept;
  bool removed = false;
  for_each(entries, [&](py::handle e) {
    if (rich_true(attr(e, CV_KEY("license_id")), license_id, Py_EQ)) {
      removed = true;
    } else {
      list_append(kept, e);
    }
  });
  if (!removed) return py::bool_(false);
  // In place: the set holds the very list it was given.
  if (PySequence_SetSlice(entries.ptr(), 0, PY_SSIZE_T_MAX, kept.ptr()) < 0) cv::throw_error();
  index_discard(attr(self, CV_KEY("_revoked_ids")), license_id);
  return py::bool_(true);
}

py::object dl_is_expired(Call& c) {
  py::object expires = attr(c[0], CV_KEY("expires_at"));
  if (expires.is_none()) return py::bool_(false);
  py::object now = cv::now_utc(c);
  return cv::steal(PyObject_RichCompare(now.ptr(), expires.ptr(), Py_GT));
}

py::list entry_dicts(py::handle entries) {
  return map_list(entries, [](py::handle e) { return cv::call_method(e, CV_KEY("to_dict")); });
}

py::object expiry_text(py::handle self) {
  py::object expires = attr(self, CV_KEY("expires_at"));
  return cv::truthy(expires) ? isoformat(expires) : py::none();
}

// ---------------------------------------------------------------------------
// Canonical bytes
//
// By definition: sort the entries by licence identifier (the interpreter's
// stable sort), call `to_dict()` of each sorted entry, and write the
// canonical object with the module's json.dumps(sort_keys=True,
// separators=(",", ":")). The text is written here only while that is the
// standard json.dumps with everything it reaches as it was (checked after
// the last `to_dict`); otherwise the canonical object is built and that
// json.dumps called.
//
// A million-entry set makes that walk memory-bound: visiting the entries in
// sorted order touches them in random order. So when every entry is plain
// data (this module's own record and `to_dict`, UTC or zone-less
// date-times, this module's reasons while the enumeration is as made,
// metadata of plain JSON values) and json.dumps is the standard one, the
// entries are written in stored order, at the point where the first
// `to_dict` would run, into fragments that are then laid out in sorted
// order. Nothing that step touches can run interpreter code or fail, so the
// order cannot be observed. When any entry is not plain, every entry takes
// the defined road in sorted order: another entry's `to_dict` may change
// the entries after it.
// ---------------------------------------------------------------------------

// Plain JSON values: writing them runs no interpreter code and cannot fail.
bool plain_json(PyObject* o, int depth) {
  if (o == Py_None || o == Py_True || o == Py_False) return true;
  PyTypeObject* t = Py_TYPE(o);
  if (t == &PyUnicode_Type || t == &PyFloat_Type) return true;
  if (t == &PyLong_Type) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(o, &overflow);
    return !overflow;
  }
  if (depth >= 32) return false;  // deep or circular: the writer decides
  if (t == &PyList_Type || t == &PyTuple_Type) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    PyObject** items = PySequence_Fast_ITEMS(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!plain_json(items[i], depth + 1)) return false;
    }
    return true;
  }
  if (t == &PyDict_Type) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(o, &pos, &k, &v)) {
      if (!PyUnicode_CheckExact(k) || !plain_json(v, depth + 1)) return false;
    }
    return true;
  }
  return false;
}

// The canonical bytes' function carries (RevocationReason, RevocationEntry's
// to_dict function, the built-in sorted) as its data.
py::handle own_entry_to_dict(const Call& c) { return PyTuple_GET_ITEM(c.data().ptr(), 1); }
py::handle builtin_sorted(const Call& c) { return PyTuple_GET_ITEM(c.data().ptr(), 2); }

// The module's `json` is the standard json module, with everything its
// dumps reaches as it was: the canonical text may then be written here.
bool std_json(const Call& c) {
  PyObject* json = PyDict_GetItemWithError(c.globals().ptr(), CV_KEY("json"));
  if (!json) {
    if (PyErr_Occurred()) cv::throw_error();
    return false;
  }
  return cv::is_std_json_dumps(json);
}

// What makes an entry one that can be written ahead, fixed for one call.
struct Ahead {
  PyTypeObject* entry_type = nullptr;  // null: no entry is written ahead
  PyObject* own_to_dict = nullptr;
  PyTypeObject* reason_type = nullptr;
};

Ahead ahead_context(Call& c) {
  Ahead a;
  // Entries are written ahead only while the text is the standard writer's
  // and a reason's value is its `_value_`.
  py::handle reasons = own_reason_class(c);
  if (!std_json(c) || !reasons_intact(reasons)) return a;
  // The canonical bytes do not depend on the name: an unbound or rebound
  // name only means that nothing is written ahead.
  PyObject* cls = PyDict_GetItemWithError(c.globals().ptr(), CV_KEY("RevocationEntry"));
  if (!cls) {
    if (PyErr_Occurred()) cv::throw_error();
    return a;
  }
  if (!PyType_Check(cls)) return a;
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  py::handle own_to_dict = own_entry_to_dict(c);
  if (type->tp_getattro != PyObject_GenericGetAttr) return a;
  if (_PyType_Lookup(type, CV_KEY("to_dict")) != own_to_dict.ptr()) return a;
  // Reading the fields must find instance data only, not a descriptor.
  for (PyObject* name : {CV_KEY("license_id"), CV_KEY("revoked_at"), CV_KEY("reason"),
                         CV_KEY("effective_until"), CV_KEY("metadata")}) {
    PyObject* v = _PyType_Lookup(type, name);
    if (v && Py_TYPE(v)->tp_descr_get) return a;
  }
  a.entry_type = type;
  a.own_to_dict = own_to_dict.ptr();
  a.reason_type = reinterpret_cast<PyTypeObject*>(reasons.ptr());
  return a;
}

// Reading `name` from an instance of `type` runs no interpreter code: the
// generic lookup, and nothing under that name on the class that it would
// call.
bool reads_quietly(PyTypeObject* type, PyObject* name) {
  if (type->tp_getattro != PyObject_GenericGetAttr) return false;
  PyObject* v = _PyType_Lookup(type, name);
  return !v || !Py_TYPE(v)->tp_descr_get;
}

bool native_iso(py::handle dt) {
  if (!PyDateTime_CheckExact(dt.ptr())) return false;
  PyObject* tz = PyDateTime_DATE_GET_TZINFO(dt.ptr());
  return tz == Py_None || tz == PyDateTime_TimeZone_UTC;
}

// Appends the canonical text of `e`'s dictionary and returns true, or
// appends nothing and returns false when `e` must take the defined road.
// `key`: the identifier read for the sort, while no code can have run since
// (else null: it is read again).
bool write_ahead(std::string& out, py::handle e, py::handle key, const Ahead& a) {
  if (Py_TYPE(e.ptr()) != a.entry_type) return false;
  PyObject* method = nullptr;
  const int unbound = _PyObject_GetMethod(e.ptr(), CV_KEY("to_dict"), &method);
  py::object hold = py::reinterpret_steal<py::object>(method);
  if (!method) {
    // Absent (AttributeError): the defined road raises it; anything else
    // passes as it is.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) cv::throw_error();
    PyErr_Clear();
  }
  if (unbound != 1 || method != a.own_to_dict) return false;
  // Every field as to_dict reads it now: the identifier too, when code run
  // since the sort read it (the set's own date-times' isoformat) may have
  // replaced it.
  py::object license_id =
      key ? py::reinterpret_borrow<py::object>(key) : cv::lookup_attr(e, CV_KEY("license_id"));
  py::object revoked_at = cv::lookup_attr(e, CV_KEY("revoked_at"));
  py::object reason = cv::lookup_attr(e, CV_KEY("reason"));
  py::object until = cv::lookup_attr(e, CV_KEY("effective_until"));
  py::object metadata = cv::lookup_attr(e, CV_KEY("metadata"));
  if (!license_id || !revoked_at || !reason || !until || !metadata) return false;
  if (!PyUnicode_CheckExact(license_id.ptr())) return false;
  if (!native_iso(revoked_at) || (!until.is_none() && !native_iso(until))) return false;
  if (Py_TYPE(reason.ptr()) != a.reason_type) return false;
  py::object value = cv::lookup_attr(reason, CV_KEY("_value_"));
  if (!value || !PyUnicode_CheckExact(value.ptr())) return false;
  if (!plain_json(metadata.ptr(), 0)) return false;

  const cv::JsonOptions opts;
  out.append("{\"effective_until\":");
  if (until.is_none()) {
    out.append("null");
  } else {
    out.push_back('"');
    cv::isoformat_native(out, until);
    out.push_back('"');
  }
  out.append(",\"license_id\":");
  cv::json_write(out, license_id, opts);
  out.append(",\"metadata\":");
  cv::json_write(out, metadata, opts);
  out.append(",\"reason\":");
  cv::json_write(out, value, opts);
  out.append(",\"revoked_at\":\"");
  cv::isoformat_native(out, revoked_at);
  out.append("\"}");
  return true;
}

// A date-time that to_dict writes as ISO text: kept as it is when the text
// is made natively later (the value cannot change), else what its
// isoformat() returned, whatever that is.
struct IsoField {
  py::object value;
  bool deferred = false;
};

IsoField iso_field(py::handle dt) {
  if (native_iso(dt)) return {py::reinterpret_borrow<py::object>(dt), true};
  return {cv::call_method(dt, CV_KEY("isoformat")), false};
}

void write_iso(std::string& out, const IsoField& f) {
  if (!f.deferred) {
    cv::json_write(out, f.value, cv::JsonOptions());
    return;
  }
  out.push_back('"');
  cv::isoformat_native(out, f.value);
  out.push_back('"');
}

py::object iso_text(const IsoField& f) { return f.deferred ? isoformat(f.value) : f.value; }

// One entry on the defined road: the fields this module's `to_dict` reads,
// or the dictionary that another `to_dict` returned.
struct DefinedEntry {
  py::object dict;  // set: another to_dict's result
  py::object license_id, reason, metadata;
  IsoField revoked_at, until;  // until.value None: no end
};

DefinedEntry defined_entry(Call& c, py::handle e, py::handle own_to_dict) {
  DefinedEntry item;
  py::object method = attr(e, CV_KEY("to_dict"));
  if (PyMethod_Check(method.ptr()) && PyMethod_GET_FUNCTION(method.ptr()) == own_to_dict.ptr() &&
      PyMethod_GET_SELF(method.ptr()) == e.ptr()) {
    // This module's to_dict: read what it reads, in its order.
    item.license_id = attr(e, CV_KEY("license_id"));
    item.revoked_at = iso_field(attr(e, CV_KEY("revoked_at")));
    item.reason = reason_value(c, attr(e, CV_KEY("reason")));
    py::object until = attr(e, CV_KEY("effective_until"));
    item.until = cv::truthy(until) ? iso_field(until) : IsoField{py::none(), false};
    item.metadata = attr(e, CV_KEY("metadata"));
  } else {
    item.dict = cv::steal(PyObject_CallNoArgs(method.ptr()));
  }
  return item;
}

void write_defined(std::string& out, const DefinedEntry& item) {
  const cv::JsonOptions opts;
  if (item.dict) {
    cv::json_write(out, item.dict, opts);
    return;
  }
  out.append("{\"effective_until\":");
  write_iso(out, item.until);
  out.append(",\"license_id\":");
  cv::json_write(out, item.license_id, opts);
  out.append(",\"metadata\":");
  cv::json_write(out, item.metadata, opts);
  out.append(",\"reason\":");
  cv::json_write(out, item.reason, opts);
  out.append(",\"revoked_at\":");
  write_iso(out, item.revoked_at);
  out.push_back('}');
}

// The dictionary this module's to_dict would have returned, or the other's.
py::object defined_dict(const DefinedEntry& item) {
  if (item.dict) return item.dict;
  py::dict d;
  put(d, CV_KEY("license_id"), item.license_id);
  put(d, CV_KEY("revoked_at"), iso_text(item.revoked_at));
  put(d, CV_KEY("reason"), item.reason);
  put(d, CV_KEY("effective_until"), iso_text(item.until));
  put(d, CV_KEY("metadata"), item.metadata);
  return d;
}

// Big-endian packing of code points 8*part .. 8*part+7 of a one-byte-kind
// text, zero-padded: ordering packed values orders the texts wherever they
// differ; equal values leave the order to the full comparison.
uint64_t prefix8(PyObject* s, Py_ssize_t part) {
  const auto* p = static_cast<const unsigned char*>(PyUnicode_DATA(s));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  uint64_t v = 0;
  for (Py_ssize_t i = 8 * part; i < 8 * part + 8; ++i) v = (v << 8) | (i < n ? p[i] : 0);
  return v;
}

// A key function handing back keys read before, one per call, in order:
// the interpreter's sort asks for each element's key once, in order, before
// it compares.
PyObject* next_key(PyObject* keys, PyObject*) {
  PyObject* k = PyIter_Next(keys);
  if (!k && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "no key left");
  return k;
}
PyMethodDef g_next_key = {"_next_key", next_key, METH_O, nullptr};

// e.license_id, the sort key.
PyObject* license_id_key(PyObject*, PyObject* e) { return cv::get_attr(e, CV_KEY("license_id")); }
PyMethodDef g_license_id_key = {"_license_id_key", license_id_key, METH_O, nullptr};

struct SortItem {
  uint64_t p0, p1;
  PyObject* key;
  Py_ssize_t index;
};

// json.dumps(obj, sort_keys=True, separators=(",", ":")).encode("utf-8") of
// the canonical object, through the module's `json`.
py::object canonical_general(Call& c, py::handle epoch, py::handle issued, py::handle expires,
                             py::handle dicts) {
  py::dict obj;
  put(obj, CV_KEY("version"), CV_KEY("1.0"));
  put(obj, CV_KEY("type"), CV_KEY("Denylist"));
  put(obj, CV_KEY("epoch"), epoch);
  put(obj, CV_KEY("issued_at"), issued);
  put(obj, CV_KEY("expires_at"), expires);
  put(obj, CV_KEY("entries"), dicts);
  py::object dumps = attr(c.g(CV_KEY("json")), CV_KEY("dumps"));
  py::object text = cv::call(dumps, {obj}, {CV_KEY("sort_keys"), CV_KEY("separators")},
                             {py::bool_(true), py::make_tuple(py::str(","), py::str(":"))});
  return cv::call_method(text, CV_KEY("encode"), py::str("utf-8"));
}

py::object dl_get_canonical_bytes(Call& c) {
  py::handle self = c[0];
  py::handle own_to_dict = own_entry_to_dict(c);

  // sorted(self.entries, key=lambda e: e.license_id): a new list, then each
  // entry's key, in stored order. `sorted` is the module's name for it,
  // which a rebinding (there or in the built-ins) replaces.
  py::object sorter = c.g(CV_KEY("sorted"));
  py::object entries = attr(self, CV_KEY("entries"));
  if (sorter.ptr() != builtin_sorted(c).ptr()) {
    py::object key = cv::steal(PyCFunction_New(&g_license_id_key, nullptr));
    py::object ordered = cv::call(sorter, {entries}, {CV_KEY("key")}, {key});
    py::object epoch = attr(self, CV_KEY("epoch"));
    py::object issued = isoformat(attr(self, CV_KEY("issued_at")));
    py::object expires = expiry_text(self);
    py::object dicts = map_list(ordered, [&](py::handle e) {
      return defined_dict(defined_entry(c, e, own_to_dict));
    });
    return canonical_general(c, epoch, issued, expires, dicts);
  }
  PyObject* raw_items = PySequence_List(entries.ptr());
  if (!raw_items) cv::throw_error();
  py::list items = py::reinterpret_steal<py::list>(raw_items);
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  std::vector<py::object> keys;
  keys.reserve(static_cast<size_t>(n));
  bool all_str = true, all_one_byte = true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    keys.push_back(attr(PyList_GET_ITEM(items.ptr(), i), CV_KEY("license_id")));
    PyObject* k = keys.back().ptr();
    all_str = all_str && PyUnicode_CheckExact(k);
    all_one_byte = all_one_byte && all_str && PyUnicode_KIND(k) == PyUnicode_1BYTE_KIND;
  }

  // order[i]: stored position of the i-th entry in sorted order.
  std::vector<Py_ssize_t> order(static_cast<size_t>(n));
  if (all_str) {
    // Plain text orders by code point; a stable sort keeps entries that
    // share an identifier in their stored order, as the interpreter's does.
    std::vector<SortItem> sort(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* k = keys[static_cast<size_t>(i)].ptr();
      sort[static_cast<size_t>(i)] = {all_one_byte ? prefix8(k, 0) : 0,
                                      all_one_byte ? prefix8(k, 1) : 0, k, i};
    }
    std::stable_sort(sort.begin(), sort.end(), [](const SortItem& x, const SortItem& y) {
      if (x.p0 != y.p0) return x.p0 < y.p0;
      if (x.p1 != y.p1) return x.p1 < y.p1;
      return cv::compare_str(x.key, y.key) < 0;
    });
    for (Py_ssize_t i = 0; i < n; ++i) order[static_cast<size_t>(i)] = sort[static_cast<size_t>(i)].index;
  } else {
    // Keys that are not plain text compare by their own rules: the
    // interpreter's sort, errors included, handed the keys already read.
    py::list key_list;
    for (const py::object& k : keys) list_append(key_list, k);
    py::object it = cv::steal(PyObject_GetIter(key_list.ptr()));
    py::object next = cv::steal(PyCFunction_New(&g_next_key, it.ptr()));
    cv::call(attr(items, CV_KEY("sort")), {}, {CV_KEY("key")}, {next});
    for (Py_ssize_t i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
  }
  auto entry_at = [&](Py_ssize_t pos) -> py::handle {
    return PyList_GET_ITEM(items.ptr(), pos);
  };

  // The rest of the canonical object, then each entry's to_dict in sorted
  // order.
  py::object epoch = attr(self, CV_KEY("epoch"));
  py::object issued_at = attr(self, CV_KEY("issued_at"));
  py::object issued = isoformat(issued_at);
  py::object expires_at = attr(self, CV_KEY("expires_at"));
  py::object expires = cv::truthy(expires_at) ? isoformat(expires_at) : py::none();
  // Whether that ran no interpreter code: the identifiers read for the sort
  // are then still the entries' own.
  PyTypeObject* set_type = Py_TYPE(self.ptr());
  const bool quiet = reads_quietly(set_type, CV_KEY("epoch")) &&
                     reads_quietly(set_type, CV_KEY("issued_at")) &&
                     reads_quietly(set_type, CV_KEY("expires_at")) && native_iso(issued_at) &&
                     (expires_at.is_none() || native_iso(expires_at));

  // When every entry is plain, writing them ahead, in stored order, is what
  // their to_dict calls and the writer would give at this point: nothing
  // runs between. A single other entry sends them all down the defined
  // road, whose to_dict calls may change the entries after them.
  std::vector<std::pair<Py_ssize_t, Py_ssize_t>> fragment(static_cast<size_t>(n), {-1, 0});
  std::string ahead_text;
  bool ahead = false;
  if (all_str) {
    const Ahead a = ahead_context(c);
    if (a.entry_type) {
      ahead = true;
      ahead_text.reserve(static_cast<size_t>(n) * 176);
      for (Py_ssize_t i = 0; i < n; ++i) {
        const size_t start = ahead_text.size();
        py::handle key = quiet ? py::handle(keys[static_cast<size_t>(i)]) : py::handle();
        if (!write_ahead(ahead_text, PyList_GET_ITEM(items.ptr(), i), key, a)) {
          std::string().swap(ahead_text);
          std::fill(fragment.begin(), fragment.end(), std::make_pair(Py_ssize_t{-1}, Py_ssize_t{0}));
          ahead = false;
          break;
        }
        fragment[static_cast<size_t>(i)] = {static_cast<Py_ssize_t>(start),
                                            static_cast<Py_ssize_t>(ahead_text.size() - start)};
      }
    }
  }
  std::vector<DefinedEntry> defined(static_cast<size_t>(ahead ? 0 : n));
  if (!ahead) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Py_ssize_t pos = order[static_cast<size_t>(i)];
      defined[static_cast<size_t>(i)] = defined_entry(c, entry_at(pos), own_to_dict);
    }
    // json.dumps as the module names it now, after every to_dict: another
    // one gets the canonical object itself.
    if (!std_json(c)) {
      py::list dicts;
      for (const DefinedEntry& item : defined) list_append(dicts, defined_dict(item));
      return canonical_general(c, epoch, issued, expires, dicts);
    }
  }

  // json.dumps(obj, sort_keys=True, separators=(",", ":")): the canonical
  // object's keys in sorted order. The entries are written first, in sorted
  // order, so that their errors come before the set's own.
  std::string defined_text;
  std::vector<std::pair<size_t, size_t>> defined_at(defined.size(), {0, 0});
  for (size_t i = 0; i < defined.size(); ++i) {
    const size_t start = defined_text.size();
    write_defined(defined_text, defined[i]);
    defined_at[i] = {start, defined_text.size() - start};
  }
  const cv::JsonOptions opts;
  std::string tail = "],\"epoch\":";
  cv::json_write(tail, epoch, opts);
  tail.append(",\"expires_at\":");
  cv::json_write(tail, expires, opts);
  tail.append(",\"issued_at\":");
  cv::json_write(tail, issued, opts);
  tail.append(",\"type\":\"Denylist\",\"version\":\"1.0\"}");

  // Laid out once, straight into the bytes object.
  static constexpr char kHead[] = "{\"entries\":[";
  const size_t head = sizeof kHead - 1;
  size_t total = head + ahead_text.size() + defined_text.size() + tail.size() +
                 (n > 0 ? static_cast<size_t>(n - 1) : 0);
  py::object result = cv::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
  char* w = PyBytes_AS_STRING(result.ptr());
  std::memcpy(w, kHead, head);
  w += head;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i) *w++ = ',';
    if (ahead) {
      const auto [offset, length] = fragment[static_cast<size_t>(order[static_cast<size_t>(i)])];
      std::memcpy(w, ahead_text.data() + offset, static_cast<size_t>(length));
      w += length;
    } else {
      const auto [start, len] = defined_at[static_cast<size_t>(i)];
      std::memcpy(w, defined_text.data() + start, len);
      w += len;
    }
  }
  std::memcpy(w, tail.data(), tail.size());
  return result;
}

// hashlib.sha256(self.get_canonical_bytes()).hexdigest(): the callee is read
// before its argument is made.
py::object dl_compute_hash(Call& c) {
  py::object sha256 = cv::attr(c.g(CV_KEY("hashlib")), CV_KEY("sha256"));
  py::object data = cv::call_method(c[0], CV_KEY("get_canonical_bytes"));
  return cv::call_method(cv::call1(sha256, data), CV_KEY("hexdigest"));
}

py::object dl_to_dict(Call& c) {
  py::handle self = c[0];
  py::dict d;
  put(d, CV_KEY("version"), CV_KEY("1.0"));
  put(d, CV_KEY("type"), CV_KEY("Denylist"));
  put(d, CV_KEY("epoch"), attr(self, CV_KEY("epoch")));
  put(d, CV_KEY("issued_at"), isoformat(attr(self, CV_KEY("issued_at"))));
  put(d, CV_KEY("expires_at"), expiry_text(self));
  put(d, CV_KEY("issuer_kid"), attr(self, CV_KEY("issuer_kid")));
  put(d, CV_KEY("signature"), attr(self, CV_KEY("signature")));
  put(d, CV_KEY("entries"), entry_dicts(attr(self, CV_KEY("entries"))));
  // len(self.entries), `len` as the module names it.
  py::object len = c.g(CV_KEY("len"));
  py::object entries = attr(self, CV_KEY("entries"));
  if (len.ptr() == c.data().ptr()) {
    Py_ssize_t count = PyObject_Length(entries.ptr());
    if (count < 0) cv::throw_error();
    put(d, CV_KEY("count"), cv::steal(PyLong_FromSsize_t(count)));
  } else {
    put(d, CV_KEY("count"), call1(len, entries));
  }
  put(d, CV_KEY("hash"), cv::call_method(self, CV_KEY("compute_hash")));
  return d;
}

// [RevocationEntry.from_dict(e) for e in items]: while that is this
// module's own reader, bound to a class, it runs here directly.
py::list read_entries(Call& c, py::handle items) {
  py::object reader = attr(c.g(CV_KEY("RevocationEntry")), CV_KEY("from_dict"));
  if (py::handle cls = cv::bound_self(reader, own_entry_reader(c))) {
    return map_list(items, [&](py::handle e) { return entry_read(c, cls, e); });
  }
  return map_list(items, [&](py::handle e) { return call1(reader, e); });
}

// A date-time key read with a truth test: parsed when true, else null handle.
py::object read_time_truthy(Call& c, py::handle data, PyObject* key) {
  py::object v = cv::dict_get(data, key);
  if (cv::truthy(v)) return cv::from_iso(c, v);
  return py::object();
}

py::object dl_from_dict(Call& c) {
  py::handle cls = c[0], data = c[1];
  py::list entries = read_entries(c, cv::dict_get_or(data, CV_KEY("entries"), new_list));
  py::object epoch = cv::get_item(data, CV_KEY("epoch"));
  py::object issued = read_time_truthy(c, data, CV_KEY("issued_at"));
  if (!issued) issued = cv::now_utc(c);
  py::object expires = read_time_truthy(c, data, CV_KEY("expires_at"));
  if (!expires) expires = py::none();
  py::object kid = cv::dict_get(data, CV_KEY("issuer_kid"), CV_KEY(""));
  py::object signature = cv::dict_get(data, CV_KEY("signature"), CV_KEY(""));
  return cv::call_kw(cls,
                     {CV_KEY("epoch"), CV_KEY("entries"), CV_KEY("issued_at"),
                      CV_KEY("expires_at"), CV_KEY("issuer_kid"), CV_KEY("signature")},
                     {epoch, entries, issued, expires, kid, signature});
}

// json.dumps(self.to_dict(), indent=2): json.dumps is read first; the
// native writer stands in for it while the module is the standard one,
// unchanged before and after to_dict ran.
py::object dl_to_json(Call& c) {
  py::object json = c.g(CV_KEY("json"));
  const bool std_json = cv::is_std_json_dumps(json);
  py::object dumps = cv::attr(json, CV_KEY("dumps"));
  py::object d = cv::call_method(c[0], CV_KEY("to_dict"));
  py::object indent = py::int_(2);
  if (std_json && cv::is_std_json_dumps(json)) return cv::json_dumps_indented(json, d, indent);
  return cv::call(dumps, {d}, {CV_KEY("indent")}, {indent});
}

// cls.from_dict(json.loads(json_str))
py::object dl_from_json(Call& c) {
  py::object from_dict = cv::attr(c[0], CV_KEY("from_dict"));
  py::object data = cv::call_method(c.g(CV_KEY("json")), CV_KEY("loads"), c[1]);
  return cv::call1(from_dict, data);
}

// ---------------------------------------------------------------------------
// RevocationDelta
// ---------------------------------------------------------------------------

py::object formatted(py::handle v) {
  py::object spec = py::str("");
  return cv::steal(PyObject_Format(v.ptr(), spec.ptr()));
}

// The identifiers of `removed` as a hashed set when every one is plain text
// (an exact list or tuple of exact str), else a null handle. For a
// plain-text identifier, membership in that set is exactly membership in
// the list.
py::object removed_index(py::handle removed) {
  if (!PyList_CheckExact(removed.ptr()) && !PyTuple_CheckExact(removed.ptr())) {
    return py::object();
  }
  py::object fast = cv::steal(PySequence_Fast(removed.ptr(), "removed"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyUnicode_CheckExact(items[i])) return py::object();
  }
  return cv::steal(PySet_New(fast.ptr()));
}

// [e for e in entries if e.license_id not in self.removed], `removed` read
// anew for every entry. While the walk can run no interpreter code (an
// exact list of entries whose identifier is read plainly and is plain text,
// a delta whose `removed` is read plainly and holds plain text), nothing can
// change `removed` meanwhile, so one hashed set of it answers for every
// entry; from the first entry that is not so on, each entry takes the
// defined test.
py::list kept_entries(py::handle self, py::handle entries) {
  static cv::PlainReads entry_reads({CV_KEY("license_id")});
  static cv::PlainReads delta_reads({CV_KEY("removed")});
  py::list kept;
  auto defined = [&](py::handle e, py::handle license_id) {
    if (!contains(attr(self, CV_KEY("removed")), license_id)) list_append(kept, e);
  };
  if (!PyList_CheckExact(entries.ptr())) {
    for_each(entries, [&](py::handle e) { defined(e, attr(e, CV_KEY("license_id"))); });
    return kept;
  }
  // A list is walked as its iterator walks it: by position, to its length
  // at each step.
  Py_ssize_t i = 0;
  if (delta_reads.plain(Py_TYPE(self.ptr()))) {
    py::object index;
    bool indexed = false;
    for (; i < PyList_GET_SIZE(entries.ptr()); ++i) {
      PyObject* e = PyList_GET_ITEM(entries.ptr(), i);
      if (!entry_reads.plain(Py_TYPE(e))) break;
      py::object license_id = attr(e, CV_KEY("license_id"));
      if (PyUnicode_CheckExact(license_id.ptr())) {
        if (!indexed) {
          index = removed_index(attr(self, CV_KEY("removed")));
          indexed = true;
        }
        if (index) {
          const int gone = PySet_Contains(index.ptr(), license_id.ptr());
          if (gone < 0) cv::throw_error();
          if (!gone) list_append(kept, e);
          continue;
        }
      }
      defined(cv::borrow(e), license_id);
      ++i;
      break;
    }
  }
  for (; i < PyList_GET_SIZE(entries.ptr()); ++i) {
    py::object e = cv::borrow(PyList_GET_ITEM(entries.ptr(), i));
    defined(e, attr(e, CV_KEY("license_id")));
  }
  return kept;
}

py::object delta_apply_to(Call& c) {
  py::handle self = c[0], revset = c[1];
  if (rich_true(attr(revset, CV_KEY("epoch")), attr(self, CV_KEY("from_epoch")), Py_NE)) {
    py::object from = formatted(attr(self, CV_KEY("from_epoch")));
    py::object at = formatted(attr(revset, CV_KEY("epoch")));
    py::object msg = cv::steal(PyUnicode_FromFormat(
        "Epoch mismatch: delta from %U, but revset at %U", from.ptr(), at.ptr()));
    PyErr_SetObject(PyExc_ValueError, msg.ptr());
    cv::throw_error();
  }
  py::list kept = kept_entries(self, attr(revset, CV_KEY("entries")));
  cv::call_method(kept, CV_KEY("extend"), attr(self, CV_KEY("added")));
  py::object Denylist = c.g(CV_KEY("Denylist"));
  return cv::call_kw(Denylist,
                     {CV_KEY("epoch"), CV_KEY("entries"), CV_KEY("issued_at"), CV_KEY("issuer_kid")},
                     {attr(self, CV_KEY("to_epoch")), kept, attr(self, CV_KEY("issued_at")),
                      attr(revset, CV_KEY("issuer_kid"))});
}

py::object delta_to_dict(Call& c) {
  py::handle self = c[0];
  py::dict d;
  put(d, CV_KEY("type"), CV_KEY("RevocationDelta"));
  put(d, CV_KEY("from_epoch"), attr(self, CV_KEY("from_epoch")));
  put(d, CV_KEY("to_epoch"), attr(self, CV_KEY("to_epoch")));
  put(d, CV_KEY("added"), entry_dicts(attr(self, CV_KEY("added"))));
  put(d, CV_KEY("removed"), attr(self, CV_KEY("removed")));
  put(d, CV_KEY("issued_at"), isoformat(attr(self, CV_KEY("issued_at"))));
  put(d, CV_KEY("signature"), attr(self, CV_KEY("signature")));
  return d;
}

py::object delta_from_dict(Call& c) {
  py::handle cls = c[0], data = c[1];
  py::object from = cv::get_item(data, CV_KEY("from_epoch"));
  py::object to = cv::get_item(data, CV_KEY("to_epoch"));
  py::list added = read_entries(c, cv::dict_get_or(data, CV_KEY("added"), new_list));
  py::object removed = cv::dict_get_or(data, CV_KEY("removed"), new_list);
  py::object issued = read_time_truthy(c, data, CV_KEY("issued_at"));
  if (!issued) issued = cv::now_utc(c);
  py::object signature = cv::dict_get(data, CV_KEY("signature"), CV_KEY(""));
  return cv::call_kw(cls,
                     {CV_KEY("from_epoch"), CV_KEY("to_epoch"), CV_KEY("added"), CV_KEY("removed"),
                      CV_KEY("issued_at"), CV_KEY("signature")},
                     {from, to, added, removed, issued, signature});
}

// ---------------------------------------------------------------------------
// RevocationManager
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// The history's side index
//
// A delta needs, for each licence touched since `from_epoch`, whether the
// holder held it at `from_epoch`: by definition, the replay of every earlier
// change. The manager knows that when it records a change, so each record
// it indexes keeps beside it (here, not in the record) whether its licence
// was held just before; the state at `from_epoch` is then that of the first
// change after it, and the first change after it is found by bisection.
//
// `_history` is a plain list anyone may change, so the index answers only
// while the list is the one it indexed, at least as long as it knew (records
// added by others are indexed on the next call), holding the very record
// objects it indexed at both ends of what it indexed and in the range it
// reads, and while no indexed record has changed (a dictionary watcher sees
// every change of one). The ends are checked again before a record is
// indexed as it is recorded, so a change that keeps the list's length is
// seen there too; one seen in the range read has the list indexed again on
// the next call. Records that are not plain data (an exact dict with text
// keys; an int epoch that does not go down; text action and licence
// identifier) leave the replay to it. What the index cannot see is a record
// replaced in place between the first record and the range read, the ends
// kept (a list tells nobody of it), short of reading it all.
// ---------------------------------------------------------------------------

struct HistoryIndex {
  PyObject* list = nullptr;        // owned: the list indexed
  std::vector<PyObject*> records;  // owned: its records, in order
  std::vector<int64_t> epochs;
  std::vector<uint8_t> held_before;
  PyObject* holding = nullptr;     // owned: the set held after the last record
  uint64_t generation = 0;         // of the records, when indexing began
  bool broken = false;             // the list as it was could not be indexed
  Py_ssize_t broken_at = 0;        // ... at that length
  PyObject* weak = nullptr;        // owned: weak reference to the manager

  void clear() {
    std::vector<PyObject*> old;
    old.swap(records);
    epochs.clear();
    held_before.clear();
    PyObject* l = list;
    PyObject* h = holding;
    list = holding = nullptr;
    broken = false;
    for (PyObject* r : old) Py_DECREF(r);
    Py_XDECREF(l);
    Py_XDECREF(h);
  }
  ~HistoryIndex() {
    clear();
    Py_XDECREF(weak);
  }
};

// Indexes of live managers, by address; made once and never destroyed, so
// nothing is released after the interpreter has gone.
std::unordered_map<PyObject*, HistoryIndex*>& history_indexes() {
  static auto* indexes = new std::unordered_map<PyObject*, HistoryIndex*>();
  return *indexes;
}
int g_record_watcher = -1;
uint64_t g_record_generation = 0;

int record_watcher(PyDict_WatchEvent event, PyObject*, PyObject*, PyObject*) {
  if (event != PyDict_EVENT_DEALLOCATED) ++g_record_generation;
  return 0;
}

// Called through the manager's weak reference when the manager goes.
PyObject* drop_history_index(PyObject* key, PyObject*) {
  auto& indexes = history_indexes();
  auto it = indexes.find(static_cast<PyObject*>(PyLong_AsVoidPtr(key)));
  if (it != indexes.end()) {
    HistoryIndex* ix = it->second;
    indexes.erase(it);
    delete ix;
  }
  Py_RETURN_NONE;
}
PyMethodDef g_drop_history_index = {"_drop_history_index", drop_history_index, METH_O, nullptr};

// The manager's index, made on first use; null where there is none (no
// watcher, a manager without weak references).
HistoryIndex* history_index(py::handle manager) {
  if (g_record_watcher < 0) return nullptr;
  auto& indexes = history_indexes();
  auto it = indexes.find(manager.ptr());
  if (it != indexes.end()) return it->second;
  py::object key = cv::steal(PyLong_FromVoidPtr(manager.ptr()));
  py::object drop = cv::steal(PyCFunction_New(&g_drop_history_index, key.ptr()));
  PyObject* weak = PyWeakref_NewRef(manager.ptr(), drop.ptr());
  if (!weak) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) cv::throw_error();
    PyErr_Clear();
    return nullptr;
  }
  auto* ix = new HistoryIndex();
  ix->weak = weak;
  indexes.emplace(manager.ptr(), ix);
  return ix;
}

// A dict lookup that runs no interpreter code (exact text keys only).
PyObject* record_field(PyObject* record, PyObject* key) {
  return PyDict_GetItemWithError(record, key);
}

// Appends one record to the index; false (and nothing changed) when it is
// not plain data.
bool index_record(HistoryIndex& ix, PyObject* record) {
  if (!PyDict_CheckExact(record)) return false;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(record, &pos, &k, &v)) {
    if (!PyUnicode_CheckExact(k)) return false;
  }
  PyObject* epoch = record_field(record, CV_KEY("epoch"));
  PyObject* action = record_field(record, CV_KEY("action"));
  PyObject* license_id = record_field(record, CV_KEY("license_id"));
  if (PyErr_Occurred()) cv::throw_error();
  if (!epoch || !action || !license_id || !PyLong_CheckExact(epoch) ||
      !PyUnicode_CheckExact(action) || !PyUnicode_CheckExact(license_id)) {
    return false;
  }
  int overflow = 0;
  const long long e = PyLong_AsLongLongAndOverflow(epoch, &overflow);
  if (overflow || (e == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  if (!ix.epochs.empty() && e < ix.epochs.back()) return false;
  const int held = PySet_Contains(ix.holding, license_id);
  if (held < 0) cv::throw_error();
  if (PyUnicode_Compare(action, CV_KEY("add")) == 0) {
    if (PySet_Add(ix.holding, license_id) < 0) cv::throw_error();
  } else if (PyUnicode_Compare(action, CV_KEY("remove")) == 0) {
    if (PySet_Discard(ix.holding, license_id) < 0) cv::throw_error();
  }
  if (PyDict_Watch(g_record_watcher, record) < 0) cv::throw_error();
  ix.records.push_back(Py_NewRef(record));
  ix.epochs.push_back(e);
  ix.held_before.push_back(static_cast<uint8_t>(held));
  return true;
}

// The list still holds the first and the last record indexed at their
// places (so a change that keeps its length is seen at least there).
bool ends_in_place(const HistoryIndex& ix, PyObject* history) {
  const Py_ssize_t known = static_cast<Py_ssize_t>(ix.records.size());
  if (known == 0) return true;
  return PyList_GET_SIZE(history) >= known && PyList_GET_ITEM(history, 0) == ix.records.front() &&
         PyList_GET_ITEM(history, known - 1) == ix.records.back();
}

// Brings the index up to `history` (an exact list); false when it cannot
// answer for it.
bool sync_index(HistoryIndex& ix, PyObject* history) {
  const Py_ssize_t n = PyList_GET_SIZE(history);
  const bool same = ix.list == history && ix.generation == g_record_generation &&
                    ends_in_place(ix, history);
  if (same && ix.broken && ix.broken_at == n) return false;
  if (!same || ix.broken || n < static_cast<Py_ssize_t>(ix.records.size())) {
    ix.clear();
    ix.holding = PySet_New(nullptr);
    if (!ix.holding) cv::throw_error();
    ix.list = Py_NewRef(history);
    ix.generation = g_record_generation;
  }
  for (Py_ssize_t i = static_cast<Py_ssize_t>(ix.records.size()); i < n; ++i) {
    if (!index_record(ix, PyList_GET_ITEM(history, i))) {
      ix.broken = true;
      ix.broken_at = n;
      return false;
    }
  }
  return true;
}

// After `_record_change` appended `record`: indexed at once while the index
// is in step with the list; otherwise the next delta brings it up.
void note_record(py::handle manager, py::handle history, py::handle record) {
  if (!PyList_CheckExact(history.ptr())) return;
  HistoryIndex* ix = history_index(manager);
  if (!ix) return;
  const Py_ssize_t n = PyList_GET_SIZE(history.ptr());
  if (ix->list == history.ptr() && !ix->broken && ix->generation == g_record_generation &&
      static_cast<Py_ssize_t>(ix->records.size()) == n - 1 &&
      PyList_GET_ITEM(history.ptr(), n - 1) == record.ptr() && ends_in_place(*ix, history.ptr())) {
    if (!index_record(*ix, record.ptr())) {
      ix->broken = true;
      ix->broken_at = n;
    }
  } else if (!ix->list) {
    sync_index(*ix, history.ptr());
  }
}

// From the index: the records with an epoch >= from_epoch, and the set of
// their licences that the holder held at from_epoch. False when the replay
// must answer.
bool indexed_changes(py::handle manager, py::handle history, py::handle from_epoch,
                     std::vector<py::object>& taken, py::handle held) {
  if (!PyList_CheckExact(history.ptr()) || !PyLong_CheckExact(from_epoch.ptr())) return false;
  HistoryIndex* ix = history_index(manager);
  if (!ix || !sync_index(*ix, history.ptr())) return false;
  const size_t n = ix->records.size();
  int overflow = 0;
  const long long from = PyLong_AsLongLongAndOverflow(from_epoch.ptr(), &overflow);
  if (from == -1 && PyErr_Occurred()) cv::throw_error();
  size_t start;
  if (overflow) {
    start = overflow > 0 ? n : 0;
  } else {
    start = static_cast<size_t>(std::lower_bound(ix->epochs.begin(), ix->epochs.end(), from) -
                                ix->epochs.begin());
  }
  for (size_t i = start; i < n; ++i) {
    if (PyList_GET_ITEM(history.ptr(), static_cast<Py_ssize_t>(i)) != ix->records[i]) {
      // Changed in place: indexed again from the list as it is next time.
      ix->clear();
      return false;
    }
  }
  py::object seen = cv::steal(PySet_New(nullptr));
  taken.reserve(n - start);
  for (size_t i = start; i < n; ++i) {
    PyObject* record = ix->records[i];
    PyObject* license_id = record_field(record, CV_KEY("license_id"));
    if (!license_id) cv::throw_error();  // present: the record is unchanged
    const int known = PySet_Contains(seen.ptr(), license_id);
    if (known < 0) cv::throw_error();
    if (!known) {
      if (PySet_Add(seen.ptr(), license_id) < 0) cv::throw_error();
      if (ix->held_before[i] && PySet_Add(held.ptr(), license_id) < 0) cv::throw_error();
    }
    taken.push_back(py::reinterpret_borrow<py::object>(record));
  }
  return true;
}

void bump_epoch(py::handle self) {
  py::object epoch = attr(self, CV_KEY("_current_epoch"));
  py::object one = py::int_(1);
  set_attr(self, CV_KEY("_current_epoch"), cv::steal(PyNumber_InPlaceAdd(epoch.ptr(), one.ptr())));
}

py::object mgr_init(Call& c) {
  py::handle self = c[0];
  set_attr(self, CV_KEY("_current_epoch"), py::int_(0));
  set_attr(self, CV_KEY("_entries"), py::dict());
  set_attr(self, CV_KEY("_history"), py::list());
  set_attr(self, CV_KEY("_issuer_kid"), c[1]);
  return py::none();
}

py::object mgr_current_epoch(Call& c) { return attr(c[0], CV_KEY("_current_epoch")); }

py::object mgr_revoke(Call& c) {
  py::handle self = c[0], license_id = c[1];
  // Only a reason the set can write is recorded: a value text becomes its
  // member, anything else is the enumeration's ValueError.
  py::object reason = to_reason(c, c[2]);
  py::object entry = cv::call_kw(
      c.g(CV_KEY("RevocationEntry")),
      {CV_KEY("license_id"), CV_KEY("reason"), CV_KEY("effective_until"), CV_KEY("metadata")},
      {license_id, reason, c[3], c.kwargs()});
  // Refused before anything is recorded: an end time that the activity test
  // cannot compare with now (one without an offset), and an identifier that
  // cannot be a key of the map.
  attr(entry, CV_KEY("is_active"));
  if (PyObject_Hash(license_id.ptr()) == -1) cv::throw_error();
  cv::call_method(self, CV_KEY("_record_change"), CV_KEY("add"), license_id);
  py::object map = attr(self, CV_KEY("_entries"));
  if (PyObject_SetItem(map.ptr(), license_id.ptr(), entry.ptr()) < 0) cv::throw_error();
  bump_epoch(self);
  return entry;
}

py::object mgr_unrevoke(Call& c) {
  py::handle self = c[0], license_id = c[1];
  if (!contains(attr(self, CV_KEY("_entries")), license_id)) return py::bool_(false);
  cv::call_method(self, CV_KEY("_record_change"), CV_KEY("remove"), license_id);
  py::object map = attr(self, CV_KEY("_entries"));
  if (PyObject_DelItem(map.ptr(), license_id.ptr()) < 0) cv::throw_error();
  bump_epoch(self);
  return py::bool_(true);
}

py::object mgr_record_change(Call& c) {
  py::handle self = c[0];
  py::object history = attr(self, CV_KEY("_history"));
  py::dict record;
  put(record, CV_KEY("epoch"), attr(self, CV_KEY("_current_epoch")));
  put(record, CV_KEY("action"), c[1]);
  put(record, CV_KEY("license_id"), c[2]);
  put(record, CV_KEY("timestamp"), isoformat(cv::now_utc(c)));
  append_to(history, record);
  note_record(self, history, record);
  return py::none();
}

py::object mgr_get_current_set(Call& c) {
  py::handle self = c[0];
  py::object Denylist = c.g(CV_KEY("Denylist"));
  py::object epoch = attr(self, CV_KEY("_current_epoch"));
  // list(self._entries.values()), `list` as the module names it.
  py::object list = c.g(CV_KEY("list"));
  py::object values = cv::call_method(attr(self, CV_KEY("_entries")), CV_KEY("values"));
  py::object entries = list.ptr() == c.data().ptr() ? cv::steal(PySequence_List(values.ptr()))
                                                    : call1(list, values);
  return cv::call_kw(Denylist, {CV_KEY("epoch"), CV_KEY("entries"), CV_KEY("issuer_kid")},
                     {epoch, entries, attr(self, CV_KEY("_issuer_kid"))});
}

inline bool set_has(py::handle set, py::handle key) {
  int r = PySet_Contains(set.ptr(), key.ptr());
  if (r < 0) cv::throw_error();
  return r != 0;
}
inline void set_add(py::handle set, py::handle key) {
  if (PySet_Add(set.ptr(), key.ptr()) < 0) cv::throw_error();
}

// By replay: the records with an epoch >= from_epoch, in order, and the
// licences held after the others.
void replayed_changes(py::handle history, py::handle from_epoch, std::vector<py::object>& taken,
                      py::handle held) {
  for_each(history, [&](py::handle record) {
    if (rich_true(cv::get_item(record, CV_KEY("epoch")), from_epoch, Py_GE)) {
      taken.push_back(py::reinterpret_borrow<py::object>(record));
      return;
    }
    py::object action = cv::get_item(record, CV_KEY("action"));
    py::object license_id = cv::get_item(record, CV_KEY("license_id"));
    if (rich_true(action, CV_KEY("add"), Py_EQ)) {
      set_add(held, license_id);
    } else if (rich_true(action, CV_KEY("remove"), Py_EQ)) {
      if (PySet_Discard(held.ptr(), license_id.ptr()) < 0) cv::throw_error();
    }
  });
}


// The changes after `from_epoch`, such that a holder of the set at that
// epoch that applies them holds, per licence, exactly the current entry (or
// none):
// - the records before `from_epoch` tell which licences the holder holds;
// - a later revocation of a licence the holder holds also withdraws the
//   holder's older entry (the identifier goes into `removed`);
// - each licence's current entry goes into `added` once.
py::object mgr_get_delta(Call& c) {
  py::handle self = c[0], from_epoch = c[1];
  py::object history = attr(self, CV_KEY("_history"));
  py::object map = attr(self, CV_KEY("_entries"));

  py::object held = cv::steal(PySet_New(nullptr));
  std::vector<py::object> taken;
  if (!indexed_changes(self, history, from_epoch, taken, held)) {
    taken.clear();
    PySet_Clear(held.ptr());
    replayed_changes(history, from_epoch, taken, held);
  }

  py::list added, removed;
  py::object in_added = cv::steal(PySet_New(nullptr));
  py::object in_removed = cv::steal(PySet_New(nullptr));
  for (const py::object& record : taken) {
    py::object action = cv::get_item(record, CV_KEY("action"));
    py::object license_id = cv::get_item(record, CV_KEY("license_id"));
    if (rich_true(action, CV_KEY("add"), Py_EQ)) {
      if (set_has(held, license_id) && !set_has(in_removed, license_id)) {
        list_append(removed, license_id);
        set_add(in_removed, license_id);
      }
      if (!set_has(in_added, license_id)) {
        set_add(in_added, license_id);
        py::object entry = cv::dict_get(map, license_id.ptr());
        if (!entry.is_none()) list_append(added, entry);
      }
    } else if (rich_true(action, CV_KEY("remove"), Py_EQ)) {
      list_append(removed, license_id);
      set_add(in_removed, license_id);
    }
  }
  return cv::call_kw(c.g(CV_KEY("RevocationDelta")),
                     {CV_KEY("from_epoch"), CV_KEY("to_epoch"), CV_KEY("added"), CV_KEY("removed")},
                     {from_epoch, attr(self, CV_KEY("_current_epoch")), added, removed});
}

py::object mgr_is_revoked(Call& c) {
  py::object entry = cv::dict_get(attr(c[0], CV_KEY("_entries")), c[1].ptr());
  if (entry.is_none()) return py::bool_(false);
  return attr(entry, CV_KEY("is_active"));
}

// ---------------------------------------------------------------------------
// Definitions
// ---------------------------------------------------------------------------

}  // namespace

CORVANE_MODULE(denylist) {
  m.doc(kModuleDoc);
  m.import("json");
  m.import("hashlib");
  m.from_import("dataclasses", {"dataclass", "field"});
  m.from_import("datetime", {"datetime", "timezone"});
  PyDateTimeAPI = cv::datetime_api<PyDateTime_CAPI>();
  // Without a watcher (every slot taken) deltas are always replayed.
  if (g_record_watcher < 0) {
    g_record_watcher = PyDict_AddWatcher(record_watcher);
    if (g_record_watcher < 0) PyErr_Clear();
  }
  m.from_import("typing", {"Optional", "List", "Dict", "Set", "Any"});
  m.from_import("enum", {"Enum"});

  const py::object str_t = builtin("str"), int_t = builtin("int"), bool_t = builtin("bool"),
                   bytes_t = builtin("bytes"), dict_t = builtin("dict"), list_t = builtin("list"),
                   set_t = builtin("set");
  const py::object Optional = m.get("Optional"), List = m.get("List"), Dict = m.get("Dict"),
                   Set = m.get("Set"), Any = m.get("Any"), datetime = m.get("datetime");
  const py::object dict_str_any = subscript(Dict, py::make_tuple(str_t, Any));
  const py::object optional_datetime = subscript(Optional, datetime);
  const py::object none = py::none();

  // RevocationReason.
  py::object RevocationReason = cv::make_enum(
      m, m.get("Enum"), "RevocationReason",
      {{"UNSPECIFIED", py::str("unspecified")},
       {"KEY_COMPROMISE", py::str("key_compromise")},
       {"AFFILIATION_CHANGED", py::str("affiliation_changed")},
       {"SUPERSEDED", py::str("superseded")},
       {"CESSATION_OF_OPERATION", py::str("cessation_of_operation")},
       {"CERTIFICATE_HOLD", py::str("certificate_hold")},
       {"PRIVILEGE_WITHDRAWN", py::str("privilege_withdrawn")},
       {"LICENSE_VIOLATION", py::str("license_violation")},
       {"PAYMENT_FAILURE", py::str("payment_failure")},
       {"ABUSE_DETECTED", py::str("abuse_detected")}},
      "Standard revocation reasons (RFC 5280 inspired).", str_t);
  m.set("RevocationReason", RevocationReason);
  const py::object unspecified = attr(RevocationReason, CV_KEY("UNSPECIFIED"));
  const py::object value_map = attr(RevocationReason, CV_KEY("_value2member_map_"));
  const py::object reasons = py::make_tuple(RevocationReason, value_map);
  const py::object entry_holder = cv::record_holder();
  py::list own_reader;
  const py::object readers =
      py::make_tuple(RevocationReason, value_map, entry_holder, own_reader);

  // RevocationEntry.
  py::object RevocationEntry, entry_to_dict_fn, entry_is_active_property;
  {
    cv::ClassBuilder b(m, "RevocationEntry",
                       "Individual revocation record.\n"
                       "\n"
                       "Attributes:\n"
                       "    license_id: UUID or fingerprint of the revoked license\n"
                       "    revoked_at: When the revocation occurred\n"
                       "    reason: Why the license was revoked\n"
                       "    effective_until: End of a temporary revocation (suspension);\n"
                       "        None means the revocation is permanent\n"
                       "    metadata: Additional revocation data");
    b.field("license_id", str_t);
    b.field_factory("revoked_at", datetime,
                    b.local_function(fn("_now_utc", cv::now_factory, {}, py::object())));
    b.field("reason", RevocationReason, unspecified);
    b.field("effective_until", optional_datetime, none);
    b.field_factory("metadata", dict_str_any, dict_t);
    b.property(fn("is_permanent", entry_is_permanent, {"self"}, bool_t));
    b.property(fn("is_active", entry_is_active, {"self"}, bool_t,
                  "Check if revocation is currently active."));
    entry_to_dict_fn = b.local_function(fn("to_dict", entry_to_dict, {"self"}, dict_str_any,
                                           nullptr, reasons));
    b.attr("to_dict", entry_to_dict_fn);
    b.classmethod(fn("from_dict", entry_from_dict, {"cls", {"data", dict_str_any}},
                     py::str("RevocationEntry"), nullptr, readers));
    RevocationEntry = b.dataclass();
    m.set("RevocationEntry", RevocationEntry);
    cv::bind_record(entry_holder, RevocationEntry);
    own_reader.append(attr(cv::borrow(_PyType_Lookup(
                               reinterpret_cast<PyTypeObject*>(RevocationEntry.ptr()),
                               CV_KEY("from_dict"))),
                           CV_KEY("__func__")));
    entry_is_active_property = cv::borrow(
        _PyType_Lookup(reinterpret_cast<PyTypeObject*>(RevocationEntry.ptr()), CV_KEY("is_active")));
  }

  // Denylist.
  py::object Denylist;
  {
    cv::ClassBuilder b(m, "Denylist",
                       "Epoch-versioned revocation set.\n"
                       "\n"
                       "The epoch only grows; a holder compares epochs to tell whether its\n"
                       "set is current and asks for a delta when it is not.\n"
                       "\n"
                       "Attributes:\n"
                       "    epoch: Version number of the set\n"
                       "    entries: Revocation records\n"
                       "    issued_at: When the set was made\n"
                       "    expires_at: When the holder should fetch a fresh set\n"
                       "    issuer_kid: Key identifier of the issuer that signs the set\n"
                       "    signature: Signature over the canonical bytes");
    b.field("epoch", int_t);
    b.field_factory("entries", subscript(List, RevocationEntry), list_t);
    b.field_factory("issued_at", datetime,
                    b.local_function(fn("_now_utc", cv::now_factory, {}, py::object())));
    b.field("expires_at", optional_datetime, none);
    b.field("issuer_kid", str_t, py::str(""));
    b.field("signature", str_t, py::str(""));
    {
      py::dict options;
      options["default_factory"] = set_t;
      options["repr"] = py::bool_(false);
      b.field_with("_revoked_ids", subscript(Set, str_t), options);
    }
    const py::str own("Denylist");
    b.method(fn("__post_init__", dl_post_init, {"self"}, py::object(), nullptr,
                entry_is_active_property));
    b.method(fn("is_revoked", dl_is_revoked, {"self", {"license_id", str_t}}, bool_t,
                "Check if a license is revoked."));
    b.method(fn("get_revocation", dl_get_revocation, {"self", {"license_id", str_t}},
                subscript(Optional, RevocationEntry), "Get revocation entry for a license."));
    b.method(fn("add_revocation", dl_add_revocation, {"self", {"entry", RevocationEntry}}, none,
                "Add a revocation entry."));
    b.method(fn("remove_revocation", dl_remove_revocation, {"self", {"license_id", str_t}},
                bool_t, "Remove a revocation (un-revoke)."));
    b.property(fn("is_expired", dl_is_expired, {"self"}, bool_t,
                  "Check if this set needs refresh."));
    b.method(fn("get_canonical_bytes", dl_get_canonical_bytes, {"self"}, bytes_t,
                "Get canonical byte representation for signing.\n"
                "\n"
                "Uses deterministic JSON serialization.",
                py::make_tuple(RevocationReason, entry_to_dict_fn, builtin("sorted"))));
    b.method(fn("compute_hash", dl_compute_hash, {"self"}, str_t,
                "Compute SHA-256 hash of canonical representation."));
    b.method(fn("to_dict", dl_to_dict, {"self"}, dict_str_any, nullptr, builtin("len")));
    b.classmethod(fn("from_dict", dl_from_dict, {"cls", {"data", dict_str_any}}, own, nullptr,
                     readers));
    b.method(fn("to_json", dl_to_json, {"self"}, str_t, "Serialize to JSON string."));
    b.classmethod(fn("from_json", dl_from_json, {"cls", {"json_str", str_t}}, own,
                     "Deserialize from JSON string."));
    Denylist = b.dataclass();
    m.set("Denylist", Denylist);
  }

  // RevocationDelta.
  py::object RevocationDelta;
  {
    cv::ClassBuilder b(m, "RevocationDelta",
                       "Changes between two epochs of a revocation set.\n"
                       "\n"
                       "Attributes:\n"
                       "    from_epoch: Epoch of the set the delta applies to\n"
                       "    to_epoch: Epoch of the set that applying the delta yields\n"
                       "    added: Revocation entries to add\n"
                       "    removed: License IDs whose entries are dropped\n"
                       "    issued_at: When the delta was issued\n"
                       "    signature: Signature over the delta");
    b.field("from_epoch", int_t);
    b.field("to_epoch", int_t);
    b.field_factory("added", subscript(List, RevocationEntry), list_t);
    b.field_factory("removed", subscript(List, str_t), list_t);
    b.field_factory("issued_at", datetime,
                    b.local_function(fn("_now_utc", cv::now_factory, {}, py::object())));
    b.field("signature", str_t, py::str(""));
    b.method(fn("apply_to", delta_apply_to, {"self", {"revset", Denylist}}, Denylist,
                "Apply delta to a Denylist to get updated set.\n"
                "\n"
                "Args:\n"
                "    revset: Base Denylist (must be at from_epoch)\n"
                "\n"
                "Returns:\n"
                "    Updated Denylist at to_epoch"));
    b.method(fn("to_dict", delta_to_dict, {"self"}, dict_str_any));
    b.classmethod(fn("from_dict", delta_from_dict, {"cls", {"data", dict_str_any}},
                     py::str("RevocationDelta"), nullptr, readers));
    RevocationDelta = b.dataclass();
    m.set("RevocationDelta", RevocationDelta);
  }

  // RevocationManager.
  {
    cv::ClassBuilder b(m, "RevocationManager",
                       "Manages revocation state with epoch versioning.\n"
                       "\n"
                       "The issuing side records every revocation and withdrawal here; each\n"
                       "change raises the epoch by one and is kept in the history, from which\n"
                       "deltas for holders at older epochs are made.");
    b.method(fn("__init__", mgr_init, {"self", {"issuer_kid", str_t, py::str("")}}, py::object()));
    b.property(fn("current_epoch", mgr_current_epoch, {"self"}, int_t));
    {
      FnSpec s = fn("revoke", mgr_revoke,
                    {"self", {"license_id", str_t}, {"reason", RevocationReason, unspecified},
                     {"effective_until", optional_datetime, none}},
                    RevocationEntry,
                    "Revoke a license.\n"
                    "\n"
                    "Creates new entry and increments epoch.",
                    reasons);
      s.varkw = "metadata";
      b.method(std::move(s));
    }
    b.method(fn("unrevoke", mgr_unrevoke, {"self", {"license_id", str_t}}, bool_t,
                "Remove a revocation (reinstate license)."));
    b.method(fn("_record_change", mgr_record_change,
                {"self", {"action", str_t}, {"license_id", str_t}}, none,
                "Record change for delta generation."));
    b.method(fn("get_current_set", mgr_get_current_set, {"self"}, Denylist,
                "Get the current full revocation set.", builtin("list")));
    b.method(fn("get_delta", mgr_get_delta, {"self", {"from_epoch", int_t}}, RevocationDelta,
                "Get delta from a previous epoch to current.\n"
                "\n"
                "Args:\n"
                "    from_epoch: Client's current epoch\n"
                "\n"
                "Returns:\n"
                "    Delta containing all changes since from_epoch"));
    b.method(fn("is_revoked", mgr_is_revoked, {"self", {"license_id", str_t}}, bool_t,
                "Quick check if license is revoked."));
    m.set("RevocationManager", b.plain());
  }
}
