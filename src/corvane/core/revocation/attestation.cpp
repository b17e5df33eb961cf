// Status attestations: signed statements of a licence's status at one point
// in time, the validation receipt, an in-memory cache and the issuer.
#include "corvane/_native/runtime.hpp"

#include <datetime.h>

#include <cstring>

#include <string>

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

// Builds a Python module around a dated, signed licence statement: an issuer makes and signs it, a
// cache hands it back while it is fresh, and it converts to a dictionary, JSON and compact
// base64url text and back. The functions look up names such as json or LicenseStatus in the module
// at call time and compare some of them with a tuple of objects recorded at load; a match takes a
// native shortcut, a mismatch a Python call. Signing and hashing share one canonical byte form. At
// load the enumeration comes first, then the tuple, then the classes whose methods carry it.
const char kModuleDoc[] =
    "Online validation receipts (status attestations).\n"
    "\n"
    "An attestation is a signed proof of a license's status at a point in time,\n"
    "with a window during which it may be relied on. Uses:\n"
    "\n"
    "- audit trails: what the license service said, and when;\n"
    "- grace-period validation;\n"
    "- dispute resolution;\n"
    "- offline validation caches: a receiving side keeps the attestation and\n"
    "  relies on it until it expires.";

// ---------------------------------------------------------------------------
// What the functions carry as their data: the objects this module made at
// load, against which the names looked up at call time are compared. While a
// name is still bound to what the module made, the work is done natively;
// once rebound, the rebound object is used.
// ---------------------------------------------------------------------------

enum Own : Py_ssize_t {
  kStatusClass,   // LicenseStatus
  kRecord,        // the Attestation record holder (see cv::new_record)
  kIsValid,       // [Attestation.is_valid property, its getter], filled at load
  kVersion,       // the default of Attestation.version
  kSignature,     // the default of Attestation.signature
  kOwnCount
};

// PyTuple_GET_ITEM checks neither type nor bounds and returns a borrowed reference, so a function
// may come here only if it was registered through with_own, which gives it the tuple as its data.
inline py::handle own(const Call& c, Own i) { return PyTuple_GET_ITEM(c.data().ptr(), i); }

// status.value when status is a LicenseStatus, else status unchanged.
py::object status_value(const Call& c, py::handle status) {
  py::object cls = c.g(CV_KEY("LicenseStatus"));
  if (cls.ptr() == own(c, kStatusClass).ptr() &&
      Py_TYPE(status.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr()) &&
      cv::enum_intact(cls)) {
    // A member of the enumeration as it was made: its value is the
    // `_value_` it was made with (such an enumeration has no subclasses).
    return attr(status, CV_KEY("_value_"));
  }
  if (is_instance(status, cls)) return attr(status, CV_KEY("value"));
  return py::reinterpret_borrow<py::object>(status);
}

// LicenseStatus(value)
py::object to_status(const Call& c, py::handle value) {
  py::object cls = c.g(CV_KEY("LicenseStatus"));
  py::handle made = own(c, kStatusClass);
  if (cls.ptr() == made.ptr() &&
      Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(made.ptr()) &&
      cv::enum_intact(made)) {
    return py::reinterpret_borrow<py::object>(value);  // Enum.__new__ gives a member back
  }
  return cv::enum_from_value(cls, made, value);
}

py::object add(py::handle a, py::handle b) { return cv::steal(PyNumber_Add(a.ptr(), b.ptr())); }

// datetime.now(timezone.utc) + timedelta(hours=24)
py::object day_from_now(const Call& c) {
  // Used both by the default factory of valid_until and by from_dict when that key is missing, so
  // the two agree on the length of the window.
  py::object now = cv::now_utc(c);
  return add(now, cv::timedelta(c, CV_KEY("hours"), 24));
}

// `module.<name>` as a call expression finds its callee, before the
// arguments are computed. In a standard module (`is_std`: the interpreter's
// own, unchanged) that lookup runs no code, and the entry is read from the
// namespace directly.
py::object callee(py::handle module, PyObject* name, bool is_std) {
  if (!is_std) return attr(module, name);
  PyObject* entry = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), name);
  if (!entry) {
    if (PyErr_Occurred()) cv::throw_error();
    return attr(module, name);
  }
  return py::reinterpret_borrow<py::object>(entry);
}

// By default json.dumps puts a space after commas and colons; these separators drop it, so {"a":
// 1, "b": 2} becomes {"a":1,"b":2}.
py::object separators() { return py::make_tuple(py::str(","), py::str(":")); }

// ---------------------------------------------------------------------------
// ValidationReceipt
// ---------------------------------------------------------------------------

py::object new_valid_until(Call& c) { return day_from_now(c); }

py::object receipt_to_dict(Call& c) {
  py::handle self = c[0];
  py::dict d;
  put(d, CV_KEY("request_id"), attr(self, CV_KEY("request_id")));
  put(d, CV_KEY("license_id"), attr(self, CV_KEY("license_id")));
  put(d, CV_KEY("device_fingerprint"), attr(self, CV_KEY("device_fingerprint")));
  put(d, CV_KEY("validated_at"), cv::isoformat(attr(self, CV_KEY("validated_at"))));
  // The status is read through its value attribute, so it has to be an enumeration member here;
  // the pass-through for plain strings in status_value does not apply to receipts.
  put(d, CV_KEY("status"), attr(attr(self, CV_KEY("status")), CV_KEY("value")));
  py::object next_check = attr(self, CV_KEY("next_check"));
  // An unset next_check is written as None, since there is no date-time to format. The key is
  // present in both cases.
  put(d, CV_KEY("next_check"), cv::truthy(next_check) ? cv::isoformat(next_check) : py::none());
  put(d, CV_KEY("details"), attr(self, CV_KEY("details")));
  return d;
}

// ---------------------------------------------------------------------------
// Attestation: freshness
// ---------------------------------------------------------------------------

