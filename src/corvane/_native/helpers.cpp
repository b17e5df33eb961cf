// Base64 forms, truth tests, readers, calls, time and hash helpers.
#include "corvane/_native/runtime.hpp"

#include <array>
#include <stdexcept>
#include <vector>

namespace cv {
namespace {

const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

py::object base64_module() { return steal(PyImport_ImportModule("base64")); }

py::str ascii_str(const std::string& s) {
  return steal(PyUnicode_DecodeASCII(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
}

// Value of a base64url/standard alphabet character, or -1.
constexpr std::array<signed char, 256> make_decode_table() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) {
    t[static_cast<unsigned char>(kStd[i])] = static_cast<signed char>(i);
    t[static_cast<unsigned char>(kUrl[i])] = static_cast<signed char>(i);
  }
  return t;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

std::string b64_encode_raw(const unsigned char* p, size_t n, bool urlsafe, bool pad) {
  const char* a = urlsafe ? kUrl : kStd;
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8) | p[i + 2];
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    out.push_back(a[v & 63]);
  }
  if (n - i == 1) {
    unsigned v = unsigned(p[i]) << 16;
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (n - i == 2) {
    unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8);
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

py::str b64_std(py::handle data) {
  if (PyBytes_Check(data.ptr())) {
    auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data.ptr()));
    return ascii_str(b64_encode_raw(p, static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())), false, true));
  }
  py::object enc = base64_module().attr("b64encode")(data);
  return enc.attr("decode")("ascii");
}

py::object b64_std_decode(py::handle text) {
  return base64_module().attr("b64decode")(text);
}

py::str b64url_nopad(py::handle data) {
  if (PyBytes_Check(data.ptr())) {
    auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data.ptr()));
    return ascii_str(b64_encode_raw(p, static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())), true, false));
  }
  py::object enc = base64_module().attr("urlsafe_b64encode")(data);
  return enc.attr("decode")("ascii").attr("rstrip")("=");
}

py::object b64url_repad_decode(py::handle text) {
  PyObject* s = text.ptr();
  if (PyUnicode_Check(s) && PyUnicode_IS_ASCII(s)) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const auto* p = static_cast<const unsigned char*>(PyUnicode_DATA(s));
    bool plain = n % 4 != 1;
    for (Py_ssize_t i = 0; plain && i < n; ++i) plain = kDecode[p[i]] >= 0;
    if (plain) {
      // Only alphabet characters and a length the padding completes: the
      // decoder's result is fixed, so decode here.
      std::string out;
      out.reserve(static_cast<size_t>(n / 4 * 3 + 3));
      unsigned acc = 0;
      int bits = 0;
      for (Py_ssize_t i = 0; i < n; ++i) {
        acc = (acc << 6) | static_cast<unsigned>(kDecode[p[i]]);
        bits += 6;
        if (bits >= 8) {
          bits -= 8;
          out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
      }
      return steal(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
    }
  }
  // Everything else goes through the platform decoder for its exact result
  // and errors.
  py::object length = steal(PyLong_FromSsize_t(PyObject_Length(s)));
  if (PyErr_Occurred()) throw_error();
  Py_ssize_t len = PyLong_AsSsize_t(length.ptr());
  Py_ssize_t padding = 4 - (((len % 4) + 4) % 4);
  py::object padded = py::reinterpret_borrow<py::object>(text);
  if (padding != 4) {
    py::object eq = steal(PyUnicode_FromString(std::string(static_cast<size_t>(padding), '=').c_str()));
    padded = steal(PyNumber_Add(text.ptr(), eq.ptr()));
  }
  return base64_module().attr("urlsafe_b64decode")(padded);
}

bool truthy(py::handle o) {
  int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw_error();
  return r != 0;
}

py::object dict_get(py::handle d, PyObject* key) {
  if (PyDict_CheckExact(d.ptr())) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key);
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw_error();
    return py::none();
  }
  return call_method(d, intern("get"), key);
}

py::object dict_get(py::handle d, PyObject* key, py::handle default_) {
  if (PyDict_CheckExact(d.ptr())) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key);
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw_error();
    return py::reinterpret_borrow<py::object>(default_);
  }
  return call_method(d, intern("get"), key, default_);
}

py::object get_item(py::handle d, PyObject* key) {
  return steal(PyObject_GetItem(d.ptr(), key));
}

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

py::object call(py::handle callable, std::initializer_list<py::handle> args,
                std::initializer_list<PyObject*> names,
                std::initializer_list<py::handle> values) {
  if (names.size() != values.size()) throw std::logic_error("call: keyword count mismatch");
  std::vector<PyObject*> stack;
  stack.reserve(args.size() + values.size());
  for (py::handle a : args) stack.push_back(a.ptr());
  for (py::handle v : values) stack.push_back(v.ptr());
  py::object kwnames;
  if (names.size()) {
    kwnames = steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    size_t i = 0;
    for (PyObject* name : names) PyTuple_SET_ITEM(kwnames.ptr(), i++, Py_NewRef(name));
  }
  return steal(PyObject_Vectorcall(callable.ptr(), stack.data(), args.size(),
                                   kwnames ? kwnames.ptr() : nullptr));
}

py::object call_kw(py::handle callable, std::initializer_list<PyObject*> names,
                   std::initializer_list<py::handle> values) {
  return call(callable, {}, names, values);
}

py::object now_utc(const Call& c) {
  static PyObject* const k_datetime = intern("datetime");
  static PyObject* const k_timezone = intern("timezone");
  static PyObject* const k_now = intern("now");
  static PyObject* const k_utc = intern("utc");
  py::object utc = getattr(c.g(k_timezone), k_utc);
  return call_method(c.g(k_datetime), k_now, utc);
}

py::object unix_seconds(py::handle dt) {
  static PyObject* const k_timestamp = intern("timestamp");
  py::object ts = call_method(dt, k_timestamp);
  return steal(PyNumber_Long(ts.ptr()));
}

py::object from_unix(const Call& c, py::handle v) {
  static PyObject* const k_datetime = intern("datetime");
  static PyObject* const k_timezone = intern("timezone");
  static PyObject* const k_fromtimestamp = intern("fromtimestamp");
  static PyObject* const k_utc = intern("utc");
  py::object utc = getattr(c.g(k_timezone), k_utc);
  return call_method(c.g(k_datetime), k_fromtimestamp, v, utc);
}

py::object timedelta(const Call& c, const char* unit, long amount) {
  static PyObject* const k_timedelta = intern("timedelta");
  py::object n = steal(PyLong_FromLong(amount));
  return call_kw(c.g(k_timedelta), {intern(unit)}, {n});
}

py::str sha256_hex(const Call& c, py::handle data) {
  static PyObject* const k_hashlib = intern("hashlib");
  static PyObject* const k_sha256 = intern("sha256");
  static PyObject* const k_hexdigest = intern("hexdigest");
  py::object h = call_method(c.g(k_hashlib), k_sha256, data);
  return call_method(h, k_hexdigest);
}

}  // namespace cv
