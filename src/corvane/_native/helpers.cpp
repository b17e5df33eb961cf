// Base64 forms, truth tests, readers, calls, time and hash helpers.
#include "corvane/_native/runtime.hpp"

#include <datetime.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace cv {
namespace {

const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of a base64url/standard alphabet character, or -1.
constexpr std::array<signed char, 256> make_decode_table() {
  // The two alphabets differ only in their last two characters, so one table serves both: '+' and
  // '-' give 62, '/' and '_' give 63. The fill with -1 must come first, because 0 is the value of
  // 'A' and can't mark a character as unknown.
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) {
    t[static_cast<unsigned char>(kStd[i])] = static_cast<signed char>(i);
    t[static_cast<unsigned char>(kUrl[i])] = static_cast<signed char>(i);
  }
  return t;
}
constexpr auto kDecode = make_decode_table();

// The same values placed at the bits of the character's position in a group of
// four (shift 18, 12, 6, 0); a character outside the alphabets sets bit 31,
// which no valid group sets.
struct ShiftedTables {
  uint32_t t[4][256];
};
constexpr ShiftedTables make_shifted() {
  ShiftedTables s{};
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 256; ++c) {
      // For 'T' (value 19) at position 0 the entry is 19 << 18 = 0x4C0000. Four such entries fill
      // 24 bits without overlapping, so OR-ing them gives the three bytes of the group.
      s.t[k][c] = kDecode[c] < 0 ? 0x80000000u : uint32_t(kDecode[c]) << (18 - 6 * k);
    }
  }
  return s;
}
constexpr ShiftedTables kShifted = make_shifted();

}  // namespace

namespace {

// Two characters for every twelve bits: the encoder writes four characters
// with two look-ups.
struct PairTable {
  char t[4096][2];
};
constexpr PairTable make_pairs(const char* a) {
  PairTable p{};
  // The index is the twelve bits: the upper six choose the first character, the lower six the
  // second. Index 1238 is 19 * 64 + 22, so it holds "TW" in the standard alphabet.
  for (int i = 0; i < 4096; ++i) {
    p.t[i][0] = a[i >> 6];
    p.t[i][1] = a[i & 63];
  }
  return p;
}
constexpr PairTable kStdPairs = make_pairs(kStd);
constexpr PairTable kUrlPairs = make_pairs(kUrl);

}  // namespace

// Whole groups give four characters each. A tail of one or two bytes gives four with padding,
// otherwise one more than its byte count: n = 4 takes 8 characters padded and 6 unpadded, n = 5
// takes 8 and 7.
size_t b64_size(size_t n, bool pad) {
  const size_t tail = n % 3;
  return n / 3 * 4 + (tail ? (pad ? 4 : tail + 1) : 0);
}

// Writes exactly b64_size(n, pad) characters and no terminator, so the caller must provide that
// much room at q. The flags given here must match those used for the size.
void b64_encode_to(char* q, const unsigned char* p, size_t n, bool urlsafe, bool pad) {
  const char* a = urlsafe ? kUrl : kStd;
  const PairTable& pairs = urlsafe ? kUrlPairs : kStdPairs;
  const size_t tail = n % 3;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // The bytes of "Man" (4D 61 6E) make v = 0x4D616E. Its upper half 0x4D6 looks up "TW" and its
    // lower half 0x16E looks up "Fu".
    unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8) | p[i + 2];
    std::memcpy(q, pairs.t[v >> 12], 2);
    std::memcpy(q + 2, pairs.t[v & 0xfff], 2);
    q += 4;
  }
  if (tail) {
    // The missing bytes count as zero bits. A single 'M' (4D) gives v = 0x4D0000, whose first two
    // six-bit values are 19 and 16: "TQ", then "==" if padded.
    unsigned v = unsigned(p[i]) << 16;
    if (tail == 2) v |= unsigned(p[i + 1]) << 8;
    *q++ = a[(v >> 18) & 63];
    *q++ = a[(v >> 12) & 63];
    if (tail == 2) *q++ = a[(v >> 6) & 63];
    if (pad) {
      *q++ = '=';
      if (tail == 1) *q++ = '=';
    }
  }
}

// A maximum character of 127 makes a compact ASCII string with one byte per character, so the
// encoder can write straight into its storage. That is allowed only because nobody else holds the
// new string yet; for n = 0 the encoder writes nothing.
py::str b64_encode_raw(const unsigned char* p, size_t n, bool urlsafe, bool pad) {
  py::str out = steal(PyUnicode_New(static_cast<Py_ssize_t>(b64_size(n, pad)), 127));
  b64_encode_to(reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(out.ptr())), p, n, urlsafe, pad);
  return out;
}

// Grows the string once and encodes in place behind the old contents. The input must not lie
// inside `out`, since the resize may move its buffer.
void b64_append(std::string& out, const unsigned char* p, size_t n, bool urlsafe, bool pad) {
  const size_t at = out.size();
  out.resize(at + b64_size(n, pad));
  b64_encode_to(out.data() + at, p, n, urlsafe, pad);
}