py::object att_is_valid(Call& c) {
  // The clock is read before the field, an order that is_fresh keeps when it repeats this test.
  // The comparison is strict, so at the very moment of valid_until the statement has already
  // ended. Python refuses to order a naive date-time against an aware one, so valid_until needs a
  // zone.
  py::object now = cv::now_utc(c);
  py::object until = attr(c[0], CV_KEY("valid_until"));
  return cv::steal(PyObject_RichCompare(now.ptr(), until.ptr(), Py_LT));
}

py::object att_ttl_seconds(Call& c) {
  py::object until = attr(c[0], CV_KEY("valid_until"));
  py::object now = cv::now_utc(c);
  py::object left = cv::steal(PyNumber_Subtract(until.ptr(), now.ptr()));
  py::object seconds = cv::call_method(left, CV_KEY("total_seconds"));
  // The fraction is cut toward zero: 59.9 seconds left gives 59, and -30.2 gives -30, which the
  // last step raises to 0. With 0.4 seconds left the result is 0 although is_valid still holds, so
  // a zero here does not prove expiry.
  py::object whole = cv::steal(PyNumber_Long(seconds.ptr()));
  // max(0, whole)
  py::object zero = py::int_(0);
  return cv::rich_true(whole, zero, Py_GT) ? whole : zero;
}

// ---------------------------------------------------------------------------
// Attestation: canonical bytes and hash
// ---------------------------------------------------------------------------

py::object att_get_canonical_bytes(Call& c) {
  // These values feed both the hash and the signature, so changing a field, its text form or the
  // set of keys changes the bytes, and earlier signatures no longer match them. The members are
  // listed below in alphabetical order, and the index list gives the object's own order: 10 is
  // version, 8 is type, 4 is license_id, and so on to 3, issuer_kid.
  py::handle self = c[0];
  // The canonical object's values, read in the object's own order.
  py::object version = attr(self, CV_KEY("version"));
  py::object license_id = attr(self, CV_KEY("license_id"));
  // The text of the status goes in, so LicenseStatus.VALID and the plain string "valid" lead to
  // the same bytes.
  py::object status = status_value(c, attr(self, CV_KEY("status")));
  py::object checked_at = cv::isoformat(attr(self, CV_KEY("checked_at")));
  py::object valid_until = cv::isoformat(attr(self, CV_KEY("valid_until")));
  py::object epoch = attr(self, CV_KEY("revocation_epoch"));
  py::object binding_hash = attr(self, CV_KEY("binding_hash"));
  // sorted(entitlements): a new list, the record's own untouched.
  py::object entitlements = cv::steal(PySequence_List(attr(self, CV_KEY("entitlements")).ptr()));
  // Sorting makes the bytes independent of the order in which entitlements were given: ["b", "a"]
  // and ["a", "b"] give the same hash. Values that Python cannot order, such as a string beside an
  // integer, make the sort fail, and that error is passed on.
  if (PyList_Sort(entitlements.ptr()) < 0) cv::throw_error();
  py::object metadata = attr(self, CV_KEY("metadata"));
  // The key identifier is part of the signed bytes, so it must be set before signing. The
  // signature is not read here, which is why the bytes and the hash are the same before and after
  // signing.
  py::object issuer_kid = attr(self, CV_KEY("issuer_kid"));

  // The dict in the canonical object's order, serialised with sorted keys.
  return cv::canonical_members(c.g(CV_KEY("json")),
                               {{CV_KEY("binding_hash"), binding_hash},
                                {CV_KEY("checked_at"), checked_at},
                                {CV_KEY("entitlements"), entitlements},
                                {CV_KEY("issuer_kid"), issuer_kid},
                                {CV_KEY("license_id"), license_id},
                                {CV_KEY("metadata"), metadata},
                                {CV_KEY("revocation_epoch"), epoch},
                                {CV_KEY("status"), status},
                                {CV_KEY("type"), CV_KEY("Attestation")},
                                {CV_KEY("valid_until"), valid_until},
                                {CV_KEY("version"), version}},
                               {10, 8, 4, 7, 1, 9, 6, 0, 2, 5, 3}, "utf-8");
}

py::object att_compute_hash(Call& c) {
  // The bytes are fetched by a method call on the object, so a subclass that overrides
  // get_canonical_bytes changes its hash along with them.
  py::object data = cv::call_method(c[0], CV_KEY("get_canonical_bytes"));
  return cv::sha256_hex(c, data);
}

// ---------------------------------------------------------------------------
// Attestation: dictionary, JSON and compact forms
// ---------------------------------------------------------------------------

py::object att_to_dict(Call& c) {
  py::handle self = c[0];
  // The order of insertion shows in the compact form, which writes the keys unsorted. Entitlements
  // keep the record's own order here, unlike the sorted copy in the canonical bytes.
  py::dict d;
  put(d, CV_KEY("version"), attr(self, CV_KEY("version")));
  put(d, CV_KEY("type"), CV_KEY("Attestation"));
  put(d, CV_KEY("license_id"), attr(self, CV_KEY("license_id")));
  put(d, CV_KEY("status"), status_value(c, attr(self, CV_KEY("status"))));
  put(d, CV_KEY("checked_at"), cv::isoformat(attr(self, CV_KEY("checked_at"))));
  put(d, CV_KEY("valid_until"), cv::isoformat(attr(self, CV_KEY("valid_until"))));
  put(d, CV_KEY("revocation_epoch"), attr(self, CV_KEY("revocation_epoch")));
  put(d, CV_KEY("binding_hash"), attr(self, CV_KEY("binding_hash")));
  put(d, CV_KEY("entitlements"), attr(self, CV_KEY("entitlements")));
  put(d, CV_KEY("metadata"), attr(self, CV_KEY("metadata")));
  put(d, CV_KEY("signature"), attr(self, CV_KEY("signature")));
  put(d, CV_KEY("issuer_kid"), attr(self, CV_KEY("issuer_kid")));
  // Computed from the fields at the moment of the call and not stored on the record, so it follows
  // later changes to them. from_dict does not read this key back.
  put(d, CV_KEY("hash"), cv::call_method(self, CV_KEY("compute_hash")));
  return d;
}

