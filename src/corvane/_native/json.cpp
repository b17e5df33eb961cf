// A JSON writer that gives, byte for byte, what the interpreter's json.dumps
// gives with ensure_ascii, allow_nan and check_circular on, for the options
// of JsonOptions; its errors are the ones json.dumps raises.
#include "corvane/_native/runtime.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace cv {
namespace {

const char kHex[] = "0123456789abcdef";

void put_u_escape(std::string& out, unsigned c) {
  char buf[6] = {'\\', 'u', kHex[(c >> 12) & 15], kHex[(c >> 8) & 15], kHex[(c >> 4) & 15],
                 kHex[c & 15]};
  out.append(buf, 6);
}

// The escape of one character that cannot stand as it is.
void put_escaped(std::string& out, Py_UCS4 c) {
  switch (c) {
    case '"': out.append("\\\"", 2); break;
    case '\\': out.append("\\\\", 2); break;
    case '\b': out.append("\\b", 2); break;
    case '\f': out.append("\\f", 2); break;
    case '\n': out.append("\\n", 2); break;
    case '\r': out.append("\\r", 2); break;
    case '\t': out.append("\\t", 2); break;
    default:
      if (c >= 0x10000) {
        Py_UCS4 v = c - 0x10000;
        put_u_escape(out, 0xd800 | ((v >> 10) & 0x3ff));
        put_u_escape(out, 0xdc00 | (v & 0x3ff));
      } else {
        put_u_escape(out, c);
      }
  }
}

inline bool plain_char(Py_UCS4 c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

void write_string(std::string& out, PyObject* s) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  out.push_back('"');
  if (kind == PyUnicode_1BYTE_KIND) {
    const auto* p = static_cast<const unsigned char*>(data);
    Py_ssize_t i = 0;
    while (i < n) {
      // Copy the longest run that needs no escape in one step.
      Py_ssize_t j = i;
      while (j < n && plain_char(p[j])) ++j;
      out.append(reinterpret_cast<const char*>(p + i), static_cast<size_t>(j - i));
      if (j == n) break;
      put_escaped(out, p[j]);
      i = j + 1;
    }
  } else {
    for (Py_ssize_t i = 0; i < n; ++i) {
      Py_UCS4 c = PyUnicode_READ(kind, data, i);
      if (plain_char(c)) {
        out.push_back(static_cast<char>(c));
      } else {
        put_escaped(out, c);
      }
    }
  }
  out.push_back('"');
}

void append_ascii(std::string& out, PyObject* s) {
  // s is a str made by repr() of a number: ASCII.
  Py_ssize_t n;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) throw_error();
  out.append(p, static_cast<size_t>(n));
}

void write_float(std::string& out, PyObject* o) {
  double v = PyFloat_AS_DOUBLE(o);
  if (v != v) {
    out.append("NaN");
  } else if (v == Py_HUGE_VAL) {
    out.append("Infinity");
  } else if (v == -Py_HUGE_VAL) {
    out.append("-Infinity");
  } else {
    py::object r = steal(PyFloat_Type.tp_repr(o));
    append_ascii(out, r.ptr());
  }
}

void write_int(std::string& out, PyObject* o) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (!overflow) {
    if (v == -1 && PyErr_Occurred()) throw_error();
    char buf[24];
    int len = snprintf(buf, sizeof buf, "%lld", v);
    out.append(buf, static_cast<size_t>(len));
    return;
  }
  py::object r = steal(PyLong_Type.tp_repr(o));
  append_ascii(out, r.ptr());
}

class Writer {
 public:
  Writer(std::string& out, const JsonOptions& o)
      : out_(out), opts_(o), item_sep_(o.item_sep), key_sep_(o.key_sep) {}
  // item_sep_ and key_sep_ are std::string_view: appended without strlen.

  void value(PyObject* o) {
    if (o == Py_None) {
      out_.append("null", 4);
    } else if (o == Py_True) {
      out_.append("true", 4);
    } else if (o == Py_False) {
      out_.append("false", 5);
    } else if (PyUnicode_Check(o)) {
      write_string(out_, o);
    } else if (PyLong_Check(o)) {
      write_int(out_, o);
    } else if (PyFloat_Check(o)) {
      write_float(out_, o);
    } else if (PyList_Check(o) || PyTuple_Check(o)) {
      guarded(o, [&] { list(o); });
    } else if (PyDict_Check(o)) {
      guarded(o, [&] { dict(o); });
    } else {
      other(o);
    }
  }

 private:
  struct Marker {
    Writer& w;
    PyObject* o;
    Marker(Writer& w_, PyObject* o_) : w(w_), o(o_) {
      if (std::find(w.stack_.begin(), w.stack_.end(), o) != w.stack_.end()) {
        throw py::value_error("Circular reference detected");
      }
      w.stack_.push_back(o);
    }
    ~Marker() { w.stack_.pop_back(); }
  };
  struct Recursion : RecursionGuard {
    Recursion() : RecursionGuard(" while encoding a JSON object") {}
  };

  template <class F>
  void guarded(PyObject* o, F&& body) {
    Recursion r;
    // Empty containers are written before the circularity check, as json does.
    if ((PyList_Check(o) && PyList_GET_SIZE(o) == 0) ||
        (PyTuple_Check(o) && PyTuple_GET_SIZE(o) == 0)) {
      out_.append("[]", 2);
      return;
    }
    if (PyDict_Check(o) && PyDict_GET_SIZE(o) == 0) {
      out_.append("{}", 2);
      return;
    }
    Marker m(*this, o);
    body();
  }