namespace {

// Decodes text of base64 alphabet characters whose length the re-padding
// completes (not 4k+1); null for anything else. The platform decoder's
// result is fixed for such text; leftover bits of a short last group are
// dropped, as its non-strict mode drops them.
py::object decode_plain(const unsigned char* p, Py_ssize_t n) {
  if (n % 4 == 1) return py::object();
  const Py_ssize_t full = n / 4, rest = n % 4;
  // The short last group is checked before anything is allocated. The code after the main loop
  // relies on it: it shifts the table values as unsigned numbers, where a -1 would set every bit.
  for (Py_ssize_t i = full * 4; i < n; ++i) {
    if (kDecode[p[i]] < 0) return py::object();
  }
  // A rest of two characters carries one byte and a rest of three carries two, so six characters
  // give 3 + 1 = 4 bytes.
  const Py_ssize_t size = full * 3 + (rest ? rest - 1 : 0);
  py::object out = steal(PyBytes_FromStringAndSize(nullptr, size));
  auto* q = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out.ptr()));
  Py_ssize_t i = 0;
  const auto& t = kShifted.t;
  for (Py_ssize_t g = 0; g < full; ++g, i += 4) {
    // One test of bit 31 covers all four characters, as the OR keeps the bit if even one look-up
    // set it. On failure the partly filled bytes object is dropped with `out`.
    const uint32_t v = t[0][p[i]] | t[1][p[i + 1]] | t[2][p[i + 2]] | t[3][p[i + 3]];
    if (v & 0x80000000u) return py::object();  // a character outside the alphabets
    q[0] = static_cast<unsigned char>(v >> 16);
    q[1] = static_cast<unsigned char>(v >> 8);
    q[2] = static_cast<unsigned char>(v);
    q += 3;
  }
  if (rest >= 2) {
    // "TQ" gives 19 << 18 | 16 << 12 = 0x4D0000, and the top byte 4D is the result.
    unsigned v = (unsigned(kDecode[p[i]]) << 18) | (unsigned(kDecode[p[i + 1]]) << 12) |
                 (rest == 3 ? unsigned(kDecode[p[i + 2]]) << 6 : 0u);
    *q++ = static_cast<unsigned char>(v >> 16);
    if (rest == 3) *q++ = static_cast<unsigned char>(v >> 8);
  }
  return out;
}

}  // namespace

// Appends the '=' characters that bring the length to a multiple of four: length 6 gets two,
// length 5 gets three, and length 8 or 0 returns the object itself. Only the length is looked at,
// not whether the characters are valid. The padding is a str, so bytes input that needs padding
// fails in the addition.
py::object b64_repad(py::handle text) {
  Py_ssize_t len = PyObject_Length(text.ptr());
  if (len < 0) throw_error();
  const Py_ssize_t padding = 4 - len % 4;
  if (padding == 4) return py::reinterpret_borrow<py::object>(text);
  py::object eq = steal(PyUnicode_FromStringAndSize("===", padding));
  return steal(PyNumber_Add(text.ptr(), eq.ptr()));
}

// A null result is no error: it tells the caller that this text is not of the simple form and must
// go to the general decoder. Only exact str and bytes are read, since a subclass could behave
// differently. Empty text decodes to empty bytes.
py::object b64_decode_canonical(py::handle text, bool urlsafe) {
  PyObject* t = text.ptr();
  const unsigned char* p;
  Py_ssize_t n;
  if (PyUnicode_CheckExact(t) && PyUnicode_IS_ASCII(t)) {
    p = static_cast<const unsigned char*>(PyUnicode_DATA(t));
    n = PyUnicode_GET_LENGTH(t);
  } else if (PyBytes_CheckExact(t)) {
    p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(t));
    n = PyBytes_GET_SIZE(t);
  } else {
    return py::object();
  }
  if (n % 4) return py::object();
  // At most two '=' are taken off the end. In "TQ==" the body is "TQ"; in "T===" one '=' stays in
  // the body, is not in the table, and makes decode_plain refuse the text.
  Py_ssize_t body = n;
  while (body > 0 && n - body < 2 && p[body - 1] == '=') --body;
  if (body % 4 == 1) return py::object();
  // The standard decoder drops '-' and '_' as characters outside its
  // alphabet: such text is its business.
  if (!urlsafe) {
    for (Py_ssize_t i = 0; i < body; ++i) {
      if (p[i] == '-' || p[i] == '_') return py::object();
    }
  }
  return decode_plain(p, body);
}

// The truth test can run Python code (`__bool__` or `__len__`), so it can fail; the negative
// result must not be taken for true.
bool truthy(py::handle o) {
  int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw_error();
  return r != 0;
}

// A missing key gives None, just like a key stored with the value None. Only an exact dict is read
// directly, because a subclass may define its own `get`.
py::object dict_get(py::handle d, PyObject* key) {
  if (PyDict_CheckExact(d.ptr())) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key);
    if (v) return py::reinterpret_borrow<py::object>(v);
    // A null from the look-up means either a missing key or a failed hash or comparison; only the
    // pending exception tells them apart.
    if (PyErr_Occurred()) throw_error();
    return py::none();
  }
  return call_method(d, CV_KEY("get"), key);
}

py::object dict_get(py::handle d, PyObject* key, py::handle default_) {
  if (PyDict_CheckExact(d.ptr())) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key);
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw_error();
    return py::reinterpret_borrow<py::object>(default_);
  }
  return call_method(d, CV_KEY("get"), key, default_);
}