// A timestamp key: parsed (the value read again by subscript) when its value
// is true; a null handle when absent or false.
py::object read_time(const Call& c, py::handle data, PyObject* key) {
  py::object v = cv::dict_get(data, key);
  // An empty string or None counts as no timestamp: the caller gets a null handle and puts in its
  // own default. Text that is present goes to the parser.
  if (cv::truthy(v)) return cv::from_iso(c, cv::get_item(data, key));
  return py::object();
}

py::object att_from_dict(Call& c) {
  py::handle cls = c[0], data = c[1];
  py::object version = cv::dict_get_or(data, CV_KEY("version"), [] { return py::str("1.0"); });
  // license_id is the one key without a default and is read by subscript; the other keys read here
  // may be absent.
  py::object license_id = cv::get_item(data, CV_KEY("license_id"));
  py::object status = to_status(
      c, cv::dict_get_or(data, CV_KEY("status"), [] { return py::str("valid"); }));
  py::object checked_at = read_time(c, data, CV_KEY("checked_at"));
  if (!checked_at) checked_at = cv::now_utc(c);
  py::object valid_until = read_time(c, data, CV_KEY("valid_until"));
  // Each fallback reads the clock for itself, so with both keys absent valid_until lies 24 hours
  // after a slightly later reading than checked_at.
  if (!valid_until) valid_until = day_from_now(c);
  py::object epoch = cv::dict_get_or(data, CV_KEY("revocation_epoch"), [] { return py::int_(0); });
  py::object binding_hash = cv::dict_get_or(data, CV_KEY("binding_hash"), empty_str);
  py::object entitlements = cv::dict_get_or(data, CV_KEY("entitlements"), new_list);
  py::object metadata = cv::dict_get_or(data, CV_KEY("metadata"), new_dict);
  py::object signature = cv::dict_get_or(data, CV_KEY("signature"), empty_str);
  py::object issuer_kid = cv::dict_get_or(data, CV_KEY("issuer_kid"), empty_str);
  // Names and values are paired by position, eleven of each, so a new field must go into both
  // lists at the same place. cls is the class that from_dict was called on, which may be a
  // subclass of Attestation.
  return cv::new_record(
      own(c, kRecord), cls,
      {CV_KEY("version"), CV_KEY("license_id"), CV_KEY("status"), CV_KEY("checked_at"),
       CV_KEY("valid_until"), CV_KEY("revocation_epoch"), CV_KEY("binding_hash"),
       CV_KEY("entitlements"), CV_KEY("metadata"), CV_KEY("signature"), CV_KEY("issuer_kid")},
      {version, license_id, status, checked_at, valid_until, epoch, binding_hash, entitlements,
       metadata, signature, issuer_kid});
}

// The readers and writers evaluate their expressions in the interpreter's
// order: a call's callee (`json.dumps`, `base64.urlsafe_b64encode`,
// `cls.from_dict`) is looked up before its arguments are computed.

py::object att_to_json(Call& c) {
  // json.dumps(self.to_dict(), indent=2)
  py::object json = c.g(CV_KEY("json"));
  const bool std_json = cv::is_std_json_dumps(json);
  py::object dumps = callee(json, CV_KEY("dumps"), std_json);
  py::object d = cv::call_method(c[0], CV_KEY("to_dict"));
  py::object indent = py::int_(2);
  // Still the standard module, unchanged: `dumps` is its function.
  if (std_json && cv::is_std_json_dumps(json)) return cv::json_dumps_indented(json, d, indent);
  return cv::call(dumps, {d}, {CV_KEY("indent")}, {indent});
}

py::object att_from_json(Call& c) {
  // cls.from_dict(json.loads(json_str))
  py::object from_dict = attr(c[0], CV_KEY("from_dict"));
  py::object data = cv::call_method(c.g(CV_KEY("json")), CV_KEY("loads"), c[1]);
  return call1(from_dict, data);
}

py::object att_to_compact(Call& c) {
  // compact_json = json.dumps(self.to_dict(), separators=(",", ":"))
  py::object json = c.g(CV_KEY("json"));
  const bool std_json = cv::is_std_json_dumps(json);
  py::object dumps = callee(json, CV_KEY("dumps"), std_json);
  py::object d = cv::call_method(c[0], CV_KEY("to_dict"));
  std::string text;
  py::object compact_json;
  bool native_text = std_json && cv::is_std_json_dumps(json);
  if (native_text) {
    // Plain values, written as the standard encoder writes them; any other
    // value (a subclass among them) is the encoder's to write.
    cv::JsonOptions opts;
    opts.sort_keys = false;
    text.reserve(768);
    native_text = cv::json_write_plain(text, d, opts);
  }
  if (!native_text) compact_json = cv::call(dumps, {d}, {CV_KEY("separators")}, {separators()});
  // base64.urlsafe_b64encode(compact_json.encode()).decode().rstrip("=")
  py::object b64 = c.g(CV_KEY("base64"));
  const bool std_b64 = cv::is_std_base64(b64);
  py::object encode = callee(b64, CV_KEY("urlsafe_b64encode"), std_b64);
  py::object raw;
  if (!native_text) raw = cv::call_method(compact_json, CV_KEY("encode"));
  if (std_b64 && cv::is_std_base64(b64)) {
    if (native_text) {
      return cv::b64_encode_raw(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                /*urlsafe=*/true, /*pad=*/false);
    }
    if (PyBytes_CheckExact(raw.ptr())) {
      return cv::b64_encode_raw(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(raw.ptr())),
                                static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())), /*urlsafe=*/true,
                                /*pad=*/false);
    }
  }
  if (native_text) {
    raw = cv::steal(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  }
  py::object encoded = call1(encode, raw);
  py::object decoded = cv::call_method(encoded, CV_KEY("decode"));
  return cv::call_method(decoded, CV_KEY("rstrip"), py::str("="));
}