  void list(PyObject* o) {
    py::object fast = steal(PySequence_Fast(o, "_iterencode_list needs a sequence"));
    out_.push_back('[');
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
      if (i) out_.append(item_sep_);
      // Hold the element: writing it may run code (str(), a default) that
      // changes the list.
      py::object item = py::reinterpret_borrow<py::object>(
          PySequence_Fast_GET_ITEM(fast.ptr(), i));
      value(item.ptr());
    }
    out_.push_back(']');
  }

  void key(PyObject* k) {
    if (PyUnicode_Check(k)) {
      write_string(out_, k);
    } else if (PyFloat_Check(k)) {
      out_.push_back('"');
      write_float(out_, k);
      out_.push_back('"');
    } else if (k == Py_True || k == Py_False || k == Py_None) {
      out_.append(k == Py_True ? "\"true\"" : k == Py_False ? "\"false\"" : "\"null\"");
    } else if (PyLong_Check(k)) {
      out_.push_back('"');
      py::object r = steal(PyLong_Type.tp_repr(k));
      append_ascii(out_, r.ptr());
      out_.push_back('"');
    } else {
      PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                   Py_TYPE(k)->tp_name);
      throw_error();
    }
  }

  void member(bool& first, PyObject* k, PyObject* v) {
    if (!first) out_.append(item_sep_);
    first = false;
    key(k);
    out_.append(key_sep_);
    value(v);
  }

  void dict(PyObject* o) {
    out_.push_back('{');
    bool first = true;
    if (PyDict_CheckExact(o) && opts_.sort_keys && all_str_keys(o)) {
      // Text keys of one dictionary are distinct, so ordering by code point
      // is exactly what sorting the items gives.
      std::vector<std::pair<PyObject*, PyObject*>> items;
      items.reserve(static_cast<size_t>(PyDict_GET_SIZE(o)));
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(o, &pos, &k, &v)) items.emplace_back(k, v);
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        return ::cv::compare_str(a.first, b.first) < 0;
      });
      // Hold the values: writing one may run code that changes the dict.
      std::vector<py::object> hold;
      hold.reserve(items.size() * 2);
      for (auto& [k2, v2] : items) {
        hold.push_back(py::reinterpret_borrow<py::object>(k2));
        hold.push_back(py::reinterpret_borrow<py::object>(v2));
      }
      for (auto& [k2, v2] : items) member(first, k2, v2);
    } else if (PyDict_CheckExact(o) && !opts_.sort_keys) {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(o, &pos, &k, &v)) {
        // Held while written: writing may run code that changes the dict.
        py::object hk = py::reinterpret_borrow<py::object>(k);
        py::object hv = py::reinterpret_borrow<py::object>(v);
        member(first, k, v);
      }
    } else {
      py::object items = steal(PyMapping_Items(o));
      if (opts_.sort_keys && PyList_Sort(items.ptr()) < 0) throw_error();
      members(first, items.ptr());
    }
    out_.push_back('}');
  }

  void members(bool& first, PyObject* items) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
      py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items, i));
      if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) {
        throw py::value_error("items must return 2-tuples");
      }
      member(first, PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1));
    }
  }

  static bool all_str_keys(PyObject* o) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(o, &pos, &k, &v)) {
      if (!PyUnicode_CheckExact(k)) return false;
    }
    return true;
  }

  void other(PyObject* o) {
    if (!opts_.default_str) {
      // JSONEncoder.default names o.__class__.__name__.
      py::object cls = attr(o, intern("__class__"));
      py::object name = attr(cls, intern("__name__"));
      PyErr_Format(PyExc_TypeError, "Object of type %S is not JSON serializable", name.ptr());
      throw_error();
    }
    Recursion r;
    Marker m(*this, o);
    py::object s = steal(PyObject_Str(o));
    value(s.ptr());
  }

  std::string& out_;
  const JsonOptions& opts_;
  std::string_view item_sep_;
  std::string_view key_sep_;
  std::vector<PyObject*> stack_;
};

}  // namespace

int compare_str(PyObject* a, PyObject* b) {
  const int ka = PyUnicode_KIND(a), kb = PyUnicode_KIND(b);
  const Py_ssize_t na = PyUnicode_GET_LENGTH(a), nb = PyUnicode_GET_LENGTH(b);
  if (ka == PyUnicode_1BYTE_KIND && kb == PyUnicode_1BYTE_KIND) {
    int c = std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                        static_cast<size_t>(std::min(na, nb)));
    if (c) return c;
    return na < nb ? -1 : na > nb ? 1 : 0;
  }
  const void* da = PyUnicode_DATA(a);
  const void* db = PyUnicode_DATA(b);
  for (Py_ssize_t i = 0, n = std::min(na, nb); i < n; ++i) {
    Py_UCS4 ca = PyUnicode_READ(ka, da, i), cb = PyUnicode_READ(kb, db, i);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return na < nb ? -1 : na > nb ? 1 : 0;
}

void json_write(std::string& out, py::handle obj, const JsonOptions& opts) {
  Writer w(out, opts);
  w.value(obj.ptr());
}

py::bytes canonical_json(py::handle obj, bool default_str) {
  std::string out;
  out.reserve(512);
  JsonOptions opts;
  opts.default_str = default_str;
  json_write(out, obj, opts);
  return steal(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

}  // namespace cv