// Called with the exception of a failed attribute read pending, and returns null with an exception
// still pending. That lets a caller return its result directly as its own failure.
PyObject* get_attr_failed(PyObject* o, PyObject* name) {
  // An AttributeError not yet given an attribute name or object gets both,
  // for the interpreter's "Did you mean" hint.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
  PyObject* exc = PyErr_GetRaisedException();
  if (PyErr_GivenExceptionMatches(exc, PyExc_AttributeError)) {
    auto* e = reinterpret_cast<PyAttributeErrorObject*>(exc);
    // An exception that already carries a name or an object came from a deeper read or was filled
    // in by its raiser, so it is left alone.
    if (!e->name && !e->obj) {
      if (PyObject_SetAttr(exc, CV_KEY("name"), name) < 0 ||
          PyObject_SetAttr(exc, CV_KEY("obj"), o) < 0) {
        // The failure to set the attribute is now the pending exception, so the first one is
        // released instead of being put back.
        Py_DECREF(exc);
        return nullptr;
      }
    }
  }
  PyErr_SetRaisedException(exc);
  return nullptr;
}

// True when a read of `name` can be answered by the instance dictionary alone: the type uses the
// generic attribute read, its instances have a managed dictionary, and no class in its hierarchy
// defines the name. A class with `__getattr__` or `__getattribute__` has another tp_getattro and
// fails the first test.
bool reads_plainly(PyTypeObject* type, PyObject* name) {
  return type->tp_getattro == PyObject_GenericGetAttr &&
         PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) && !_PyType_Lookup(type, name);
}

// Tests each name on the type and, on success, remembers the type with its version tag. A type
// without a valid tag still gets true but is not remembered, as a later change could not be
// noticed.
bool PlainReads::check(PyTypeObject* type) {
  for (PyObject* name : names_) {
    if (!reads_plainly(type, name)) return false;
  }
  // The lookups gave the class a version tag, which changes with every later
  // change of the class or its bases.
  if (type->tp_version_tag != 0 && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
    type_ = type;
    tag_ = type->tp_version_tag;
  }
  return true;
}


// Unlike dict_get, a missing key is an error here, and the object's own `__getitem__` or
// `__missing__` takes part.
py::object get_item(py::handle d, PyObject* key) {
  return steal(PyObject_GetItem(d.ptr(), key));
}