py::object att_from_compact(Call& c) {
  py::handle compact = c[1];
  // compact + "=" * padding, added with `+`
  py::object padded = cv::b64_repad(compact);
  // json_bytes = base64.urlsafe_b64decode(compact)
  py::object b64 = c.g(CV_KEY("base64"));
  const bool std_b64 = cv::is_std_base64(b64);
  py::object decode = callee(b64, CV_KEY("urlsafe_b64decode"), std_b64);
  py::object json_bytes;
  if (std_b64 && PyUnicode_CheckExact(compact.ptr())) {
    // An exact text: the standard decoder reads its characters, and the
    // well-formed ones are decoded here (anything else is its to judge).
    json_bytes = cv::b64_decode_canonical(padded, /*urlsafe=*/true);
  }
  if (!json_bytes) json_bytes = call1(decode, padded);
  // cls.from_dict(json.loads(json_bytes))
  py::object from_dict = attr(c[0], CV_KEY("from_dict"));
  py::object data = cv::call_method(c.g(CV_KEY("json")), CV_KEY("loads"), json_bytes);
  return call1(from_dict, data);
}

// ---------------------------------------------------------------------------
// AttestationCache
// ---------------------------------------------------------------------------

py::object cache_init(Call& c) {
  py::handle self = c[0];
  // The dictionary is made for this instance, so two caches do not share entries. The limit is
  // stored without a check; put copes with one that is not an exact integer by letting Python
  // compare it.
  set_attr(self, CV_KEY("_cache"), py::dict());
  set_attr(self, CV_KEY("_max_entries"), c[1]);
  return py::none();
}

// An exact datetime, naive or with a zone of the interpreter's own timezone
// class: comparing two of them runs no Python code.
bool plain_time(PyObject* o) {
  // The datetime macros work through PyDateTimeAPI, which module load sets before these functions
  // can be called. A subclass of datetime fails the exact test, since it may define its own
  // comparison. A fixed offset such as timezone(timedelta(hours=2)) has the same type as the UTC
  // object and passes.
  if (!PyDateTime_CheckExact(o)) return false;
  PyObject* tz = PyDateTime_DATE_GET_TZINFO(o);
  return tz == Py_None || Py_TYPE(tz) == Py_TYPE(PyDateTime_TimeZone_UTC);
}

// bool(a <op> b), op Py_LT or Py_GE, for two plain date-times. With one zone (or none) on both
// sides the interpreter compares their packed fields, and so does this;
// anything else takes its comparison.
bool compare_times(PyObject* a, PyObject* b, int op) {
  // The packed fields run from year to microsecond with the high byte first, so comparing bytes
  // compares times: 1 May sorts before 2 May of the same year at the day byte. This holds only
  // without an offset between the two. Different zone objects, or a naive time against an aware
  // one, go to Python's comparison, which applies the offsets or raises.
  if (PyDateTime_DATE_GET_TZINFO(a) == PyDateTime_DATE_GET_TZINFO(b)) {
    const int diff = std::memcmp(reinterpret_cast<PyDateTime_DateTime*>(a)->data,
                                 reinterpret_cast<PyDateTime_DateTime*>(b)->data,
                                 _PyDateTime_DATETIME_DATASIZE);
    return op == Py_LT ? diff < 0 : diff >= 0;
  }
  return cv::rich_true(a, b, op);
}

// The is_valid property of the module's own Attestation, as made at load:
// the property object and its getter (empty when the property does not
// keep its getter where the check below reads it).
py::handle own_is_valid(const Call& c, size_t i) {
  // The list read is unchecked, so the caller must have seen two entries first; is_own_freshness
  // tests that at its start.
  return PyList_GET_ITEM(own(c, kIsValid).ptr(), static_cast<Py_ssize_t>(i));
}

// What a property object holds first: its getter.
struct PropertyHead {
  // Mirrors the beginning of CPython's property object, so the getter must come directly after the
  // object header. Module load compares this slot with fget before recording the pair, so a
  // different layout leaves the shortcut off.
  PyObject_HEAD
  PyObject* getter;
};

// True when proof.is_valid is the module's own property of the module's own
// record, so that its value is exactly datetime.now(timezone.utc) <
// proof.valid_until, taken here without a second call.
bool is_own_freshness(const Call& c, PyObject* proof) {
  // The property and its getter are recorded together or not at all, so a size other than 2 means
  // that the shortcut cannot be used.
  if (PyList_GET_SIZE(own(c, kIsValid).ptr()) != 2) return false;
  PyObject* holder = own(c, kRecord).ptr();
  if (PyList_GET_SIZE(holder) < 1) return false;
  PyTypeObject* type = Py_TYPE(proof);
  // The type must be the module's own class and not a subclass, which could define is_valid anew.
  // The generic attribute lookup rules out a __getattribute__ added to the class.
  if (reinterpret_cast<PyObject*>(type) != PyList_GET_ITEM(holder, 0) ||
      type->tp_getattro != PyObject_GenericGetAttr) {
    return false;
  }
  PyObject* prop = own_is_valid(c, 0).ptr();
  // The lookup sees the class as it is now, so an is_valid assigned after load no longer matches.
  // The getter is compared too, because a property object can be initialised again with another
  // one. A property is a data descriptor, so an instance attribute of the same name cannot hide
  // it.
  return _PyType_Lookup(type, CV_KEY("is_valid")) == prop &&
         reinterpret_cast<PropertyHead*>(prop)->getter == own_is_valid(c, 1).ptr();
}

// proof.is_valid, as a truth value.
bool is_fresh(const Call& c, py::handle proof) {
  if (is_own_freshness(c, proof.ptr())) {
    cv::UtcNow clock;
    // The routes below make the same test, the time now against valid_until: a clock reading
    // against a UTC date-time, then a packed comparison, then Python's own. When clock_utc returns
    // false, the time comes from now_utc instead.
    if (cv::clock_utc(c, clock)) {
      // The clock read first, as the property reads it; the date-time made
      // only when the comparison needs one.
      py::object until = attr(proof, CV_KEY("valid_until"));
      if (cv::is_utc_datetime(until)) return cv::compare_utc(clock, until) < 0;
      py::object now = cv::utc_datetime(clock);
      return cv::truthy(cv::steal(PyObject_RichCompare(now.ptr(), until.ptr(), Py_LT)));
    }
    py::object now = cv::now_utc(c);
    py::object until = attr(proof, CV_KEY("valid_until"));
    if (plain_time(now.ptr()) && plain_time(until.ptr())) {
      return compare_times(now.ptr(), until.ptr(), Py_LT);
    }
    return cv::truthy(cv::steal(PyObject_RichCompare(now.ptr(), until.ptr(), Py_LT)));
  }
  // Subclasses, replaced properties and other objects stored in the cache come here, and their own
  // is_valid decides.
  return cv::truthy(attr(proof, CV_KEY("is_valid")));
}

// Whether reading the cache's own attributes runs no Python code.
cv::PlainReads& cache_fields() {
  // Made on the first call and shared by later ones, so the state it keeps is not tied to one
  // cache instance.
  static cv::PlainReads reads{CV_KEY("_cache"), CV_KEY("_max_entries")};
  return reads;
}

py::object cache_get(Call& c) {
  py::handle self = c[0], license_id = c[1];
  py::object proof = cv::dict_get(attr(self, CV_KEY("_cache")), license_id.ptr());
  if (proof.is_none()) return proof;
  if (cv::truthy(proof) && is_fresh(c, proof)) return proof;
  // A stale entry is deleted by the first get for its identifier, and the caller sees None, just
  // as for a missing entry. A stored object that tests false also gives None but stays in the
  // dictionary.
  if (cv::truthy(proof)) {
    py::object cache = attr(self, CV_KEY("_cache"));
    if (PyObject_DelItem(cache.ptr(), license_id.ptr()) < 0) cv::throw_error();
  }
  return py::none();
}

py::object cache_put(Call& c) {
  py::handle self = c[0], proof = c[1];
  cv::PlainReads& fields = cache_fields();
  // Reading the two attributes of a plain instance runs no Python code.
  const bool plain = fields.plain(Py_TYPE(self.ptr()));
  py::object cache = attr(self, CV_KEY("_cache"));
  py::object limit;
  bool purge;
  if (PyDict_CheckExact(cache.ptr())) {
    // The size of an exact dict can be read without running Python code. A dict subclass or
    // another mapping goes to the last branch, where its own length method counts.
    const Py_ssize_t n = PyDict_GET_SIZE(cache.ptr());
    limit = attr(self, CV_KEY("_max_entries"));
    if (PyLong_CheckExact(limit.ptr()) &&
        PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(limit.ptr()))) {
      // The size before the store is tested: with a limit of 1000, the purge runs when 1000
      // entries are present and another put arrives. It removes expired entries alone, so when
      // none has expired the store still goes ahead and the size passes the limit.
      purge = n >= PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(limit.ptr()));
    } else if (PyLong_CheckExact(limit.ptr())) {
      int overflow = 0;
      const long long max = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
      // -1 is also a proper limit, so it signals an error only when there was no overflow and an
      // exception is set.
      if (max == -1 && !overflow && PyErr_Occurred()) cv::throw_error();
      // A limit too large for long long cannot be reached by the size, so there is no purge. One
      // too far below zero is under the size of even an empty cache, so the purge runs.
      purge = overflow ? overflow < 0 : n >= max;
    } else {
      // Floats and int subclasses are compared by Python, which may run their own comparison code;
      // for that reason such a limit also makes the code below read _cache again.
      purge = cv::rich_true(cv::steal(PyLong_FromSsize_t(n)), limit, Py_GE);
    }
  } else {
    Py_ssize_t n = PyObject_Length(cache.ptr());
    if (n < 0) cv::throw_error();
    purge = cv::rich_true(cv::steal(PyLong_FromSsize_t(n)),
                          attr(self, CV_KEY("_max_entries")), Py_GE);
  }
  // self._cache is read again for the store, unless nothing but plain reads
  // and the length of an exact dict ran since the first read.
  const bool unchanged = plain && !purge && PyDict_CheckExact(cache.ptr()) &&
                         PyLong_CheckExact(limit.ptr());
  // Called by name on the object, so an override in a subclass is used. It may put another
  // dictionary in _cache, which is why a purge forces the second read below.
  if (purge) cv::call_method(self, CV_KEY("_evict_expired"));
  if (!unchanged) cache = attr(self, CV_KEY("_cache"));
  py::object key = attr(proof, CV_KEY("license_id"));
  // An attestation already held for the same license_id is replaced. A dict subclass takes the
  // general call, so that its own __setitem__ runs.
  const int stored = PyDict_CheckExact(cache.ptr())
                         ? PyDict_SetItem(cache.ptr(), key.ptr(), proof.ptr())
                         : PyObject_SetItem(cache.ptr(), key.ptr(), proof.ptr());
  if (stored < 0) cv::throw_error();
  return py::none();
}

py::object cache_invalidate(Call& c) {
  py::object cache = attr(c[0], CV_KEY("_cache"));
  // The None default makes pop accept an identifier that is not in the cache, so invalidating
  // twice is no error.
  cv::call_method(cache, CV_KEY("pop"), c[1], py::none());
  return py::none();
}

py::object cache_clear(Call& c) {
  // The mapping is emptied in place and stays the same object, so other references to it see the
  // change.
  cv::call_method(attr(c[0], CV_KEY("_cache")), CV_KEY("clear"));
  return py::none();
}