// In these overloads the count passed to the vectorcall includes the object itself as argument 0.
// Plain methods are then called with it directly, without a bound method being built first.
py::object call_method(py::handle o, PyObject* name) {
  PyObject* args[] = {o.ptr()};
  return steal(PyObject_VectorcallMethod(name, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
py::object call_method(py::handle o, PyObject* name, py::handle a) {
  PyObject* args[] = {o.ptr(), a.ptr()};
  return steal(PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
py::object call_method(py::handle o, PyObject* name, py::handle a, py::handle b) {
  PyObject* args[] = {o.ptr(), a.ptr(), b.ptr()};
  return steal(PyObject_VectorcallMethod(name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
py::object call_method(py::handle o, PyObject* name, py::handle a, py::handle b, py::handle c) {
  PyObject* args[] = {o.ptr(), a.ptr(), b.ptr(), c.ptr()};
  return steal(PyObject_VectorcallMethod(name, args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Calls with positional and keyword arguments; names[i] belongs to values[i]. The stack holds
// borrowed references, so the caller must keep the arguments alive until the call returns. With
// one positional v and one keyword x the stack is [free, v, x], and the count passed is 1, because
// keyword values are described by the names tuple alone.
py::object call(py::handle callable, std::initializer_list<py::handle> args,
                std::initializer_list<PyObject*> names,
                std::initializer_list<py::handle> values) {
  if (names.size() != values.size()) throw std::logic_error("call: keyword count mismatch");
  // Slot 0 is free for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET); small
  // calls need no allocation.
  const size_t total = 1 + args.size() + values.size();
  PyObject* small[16];
  std::vector<PyObject*> large;
  PyObject** stack = small;
  // The limit includes the free slot, so up to 15 arguments fit into the local array.
  if (total > 16) {
    large.resize(total);
    stack = large.data();
  }
  size_t at = 1;
  for (py::handle a : args) stack[at++] = a.ptr();
  for (py::handle v : values) stack[at++] = v.ptr();
  Owned kwnames;  // the call may run on a thread that is ended at shutdown
  if (names.size()) {
    kwnames = Owned::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    size_t i = 0;
    // PyTuple_SET_ITEM takes over a reference, hence the new one made for each name.
    for (PyObject* name : names) PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(name));
  }
  return steal(PyObject_Vectorcall(callable.ptr(), stack + 1,
                                   args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   kwnames.get()));
}

py::object call_kw(py::handle callable, std::initializer_list<PyObject*> names,
                   std::initializer_list<py::handle> values) {
  return call(callable, {}, names, values);
}

namespace {

PyDateTime_CAPI* g_datetime_api = nullptr;  // set under the GIL at load

// The current time in UTC as datetime.now(timezone.utc) reads it: the system
// clock (CLOCK_REALTIME, as the interpreter reads it) floored to
// microseconds, split into its UTC fields.
void read_clock(UtcNow& now) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw_error();
  }
  const long long secs = static_cast<long long>(ts.tv_sec);
  // The nanoseconds are never negative, even for times before 1970, so the plain division already
  // rounds down.
  now.microsecond = static_cast<int>(ts.tv_nsec / 1000);
  long long days = secs / 86400, rest = secs % 86400;
  // C++ division rounds towards zero. For secs = -1 it gives day 0 and rest -1, which become day
  // -1 and 86399: 23:59:59 on the day before.
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  // The date of the last day read is kept: it changes once a day.
  static long long last_days = 0;
  static int last_year = 0, last_month = 0, last_day = 0;
  const int r = static_cast<int>(rest);
  now.hour = r / 3600;
  now.minute = r / 60 % 60;
  now.second = r % 60;
  // Year 0 marks the remembered date as empty. It is needed because last_days starts at 0, which
  // is also a real day.
  if (last_year != 0 && days == last_days) {
    now.year = last_year;
    now.month = last_month;
    now.day = last_day;
    return;
  }
  // Civil date of a day count from 1970-01-01 (proleptic Gregorian).
  const long long z = days + 719468;
  // The count starts at 1 March of year 0, so that a leap day is the last day of its year. Eras
  // are 400 years or 146097 days; the correction makes the division round down for negative
  // counts.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // `mp` is the month counted from March = 0. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and
  // mp 10, hence day 1, month 1 and year 369 + 1600 + 1 = 1970.
  const long long mp = (5 * doy + 2) / 153;
  now.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  now.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the year that began in March, so they belong to the next calendar
  // year.
  const long long year = yoe + era * 400 + (now.month <= 2);
  if (year < 1 || year > 9999) {
    PyErr_Format(PyExc_ValueError, "year %lld is out of range", year);
    throw_error();
  }
  now.year = static_cast<int>(year);
  // The remembered date is written only after the range check, so a failed reading leaves the
  // former one in place.
  last_days = days;
  last_year = now.year;
  last_month = now.month;
  last_day = now.day;
}

}  // namespace

namespace {

// The namespace, and its version, in which both names were last found bound
// to the interpreter's own classes. A dict's version changes with every
// change of the dict and is never given to another state of any dict, so an
// equal version means the same two bindings.
PyObject* g_clock_ns = nullptr;  // compared only, never dereferenced
uint64_t g_clock_version = 0;

}  // namespace

// Returns false when the module's `datetime` or `timezone` is missing or bound to something else,
// for instance a test's replacement. The caller must then evaluate the expression through the
// names. Only one namespace is remembered: a call from another module repeats the look-ups and, on
// success, takes the place over.
bool clock_utc(const Call& c, UtcNow& now) {
  static PyObject* const k_datetime = intern("datetime");
  static PyObject* const k_timezone = intern("timezone");
  PyDateTime_CAPI* api = g_datetime_api;
  if (!api) return false;
  PyObject* ns = c.globals().ptr();
  const uint64_t version = dict_version(ns);
  if (ns == g_clock_ns && version == g_clock_version) {
    read_clock(now);
    return true;
  }
  // Both names bound in the module to the interpreter's own classes, which
  // nobody can change: their `now` reads the clock and runs no Python code.
  PyObject* datetime = PyDict_GetItemWithError(ns, k_datetime);
  // The second look-up is skipped if the first found nothing, so that it does not run with an
  // exception pending.
  PyObject* timezone = datetime ? PyDict_GetItemWithError(ns, k_timezone) : nullptr;
  if (datetime == reinterpret_cast<PyObject*>(api->DateTimeType) &&
      timezone == reinterpret_cast<PyObject*>(Py_TYPE(api->TimeZone_UTC))) {
    // The version was read before the lookups: had they changed the dict,
    // it is already older than the dict, and the next call looks again.
    g_clock_ns = ns;
    g_clock_version = version;
    read_clock(now);
    return true;
  }
  if (PyErr_Occurred()) throw_error();
  return false;
}

// Needs the datetime API loaded; a true result of clock_utc guarantees that.
py::object utc_datetime(const UtcNow& now) {
  PyDateTime_CAPI* api = g_datetime_api;
  return steal(api->DateTime_FromDateAndTime(now.year, now.month, now.day, now.hour, now.minute,
                                             now.second, now.microsecond, api->TimeZone_UTC,
                                             api->DateTimeType));
}

// Returns -1, 0 or 1 as `now` is before, equal to or after `dt`. The fields are read from the
// object's memory without a type check, so `dt` must first have passed is_utc_datetime.
int compare_utc(const UtcNow& now, py::handle dt) {
  PyObject* o = dt.ptr();
  const int a[] = {now.year, now.month, now.day, now.hour, now.minute, now.second,
                   now.microsecond};
  const int b[] = {PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o),
                   PyDateTime_DATE_GET_HOUR(o), PyDateTime_DATE_GET_MINUTE(o),
                   PyDateTime_DATE_GET_SECOND(o), PyDateTime_DATE_GET_MICROSECOND(o)};
  // The fields run from year to microsecond, so the first difference decides: 1 May 00:00 against
  // 30 April 23:59 is settled at the month, and the smaller day no longer counts.
  for (int i = 0; i < 7; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// Compares by identity: a subclass of datetime, or another zone object whose offset happens to be
// zero, gives false.
bool is_utc_datetime(py::handle dt) {
  PyDateTime_CAPI* api = g_datetime_api;
  return api && Py_TYPE(dt.ptr()) == api->DateTimeType &&
         PyDateTime_DATE_GET_TZINFO(dt.ptr()) == api->TimeZone_UTC;
}

// The slow path reads the names from the module, so a replaced class is called and a missing name
// raises its usual error.
py::object now_utc(const Call& c) {
  static PyObject* const k_datetime = intern("datetime");
  static PyObject* const k_timezone = intern("timezone");
  static PyObject* const k_now = intern("now");
  static PyObject* const k_utc = intern("utc");
  UtcNow fields;
  if (clock_utc(c, fields)) return utc_datetime(fields);
  // As the interpreter evaluates datetime.now(timezone.utc): the callee
  // first, then the argument.
  Owned now = attr(c.g(k_datetime), k_now);
  Owned utc = attr(c.g(k_timezone), k_utc);
  return call1(now.h(), utc.h());
}

void load_datetime_api() {
  if (g_datetime_api) return;
  // PyCapsule_Import would replace an import error with its own text: the
  // module's own import error passes as it is.
  py::object module = steal(PyImport_ImportModule("datetime"));
  py::object capsule = attr(module, CV_KEY("datetime_CAPI"));
  auto* api = static_cast<PyDateTime_CAPI*>(PyCapsule_GetPointer(capsule.ptr(),
                                                                  PyDateTime_CAPSULE_NAME));
  if (!api) throw_error();
  // Set only after every step has succeeded, so a failed import leaves the pointer null and the
  // next call tries again.
  g_datetime_api = api;
}

namespace {

// For code that can't go on without the API. Functions with a fallback, such as clock_utc and
// from_iso, read g_datetime_api themselves and treat null as "not available".
PyDateTime_CAPI* datetime_api() {
  if (!g_datetime_api) {
    // Only reachable from a module whose body does not import datetime.
    PyErr_SetString(PyExc_SystemError, "datetime C API used by a module that did not load it");
    throw_error();
  }
  return g_datetime_api;
}

}  // namespace

void* datetime_api_raw() { return datetime_api(); }

namespace {

// An exact datetime that is naive or in timezone.utc: its fields alone fix
// what isoformat() and (for UTC) timestamp() give.
enum class Zone { kOther, kNaive, kUtc };
// kOther is the answer for everything the direct paths must not handle: subclasses, which may
// override methods, and any zone other than the timezone.utc object.
Zone plain_zone(PyObject* o) {
  PyDateTime_CAPI* api = datetime_api();
  if (Py_TYPE(o) != api->DateTimeType) return Zone::kOther;
  PyObject* tz = PyDateTime_DATE_GET_TZINFO(o);
  if (tz == Py_None) return Zone::kNaive;
  if (tz == api->TimeZone_UTC) return Zone::kUtc;
  return Zone::kOther;
}

// Days from 1970-01-01 to the proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // The inverse of the calendar arithmetic in read_clock, also with years that start in March. For
  // 1970-01-01, y becomes 1969, giving era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080
  // - 719468 = 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Writes two digits with a leading zero and moves the caller's pointer past them; v must be from 0
// to 99.
void put2(char*& p, int v) {
  *p++ = static_cast<char>('0' + v / 10);
  *p++ = static_cast<char>('0' + v % 10);
}

}  // namespace

// Returns false without touching `out` if the datetime is not plain UTC or lies too far from 1970,
// about 285 years either way. The caller then has to ask the object itself.
bool unix_seconds_native(PyObject* o, long long& out) {
  if (plain_zone(o) != Zone::kUtc) return false;
  long long days = days_from_civil(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o),
                                   PyDateTime_GET_DAY(o));
  long long us = ((days * 86400 + PyDateTime_DATE_GET_HOUR(o) * 3600 +
                   PyDateTime_DATE_GET_MINUTE(o) * 60 + PyDateTime_DATE_GET_SECOND(o)) *
                  1000000LL) + PyDateTime_DATE_GET_MICROSECOND(o);
  // timestamp() is the correctly rounded quotient us / 10**6; below 2**53
  // the double division gives exactly that, and int() truncates it.
  if (us >= (1LL << 53) || us <= -(1LL << 53)) return false;
  // Truncation goes towards zero, not down: half a second past 23:59:58 on 31 December 1969 is
  // -1500000 microseconds, -1.5 seconds, and gives -1.
  out = static_cast<long long>(static_cast<double>(us) / 1e6);
  return true;
}

py::object unix_seconds(py::handle dt) {
  static PyObject* const k_timestamp = intern("timestamp");
  long long seconds;
  if (unix_seconds_native(dt.ptr(), seconds)) return steal(PyLong_FromLongLong(seconds));
  // Naive datetimes come here too, because timestamp() reads them as local time, which the fields
  // alone don't determine.
  py::object ts = call_method(dt, k_timestamp);
  return steal(PyNumber_Long(ts.ptr()));
}

namespace {

// isoformat() of a datetime whose zone is plain (naive or UTC) into `buf`
// (at least 32 characters); returns the length.
size_t iso_chars(char* buf, PyObject* o, Zone zone) {
  char* p = buf;
  int year = PyDateTime_GET_YEAR(o);
  *p++ = static_cast<char>('0' + year / 1000);
  *p++ = static_cast<char>('0' + year / 100 % 10);
  put2(p, year % 100);
  *p++ = '-';
  put2(p, PyDateTime_GET_MONTH(o));
  *p++ = '-';
  put2(p, PyDateTime_GET_DAY(o));
  *p++ = 'T';
  put2(p, PyDateTime_DATE_GET_HOUR(o));
  *p++ = ':';
  put2(p, PyDateTime_DATE_GET_MINUTE(o));
  *p++ = ':';
  put2(p, PyDateTime_DATE_GET_SECOND(o));
  // As in isoformat(), a zero fraction is left out altogether; otherwise six digits are written,
  // so 1500 microseconds become ".001500". The longest result is 19 + 7 + 6 = 32 characters, and
  // no terminator is added.
  if (int us = PyDateTime_DATE_GET_MICROSECOND(o)) {
    *p++ = '.';
    for (int div = 100000; div; div /= 10) *p++ = static_cast<char>('0' + us / div % 10);
  }
  if (zone == Zone::kUtc) {
    for (char ch : {'+', '0', '0', ':', '0', '0'}) *p++ = ch;
  }
  return static_cast<size_t>(p - buf);
}

}  // namespace

py::object isoformat(py::handle dt) {
  static PyObject* const k_isoformat = intern("isoformat");
  Zone zone = plain_zone(dt.ptr());
  if (zone == Zone::kOther) return call_method(dt, k_isoformat);
  char buf[40];
  size_t n = iso_chars(buf, dt.ptr(), zone);
  return steal(PyUnicode_DecodeASCII(buf, static_cast<Py_ssize_t>(n), nullptr));
}

// Appends to `out` and returns true, or leaves it unchanged and returns false when the object's
// own isoformat() has to be called.
bool isoformat_native(std::string& out, py::handle dt) {
  Zone zone = plain_zone(dt.ptr());
  if (zone == Zone::kOther) return false;
  char buf[40];
  out.append(buf, iso_chars(buf, dt.ptr(), zone));
  return true;
}

py::object from_unix(const Call& c, py::handle v) {
  static PyObject* const k_datetime = intern("datetime");
  static PyObject* const k_timezone = intern("timezone");
  static PyObject* const k_fromtimestamp = intern("fromtimestamp");
  static PyObject* const k_utc = intern("utc");
  py::object datetime = c.g(k_datetime);
  PyDateTime_CAPI* api = datetime_api();
  // The exact int test keeps out floats, whose fractions need rounding, and bool, which is a
  // subclass of int.
  if (datetime.ptr() == reinterpret_cast<PyObject*>(api->DateTimeType) && PyLong_CheckExact(v.ptr())) {
    // The real datetime.fromtimestamp(seconds, timezone.utc) of whole
    // seconds within the years 1 to 9999 is the calendar reading of them.
    py::object timezone = c.g(k_timezone);
    int overflow = 0;
    const long long t = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (timezone.ptr() == reinterpret_cast<PyObject*>(Py_TYPE(api->TimeZone_UTC)) && !overflow &&
        t >= -62135596800LL && t <= 253402300799LL) {
      // The shift by 86399 rounds the day down for negative times: t = -1 gives day -1 and secs
      // 86399, which is 23:59:59 on 31 December 1969.
      const long long days = (t >= 0 ? t : t - 86399) / 86400, secs = t - days * 86400;
      const long long z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
      const long long doe = z - era * 146097;
      const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
      const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
      const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
      const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
      const int year = static_cast<int>(yoe + era * 400 + (month <= 2));
      return steal(api->DateTime_FromDateAndTime(
          year, month, day, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
          static_cast<int>(secs % 60), 0, api->TimeZone_UTC, api->DateTimeType));
    }
    if (PyErr_Occurred()) throw_error();
    // Seconds outside the range, or a replaced `timezone`, go through the class's own method,
    // which reports its own errors.
    return call(attr(datetime, k_fromtimestamp), {v, attr(timezone, k_utc)});
  }
  py::object from = attr(datetime, k_fromtimestamp);
  py::object utc = attr(c.g(k_timezone), k_utc);
  return call(from, {v, utc});
}

namespace {

// Returns the value of n decimal digits, or -1 if a character is not a digit. The callers' range
// checks turn that -1 into a refusal.
inline int digits(const Py_UCS1* p, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    // The subtraction is unsigned, so characters below '0' wrap round to huge numbers and one
    // comparison rejects both sides.
    const unsigned d = static_cast<unsigned>(p[i]) - '0';
    if (d > 9) return -1;
    v = v * 10 + static_cast<int>(d);
  }
  return v;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  // The month must be from 1 to 12, since it is used as an index without a check.
  return kDays[month - 1];
}

}  // namespace

// Accepts only the forms that iso_chars writes for UTC: 25 characters without a fraction, 32 with
// six digits of it. Null means "not this form", not that the text is invalid; from_iso then hands
// it to fromisoformat, which decides.
py::object parse_iso_utc(py::handle text) {
  PyObject* s = text.ptr();
  if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s)) return py::object();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  if (n != 25 && n != 32) return py::object();
  const Py_UCS1* p = PyUnicode_1BYTE_DATA(s);
  if (p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[13] != ':' || p[16] != ':') {
    return py::object();
  }
  const int year = digits(p, 4), month = digits(p + 5, 2), day = digits(p + 8, 2);
  const int hour = digits(p + 11, 2), minute = digits(p + 14, 2), second = digits(p + 17, 2);
  int micro = 0;
  const Py_UCS1* zone = p + 19;
  if (n == 32) {
    if (p[19] != '.') return py::object();
    micro = digits(p + 20, 6);
    zone = p + 26;
  }
  if (std::memcmp(zone, "+00:00", 6) != 0) return py::object();
  if (year < 1 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59 || micro < 0) {
    return py::object();
  }
  // Must follow the check of the month, which days_in_month relies on. It refuses 29 February in
  // 2023 but lets it pass in 2024.
  if (day > days_in_month(year, month)) return py::object();
  PyDateTime_CAPI* api = datetime_api();
  return steal(api->DateTime_FromDateAndTime(year, month, day, hour, minute, second, micro,
                                             api->TimeZone_UTC, api->DateTimeType));
}

py::object from_iso(const Call& c, py::handle text) {
  py::object cls = c.g(CV_KEY("datetime"));
  // The pointer is tested here because parse_iso_utc throws when the API is not loaded, while this
  // function can still call the class.
  if (g_datetime_api && cls.ptr() == reinterpret_cast<PyObject*>(g_datetime_api->DateTimeType)) {
    if (py::object dt = parse_iso_utc(text)) return dt;
  }
  return call_method(cls, CV_KEY("fromisoformat"), text);
}

// The module's own `base64` name is used, so a replacement there takes effect. b64encode gives
// bytes, hence the decoding to str.
py::object b64encode_text(const Call& c, py::handle data) {
  py::object encoded = call_method(c.g(CV_KEY("base64")), CV_KEY("b64encode"), data);
  return call_method(encoded, CV_KEY("decode"), py::str("ascii"));
}

py::object b64decode(const Call& c, py::handle text) {
  return call_method(c.g(CV_KEY("base64")), CV_KEY("b64decode"), text);
}

py::object timedelta(const Call& c, PyObject* unit, long amount) {
  static PyObject* const k_timedelta = intern("timedelta");
  py::object cls = c.g(k_timedelta);
  PyDateTime_CAPI* api = g_datetime_api;
  if (api && cls.ptr() == reinterpret_cast<PyObject*>(api->DeltaType)) {
    // The interpreter's own class: the span made directly, normalised (and
    // its range checked) as the constructor does.
    long long seconds = 0;
    // The units are compared by pointer. An equal string that is another object matches none of
    // them and goes to the constructor, with the same result.
    if (unit == CV_KEY("days")) {
      if (amount >= -999999999 && amount <= 999999999) {
        return steal(api->Delta_FromDelta(static_cast<int>(amount), 0, 0, 1, api->DeltaType));
      }
      seconds = -1;
    } else if (unit == CV_KEY("hours")) {
      seconds = static_cast<long long>(amount) * 3600;
    } else if (unit == CV_KEY("minutes")) {
      seconds = static_cast<long long>(amount) * 60;
    } else if (unit == CV_KEY("seconds")) {
      seconds = amount;
    } else {
      // The -1 sends the request to the constructor below, as do all negative amounts of hours,
      // minutes or seconds. The constructor also raises the error for an unknown unit or too many
      // days.
      seconds = -1;
    }
    if (seconds >= 0 && seconds < (1LL << 40)) {
      // 36 hours are 129600 seconds, passed as 1 day and 43200 seconds. The limit of 2**40 seconds
      // keeps the days at 12725829 or fewer, well within an int.
      return steal(api->Delta_FromDelta(static_cast<int>(seconds / 86400),
                                        static_cast<int>(seconds % 86400), 0, 1,
                                        api->DeltaType));
    }
  }
  py::object n = steal(PyLong_FromLong(amount));
  return call_kw(cls, {unit}, {n});
}

py::str sha256_hex(const Call& c, py::handle data) {
  static PyObject* const k_hashlib = intern("hashlib");
  static PyObject* const k_sha256 = intern("sha256");
  static PyObject* const k_hexdigest = intern("hexdigest");
  py::object h = call_method(c.g(k_hashlib), k_sha256, data);
  return call_method(h, k_hexdigest);
}

// A missing attribute gives a null object with no exception pending; any other failure of the read
// is thrown.
py::object lookup_attr(py::handle o, PyObject* name) {
  PyObject* result = nullptr;
  if (_PyObject_LookupAttr(o.ptr(), name, &result) < 0) throw_error();
  return py::reinterpret_steal<py::object>(result);
}

// Does what an import statement does at the time of the call, including the look-up of
// `__import__`, so a replaced import function is used. Without a fromlist, importing "a.b" gives
// the package a; with one it gives a.b.
py::object import_at_call(const Call& c, const char* name, py::handle fromlist) {
  static PyObject* const k_import = intern("__import__");
  PyObject* builtins = PyEval_GetBuiltins();
  if (!builtins) throw_error();
  PyObject* importer = PyDict_GetItemWithError(builtins, k_import);
  if (!importer) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
    throw_error();
  }
  // The dictionary look-up lends its reference. Code run by the import may rebind `__import__`, so
  // the function is kept alive for the length of the call.
  py::object keep = py::reinterpret_borrow<py::object>(importer);
  py::str modname(name);
  py::object level = steal(PyLong_FromLong(0));
  PyObject* from = fromlist ? fromlist.ptr() : Py_None;
  return steal(PyObject_CallFunctionObjArgs(importer, modname.ptr(), c.globals().ptr(), Py_None,
                                            from, level.ptr(), nullptr));
}

py::object import_from_at_call(const Call& c, const char* module, const char* name) {
  py::str attr_name(name);
  py::object mod = import_at_call(c, module, py::make_tuple(attr_name));
  py::object v = lookup_attr(mod, attr_name.ptr());
  if (!v) {
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw_error();
  }
  return v;
}

// Makes `handled` the exception the thread is currently handling, as inside an except block. The
// scope must end on the thread that began it, and nested scopes must end in reverse order, since
// each puts back what it found.
HandlingScope::HandlingScope(py::error_already_set& handled) {
  PyThreadState* ts = PyThreadState_Get();
  saved_ = ts->exc_info->exc_value;  // the reference moves to this scope
  ts->exc_info->exc_value = Py_NewRef(handled.value().ptr());
}

HandlingScope::~HandlingScope() {
  PyThreadState* ts = PyThreadState_Get();
  // Releases the reference taken by the constructor and gives the saved one back; the saved value
  // may be null.
  Py_XSETREF(ts->exc_info->exc_value, saved_);
}

void raise_while_handling(PyObject* exc_type, const char* message,
                          py::error_already_set& handled) {
  HandlingScope scope(handled);
  // Setting the error chains the handled one as its context.
  PyErr_SetString(exc_type, message);
  throw_error();
}

namespace {

// type(o).<name> bound to o, or the with statement's TypeError.
Owned special(PyObject* o, PyObject* name, const char* missing) {
  // As the interpreter looks up special methods: on the type, then bound.
  PyObject* m = _PyType_Lookup(Py_TYPE(o), name);  // borrowed
  if (m) {
    descrgetfunc get = Py_TYPE(m)->tp_descr_get;
    // Functions and other descriptors are bound to the object; a value without tp_descr_get is
    // used as it is. Both branches give a new reference, or null with an exception set.
    m = get ? get(m, o, reinterpret_cast<PyObject*>(Py_TYPE(o))) : Py_NewRef(m);
  } else if (!PyErr_Occurred()) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s",
                 Py_TYPE(o)->tp_name, missing);
  }
  return Owned::steal(m);
}

}  // namespace

Entered context_enter(py::handle cm) {
  static PyObject* const k_enter = intern("__enter__");
  static PyObject* const k_exit = intern("__exit__");
  Owned enter = special(cm.ptr(), k_enter, "");
  Entered ctx;
  // `__exit__` is looked up before `__enter__` runs, so an object that lacks it is refused before
  // it has acquired anything.
  ctx.exit = special(cm.ptr(), k_exit, " (missed __exit__ method)");
  ctx.value = Owned::steal(PyObject_CallNoArgs(enter.get()));
  return ctx;
}

// Takes over the reference to `failure`; null means the body ended normally, and the result of
// `__exit__` is then ignored. Otherwise a true result suppresses the failure and the function
// returns, while a false one raises it again.
void context_exit(Entered& ctx, PyObject* failure) {
  if (!failure) {
    PyObject* args[] = {Py_None, Py_None, Py_None};
    Owned r = Owned::steal(PyObject_Vectorcall(ctx.exit.get(), args, 3, nullptr));
    return;
  }
  Owned exc = Owned::steal(failure);
  PyObject* tb = PyException_GetTraceback(failure);
  Owned tb_ref = Owned::steal(tb ? tb : Py_NewRef(Py_None));
  PyObject* args[] = {reinterpret_cast<PyObject*>(Py_TYPE(failure)), failure, tb_ref.get()};
  PyObject* r = PyObject_Vectorcall(ctx.exit.get(), args, 3, nullptr);
  if (!r) {
    PyObject* raised = PyErr_GetRaisedException();
    // The exception raised by `__exit__` gets the body's failure as its context, and
    // PyException_SetContext takes over the reference. If `__exit__` raised the same exception
    // again, this is skipped, as it would become its own context.
    if (raised && raised != failure) PyException_SetContext(raised, exc.release());
    PyErr_SetRaisedException(raised);
    throw_error();
  }
  Owned result = Owned::steal(r);
  int suppress = PyObject_IsTrue(r);
  if (suppress < 0) throw_error();
  if (suppress) return;
  PyErr_SetRaisedException(exc.release());
  throw_error();
}

// Does the work of `a, b = value`. A tuple or list of another length also takes the iterator path,
// which produces the matching error. On a failure there, `a` and `b` may already have been
// assigned.
void unpack_pair(py::handle value, py::object& a, py::object& b) {
  PyObject* v = value.ptr();
  if ((PyTuple_CheckExact(v) || PyList_CheckExact(v)) && PySequence_Fast_GET_SIZE(v) == 2) {
    a = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(v, 0));
    b = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(v, 1));
    return;
  }
  PyObject* raw = PyObject_GetIter(v);
  if (!raw) {
    // Only a type that offers no iteration at all gets the unpacking message; a TypeError raised
    // inside its `__iter__` passes unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr &&
        !PySequence_Check(v)) {
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(v)->tp_name);
    }
    throw_error();
  }
  py::object it = py::reinterpret_steal<py::object>(raw);
  py::object* slots[] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    PyObject* item = PyIter_Next(it.ptr());
    if (!item) {
      if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      }
      throw_error();
    }
    *slots[i] = py::reinterpret_steal<py::object>(item);
  }
  // A third item has to be asked for to learn that there are too many. If none comes, the iterator
  // may have ended or failed, and the check after it tells which.
  if (PyObject* extra = PyIter_Next(it.ptr())) {
    Py_DECREF(extra);
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    throw_error();
  }
  if (PyErr_Occurred()) throw_error();
}

// The name must exist among the builtins: this look-up sets no exception for a missing one.
py::object builtin(const char* name) {
  return borrow(PyDict_GetItemString(PyEval_GetBuiltins(), name));
}

FnSpec fn(const char* name, Impl impl, std::vector<Param> params, py::object ret,
          const char* doc, py::object data) {
  FnSpec s;
  s.name = name;
  s.impl = impl;
  // The parameters, return object and data were received by value, so moving them into the spec
  // saves a second copy.
  s.params = std::move(params);
  s.ret = std::move(ret);
  s.doc = doc;
  s.data = std::move(data);
  return s;
}

}  // namespace cv