// Walks the exact dict `cache` as `for k, v in cache.items()` would and calls
// f(k, now <op> v.valid_until) for each entry, while every entry's
// valid_until is read plainly and is a plain date-time (so nothing of the
// walk can run Python code or change the dict). Returns false as soon as an
// entry is not plain: what the walk did so far had no effect, and the
// caller takes the general road from the start.
template <class F>
bool walk_plain(PyObject* cache, PyObject* now, int op, F&& f) {
  // The time now must be plain as well, because it takes part in each comparison and could
  // otherwise run Python code during the walk.
  if (!PyDict_CheckExact(cache) || !plain_time(now)) return false;
  PyTypeObject* checked = nullptr;
  Py_ssize_t pos = 0;
  PyObject *key, *proof;
  // PyDict_Next hands out borrowed references and needs the dictionary to stay unchanged during
  // the walk. The callbacks passed in here append to a list or raise a counter, and a new one must
  // keep to the same limit.
  while (PyDict_Next(cache, &pos, &key, &proof)) {
    PyTypeObject* type = Py_TYPE(proof);
    // Neighbouring entries of one type are checked once, so a thousand attestations of the same
    // class need a single check.
    if (type != checked) {
      if (!cv::reads_plainly(type, CV_KEY("valid_until"))) return false;
      checked = type;
    }
    py::object until = attr(proof, CV_KEY("valid_until"));
    // One unusual value, such as an instance of a datetime subclass, ends the walk. The caller
    // must then throw away what f has gathered so far.
    if (!plain_time(until.ptr())) return false;
    f(key, compare_times(now, until.ptr(), op));
  }
  return true;
}

py::object cache_evict_expired(Call& c) {
  py::handle self = c[0];
  // A single clock reading serves the whole pass, so the entries are judged against the same
  // instant. An entry whose valid_until equals it counts as expired, the exact opposite of the
  // strict test in is_valid.
  py::object now = cv::now_utc(c);
  // Every expired identifier first, in iteration order; then the deletions.
  py::list expired;
  py::object cache = attr(self, CV_KEY("_cache"));
  const bool walked = walk_plain(cache.ptr(), now.ptr(), Py_GE, [&](PyObject* key, bool gone) {
    if (gone) cv::list_append(expired, key);
  });
  if (!walked) {
    // A walk that stopped partway may have gathered some identifiers. Without emptying the list,
    // the general road would add them a second time and the second deletion of the same key would
    // fail.
    if (PyList_SetSlice(expired.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) cv::throw_error();
    py::object items = cv::call_method(cache, CV_KEY("items"));
    cv::for_each(items, [&](py::handle item) {
      py::object key, proof;
      cv::unpack_pair(item, key, proof);
      if (cv::rich_true(now, attr(proof, CV_KEY("valid_until")), Py_GE)) cv::list_append(expired, key);
    });
  }
  // A dictionary must not change size while it is iterated, so deletion starts after the walk. The
  // list holds its own references to the keys, so they outlive the entries being removed.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(expired.ptr()); ++i) {
    py::object target = attr(self, CV_KEY("_cache"));
    if (PyObject_DelItem(target.ptr(), PyList_GET_ITEM(expired.ptr(), i)) < 0) cv::throw_error();
  }
  return py::none();
}

py::object cache_get_valid_count(Call& c) {
  py::object now = cv::now_utc(c);
  py::object cache = attr(c[0], CV_KEY("_cache"));
  Py_ssize_t count = 0;
  const bool walked = walk_plain(cache.ptr(), now.ptr(), Py_LT, [&](PyObject*, bool valid) {
    if (valid) ++count;
  });
  if (!walked) {
    // The count starts over after an abandoned walk, or entries seen before it stopped would be
    // counted twice. Expired entries are left in the cache; this method only counts.
    count = 0;
    py::object values = cv::call_method(cache, CV_KEY("values"));
    cv::for_each(values, [&](py::handle proof) {
      if (cv::rich_true(now, attr(proof, CV_KEY("valid_until")), Py_LT)) ++count;
    });
  }
  return py::int_(count);
}

// ---------------------------------------------------------------------------
// AttestationIssuer
// ---------------------------------------------------------------------------

py::object issuer_init(Call& c) {
  py::handle self = c[0];
  set_attr(self, CV_KEY("_issuer_kid"), c[1]);
  // The signer may be None, in which case issue leaves the signature empty.
  set_attr(self, CV_KEY("_signer"), c[2]);
  set_attr(self, CV_KEY("_default_ttl"), c[3]);
  return py::none();
}

py::object issuer_issue(Call& c) {
  py::handle self = c[0], license_id = c[1], status = c[2], binding_hash = c[3],
             entitlements = c[4], ttl = c[5], epoch = c[6];
  py::object now = cv::now_utc(c);
  // The default window only when no ttl is given: a zero ttl is a window of
  // no length.
  py::object length = ttl.is_none() ? attr(self, CV_KEY("_default_ttl"))
                                    : py::reinterpret_borrow<py::object>(ttl);
  py::object valid_until = add(now, length);
  py::object Attestation = c.g(CV_KEY("Attestation"));
  py::object ents = cv::truthy(entitlements) ? py::reinterpret_borrow<py::object>(entitlements)
                                             : py::object(py::list());
  py::object kid = attr(self, CV_KEY("_issuer_kid"));
  py::handle metadata = c.kwargs();

  py::object proof;
  if (cv::is_own_record(own(c, kRecord), Attestation)) {
    // This module's own record: the fields as its generated constructor
    // sets them, version and signature at their defaults (the constructor
    // still has the defaults it was made with).
    proof = cv::new_record(
        own(c, kRecord), Attestation,
        {CV_KEY("version"), CV_KEY("license_id"), CV_KEY("status"), CV_KEY("checked_at"),
         CV_KEY("valid_until"), CV_KEY("revocation_epoch"), CV_KEY("binding_hash"),
         CV_KEY("entitlements"), CV_KEY("metadata"), CV_KEY("signature"), CV_KEY("issuer_kid")},
        {own(c, kVersion), license_id, status, now, valid_until, epoch, binding_hash, ents,
         metadata, own(c, kSignature), kid});
  } else {
    proof = cv::call_kw(
        Attestation,
        {CV_KEY("license_id"), CV_KEY("status"), CV_KEY("checked_at"), CV_KEY("valid_until"),
         CV_KEY("revocation_epoch"), CV_KEY("binding_hash"), CV_KEY("entitlements"),
         CV_KEY("metadata"), CV_KEY("issuer_kid")},
        {license_id, status, now, valid_until, epoch, binding_hash, ents, metadata, kid});
  }

  if (cv::truthy(attr(self, CV_KEY("_signer")))) {
    py::object canonical = cv::call_method(proof, CV_KEY("get_canonical_bytes"));
    py::object result = cv::call_method(attr(self, CV_KEY("_signer")), CV_KEY("sign"), canonical);
    py::object signature = cv::has_attr(result, CV_KEY("sig_pqc"))
                               ? attr(result, CV_KEY("sig_pqc"))
                               : cv::steal(PyObject_Str(result.ptr()));
    set_attr(proof, CV_KEY("signature"), signature);
  }
  return proof;
}

}  // namespace

CORVANE_MODULE(attestation) {
  m.doc(kModuleDoc);
  m.import("json");
  m.import("hashlib");
  m.import("base64");
  m.from_import("dataclasses", {"dataclass", "field"});
  m.from_import("datetime", {"datetime", "timezone", "timedelta"});
  m.from_import("typing", {"Optional", "Dict", "Any", "List"});
  m.from_import("enum", {"Enum"});

  const py::object str_t = builtin("str"), int_t = builtin("int"), bool_t = builtin("bool"),
                   bytes_t = builtin("bytes"), dict_t = builtin("dict"), list_t = builtin("list");
  const py::object Optional = m.get("Optional"), List = m.get("List"), Dict = m.get("Dict"),
                   Any = m.get("Any"), datetime = m.get("datetime"),
                   timedelta = m.get("timedelta");
  const py::object dict_str_any = subscript(Dict, py::make_tuple(str_t, Any));
  const py::object list_str = subscript(List, str_t);
  const py::object none = py::none();

  // LicenseStatus.
  py::object LicenseStatus = cv::make_enum(
      m, m.get("Enum"), "LicenseStatus",
      {{"VALID", py::str("valid")},
       {"EXPIRED", py::str("expired")},
       {"REVOKED", py::str("revoked")},
       {"SUSPENDED", py::str("suspended")},
       {"GRACE_PERIOD", py::str("grace_period")},
       {"NOT_FOUND", py::str("not_found")},
       {"INVALID_SIGNATURE", py::str("invalid_signature")},
       {"BINDING_MISMATCH", py::str("binding_mismatch")}},
      "License status values.", str_t);
  m.set("LicenseStatus", LicenseStatus);

  // What the functions compare the call-time names with.
  PyDateTimeAPI = cv::datetime_api<PyDateTime_CAPI>();
  py::object made = cv::record_holder();
  py::list is_valid_parts;
  const py::str version_default("1.0"), signature_default("");
  const py::object own_objects =
      py::make_tuple(LicenseStatus, made, is_valid_parts, version_default, signature_default);
  auto with_own = [&](FnSpec s) {
    s.data = own_objects;
    return s;
  };

  // ValidationReceipt.
  {
    cv::ClassBuilder b(m, "ValidationReceipt",
                       "Receipt of one validation request.\n"
                       "\n"
                       "Records that a license was validated for a device at a given time,\n"
                       "with what result, and when the next check is due.\n"
                       "\n"
                       "Attributes:\n"
                       "    request_id: Identifier of the validation request\n"
                       "    license_id: License that was validated\n"
                       "    device_fingerprint: Fingerprint of the requesting device\n"
                       "    validated_at: When the validation took place\n"
                       "    status: Result of the validation\n"
                       "    next_check: When the next validation is due, if set\n"
                       "    details: Additional data");
    b.field("request_id", str_t);
    b.field("license_id", str_t);
    b.field("device_fingerprint", str_t);
    b.field_factory("validated_at", datetime,
                    b.local_function(fn("_now_utc", cv::now_factory, {}, py::object())));
    b.field("status", LicenseStatus, attr(LicenseStatus, CV_KEY("VALID")));
    b.field("next_check", subscript(Optional, datetime), none);
    b.field_factory("details", dict_str_any, dict_t);
    b.method(fn("to_dict", receipt_to_dict, {"self"}, dict_str_any));
    m.set("ValidationReceipt", b.dataclass());
  }

  // Attestation.
  py::object Attestation;
  {
    cv::ClassBuilder b(m, "Attestation",
                       "Signed statement of a license's status at a point in time.\n"
                       "\n"
                       "The statement may be relied on until valid_until, for instance by a\n"
                       "validator that is offline. The signature covers the canonical bytes,\n"
                       "which include the issuer's key identifier.\n"
                       "\n"
                       "Attributes:\n"
                       "    version: Schema version of the record\n"
                       "    license_id: License the statement is about\n"
                       "    status: Status found at the check\n"
                       "    checked_at: When the status was determined\n"
                       "    valid_until: End of the window in which the statement holds\n"
                       "    revocation_epoch: Epoch of the revocation set checked against\n"
                       "    binding_hash: Hash of the expected binding (device fingerprint)\n"
                       "    entitlements: Entitlements active at check time\n"
                       "    metadata: Additional data\n"
                       "    signature: Signature over the canonical bytes\n"
                       "    issuer_kid: Identifier of the signing key");
    b.field("version", str_t, version_default);
    b.field("license_id", str_t, py::str(""));
    b.field("status", LicenseStatus, attr(LicenseStatus, CV_KEY("VALID")));
    b.field_factory("checked_at", datetime,
                    b.local_function(fn("_now_utc", cv::now_factory, {}, py::object())));
    b.field_factory("valid_until", datetime,
                    b.local_function(fn("_day_from_now", new_valid_until, {}, py::object())));
    b.field("revocation_epoch", int_t, py::int_(0));
    b.field("binding_hash", str_t, py::str(""));
    b.field_factory("entitlements", list_str, list_t);
    b.field_factory("metadata", dict_str_any, dict_t);
    b.field("signature", str_t, signature_default);
    b.field("issuer_kid", str_t, py::str(""));

    const py::str own_name("Attestation");
    b.property(fn("is_valid", att_is_valid, {"self"}, bool_t,
                  "Check if attestation is still valid."));
    b.property(fn("ttl_seconds", att_ttl_seconds, {"self"}, int_t,
                  "Remaining validity in seconds."));
    b.method(with_own(fn("get_canonical_bytes", att_get_canonical_bytes, {"self"}, bytes_t,
                         "Get canonical byte representation for signing.\n"
                         "\n"
                         "Excludes the signature. Uses deterministic JSON.")));
    b.method(fn("compute_hash", att_compute_hash, {"self"}, str_t,
                "Compute SHA-256 hash of canonical representation."));
    b.method(with_own(fn("to_dict", att_to_dict, {"self"}, dict_str_any)));
    b.classmethod(with_own(fn("from_dict", att_from_dict, {"cls", {"data", dict_str_any}}, own_name)));
    b.method(fn("to_json", att_to_json, {"self"}, str_t, "Serialize to JSON string."));
    b.classmethod(fn("from_json", att_from_json, {"cls", {"json_str", str_t}}, own_name,
                     "Deserialize from JSON string."));
    b.method(fn("to_compact", att_to_compact, {"self"}, str_t,
                "Serialize to compact base64url format."));
    b.classmethod(fn("from_compact", att_from_compact, {"cls", {"compact", str_t}}, own_name,
                     "Deserialize from compact format."));
    Attestation = b.dataclass();
    cv::bind_record(made, Attestation);
    {
      // The property and its getter, for the cache's check that is_valid is
      // still this one (kept only when the property holds its getter where
      // the check reads it).
      PyObject* prop = PyDict_GetItemWithError(
          reinterpret_cast<PyTypeObject*>(Attestation.ptr())->tp_dict, CV_KEY("is_valid"));
      if (!prop) cv::throw_error();
      py::object getter = attr(prop, CV_KEY("fget"));
      if (Py_TYPE(prop) == &PyProperty_Type &&
          reinterpret_cast<PropertyHead*>(prop)->getter == getter.ptr()) {
        is_valid_parts.append(py::reinterpret_borrow<py::object>(prop));
        is_valid_parts.append(getter);
      }
    }
    m.set("Attestation", Attestation);
  }

  // AttestationCache.
  {
    cv::ClassBuilder b(m, "AttestationCache",
                       "In-memory cache of attestations, one per license.\n"
                       "\n"
                       "Hands an attestation back only while it is valid; expired ones are\n"
                       "dropped when asked for, and purged together once the cache holds\n"
                       "max_entries attestations or more.");
    b.method(fn("__init__", cache_init, {"self", {"max_entries", int_t, py::int_(1000)}},
                py::object()));
    b.method(with_own(fn("get", cache_get, {"self", {"license_id", str_t}},
                         subscript(Optional, Attestation), "Get valid attestation from cache.")));
    b.method(fn("put", cache_put, {"self", {"proof", Attestation}}, none,
                "Store attestation in cache."));
    b.method(fn("invalidate", cache_invalidate, {"self", {"license_id", str_t}}, none,
                "Remove attestation from cache."));
    b.method(fn("clear", cache_clear, {"self"}, none, "Clear all cached attestations."));
    b.method(fn("_evict_expired", cache_evict_expired, {"self"}, none,
                "Remove expired attestations."));
    b.method(fn("get_valid_count", cache_get_valid_count, {"self"}, int_t,
                "Count valid attestations in cache."));
    m.set("AttestationCache", b.plain());
  }

  // AttestationIssuer.
  {
    cv::ClassBuilder b(m, "AttestationIssuer",
                       "Server-side issuer of attestations.\n"
                       "\n"
                       "Builds an attestation for a license's status, valid from now for the\n"
                       "given time-to-live, and signs its canonical bytes when a signer is set.");
    const py::object day = cv::call_kw(timedelta, {CV_KEY("hours")}, {py::int_(24)});
    b.method(fn("__init__", issuer_init,
                {"self", {"issuer_kid", str_t}, {"signer", cv::no_ann(), none},
                 {"default_ttl", timedelta, day}},
                py::object()));
    FnSpec issue = with_own(fn(
        "issue", issuer_issue,
        {"self", {"license_id", str_t}, {"status", LicenseStatus},
         {"binding_hash", str_t, py::str("")},
         {"entitlements", subscript(Optional, list_str), none},
         {"ttl", subscript(Optional, timedelta), none}, {"revocation_epoch", int_t, py::int_(0)}},
        Attestation,
        "Issue a new attestation.\n"
        "\n"
        "Args:\n"
        "    license_id: License the attestation is about\n"
        "    status: Current license status\n"
        "    binding_hash: Expected binding hash\n"
        "    entitlements: Active entitlements\n"
        "    ttl: Validity window (default: the issuer's default_ttl)\n"
        "    revocation_epoch: Epoch of the revocation set checked against\n"
        "    **metadata: Additional data\n"
        "\n"
        "Returns:\n"
        "    The attestation, signed when the issuer has a signer"));
    issue.varkw = "metadata";
    b.method(std::move(issue));
    m.set("AttestationIssuer", b.plain());
  }
}
