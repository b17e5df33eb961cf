// A JSON writer that gives, byte for byte, what the interpreter's json.dumps
// gives with ensure_ascii, allow_nan and check_circular on, for the options
// of JsonOptions; its errors are the ones json.dumps raises.
#include "corvane/_native/runtime.hpp"

#include <algorithm>
#include <charconv>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cmath>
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

// The end of the run of characters from i on that stand as they are.
Py_ssize_t plain_run(const unsigned char* p, Py_ssize_t i, Py_ssize_t n) {
#if defined(__SSE2__)
  // Sixteen at a time: a signed compare flags control characters and every
  // byte from 0x80 up together.
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'),
                backslash = _mm_set1_epi8('\\'), del = _mm_set1_epi8(0x7f);
  // Runs only while sixteen bytes remain, so the load stays inside the string; the scalar loop
  // below takes the tail.
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
                               _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, del)));
    // Each set bit is one flagged byte, the lowest bit being the first. With bytes 5 and 9
    // flagged, the count of trailing zeros is 5 and the run ends at i + 5.
    if (int mask = _mm_movemask_epi8(bad)) return i + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  while (i < n && plain_char(p[i])) ++i;
  return i;
}

// Reads the characters straight from the string's storage, so a str subclass is written by its
// contents and none of its methods run. s must be a str: nothing here checks it.
void write_string(std::string& out, PyObject* s) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  out.push_back('"');
  // One byte per character covers Latin-1 as well as ASCII. Bytes from 0x80 up are therefore whole
  // code points, not pieces of UTF-8, and can be escaped one by one.
  if (kind == PyUnicode_1BYTE_KIND) {
    const auto* p = static_cast<const unsigned char*>(data);
    Py_ssize_t i = 0;
    // For a"b the first run is a, the quote is escaped and i moves to 2; the second run reaches n
    // and leaves by the break. A string ending in an escaped character leaves by the loop
    // condition instead.
    while (i < n) {
      // Copy the longest run that needs no escape in one step.
      Py_ssize_t j = plain_run(p, i, n);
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
  // p points into memory that belongs to s, so the caller must keep s alive until the append is
  // done.
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) throw_error();
  out.append(p, static_cast<size_t>(n));
}

void write_float(std::string& out, PyObject* o) {
  double v = PyFloat_AS_DOUBLE(o);
  // NaN is the one value unequal to itself. The infinities are compared explicitly because repr()
  // would give inf and nan, not the names JSON output uses here.
  if (v != v) {
    out.append("NaN");
  } else if (v == Py_HUGE_VAL) {
    out.append("Infinity");
  } else if (v == -Py_HUGE_VAL) {
    out.append("-Infinity");
  } else {
    // Calls the base type's repr directly, so a float subclass with its own __repr__ is still
    // written as a float.
    py::object r = steal(PyFloat_Type.tp_repr(o));
    append_ascii(out, r.ptr());
  }
}

void write_int(std::string& out, PyObject* o) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  // A value of -1 is both a legal number and the error mark, hence the second look at
  // PyErr_Occurred. Integers beyond 64 bits, such as 2**63, set overflow and take the repr path
  // below.
  if (!overflow) {
    if (v == -1 && PyErr_Occurred()) throw_error();
    append_integer(out, v);
    return;
  }
  py::object r = steal(PyLong_Type.tp_repr(o));
  append_ascii(out, r.ptr());
}

// The general writer, which accepts subclasses, non-text keys and, if asked, str() of unknown
// objects. It appends to out as it goes, so an exception leaves a partial text there. It keeps
// references to out and the options, and both must outlive it.
class Writer {
 public:
  Writer(std::string& out, const JsonOptions& o)
      : out_(out), opts_(o), item_sep_(o.item_sep), key_sep_(o.key_sep) {}
  // item_sep_ and key_sep_ are std::string_view: appended without strlen.

  void value(PyObject* o) {
    // True and False are tested before the int check because bool is a subclass of int; the other
    // way round they would be written as numbers.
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
      list(o);
    } else if (PyDict_Check(o)) {
      guarded(o, [&] { dict(o); });
    } else {
      other(o);
    }
  }

 private:
  // Marks o as being written for the length of a scope. stack_ holds only the containers open now,
  // compared by identity, so [a, a] is accepted while an a that contains itself is refused. When
  // the constructor throws, the destructor does not run, and nothing is popped that was not
  // pushed.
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

  // Runs body while the recursion step and the marker of o are both held; they are given back in
  // reverse order when body returns or throws.
  template <class F>
  void guarded(PyObject* o, F&& body) {
    Recursion r;
    // An empty dict is written before the circularity check, as json does.
    if (PyDict_GET_SIZE(o) == 0) {
      out_.append("{}", 2);
      return;
    }
    Marker m(*this, o);
    body();
  }

  void list(PyObject* o) {
    Recursion r;
    // The items as the encoder takes them: PySequence_Fast, which walks a
    // subclass with its own iteration; [] when there are none, before the
    // circularity check.
    py::object fast = steal(PySequence_Fast(o, "_iterencode_list needs a sequence"));
    if (PySequence_Fast_GET_SIZE(fast.ptr()) == 0) {
      out_.append("[]", 2);
      return;
    }
    // Marks o itself, not fast: for a subclass fast is a new list, and a cycle back to o would go
    // unnoticed.
    Marker m(*this, o);
    out_.push_back('[');
    // The size is read again on every turn, since writing an element may shorten the list.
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

  // Writes a key as a quoted string whatever its type: 1 becomes "1" and None becomes "null". The
  // three constants come before the int test, as bool would pass it. Text goes through
  // write_string, which adds its own quotes.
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

  // first belongs to the caller and is shared by all members of one dict, so a separator goes
  // before each member but the first, whichever branch of dict() supplies them.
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
    // Chooses among three ways. An exact dict with plain text keys is sorted here without calling
    // Python comparisons; an exact dict that needs no sorting is walked in insertion order; the
    // rest, a subclass or a sort with other keys, goes through a real list of items.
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
      // Sorts whole pairs by Python's own comparison, so keys that cannot be ordered, such as 1
      // and "a", raise the TypeError here.
      if (opts_.sort_keys && PyList_Sort(items.ptr()) < 0) throw_error();
      members(first, items.ptr());
    }
    out_.push_back('}');
  }

  void members(bool& first, PyObject* items) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
      py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items, i));
      // A dict subclass may return anything from items(), and PyTuple_GET_ITEM checks neither type
      // nor size, so both are tested first.
      if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) {
        throw py::value_error("items must return 2-tuples");
      }
      member(first, PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1));
    }
  }

  // Asks for exact str: a subclass may define its own ordering, which compare_str would ignore.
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
    // PyObject_Str gives a str or fails, so the value() call that follows ends in write_string and
    // does not nest further.
    py::object s = steal(PyObject_Str(o));
    value(s.ptr());
  }

  std::string& out_;
  const JsonOptions& opts_;
  std::string_view item_sep_;
  std::string_view key_sep_;
  // Borrowed pointers, outermost container first. Each is pushed and popped by its Marker.
  std::vector<PyObject*> stack_;
};

// Room left on the interpreter's stacks for the real call to go as deep as
// a plain value may: otherwise the real call decides.
bool stack_room() {
  // Python calls and C calls are counted apart, and either may run out first, so both need the
  // margin.
  PyThreadState* ts = PyThreadState_Get();
  return ts->py_recursion_remaining > kPlainDepth + 50 &&
         ts->c_recursion_remaining > kPlainDepth + 50;
}

// s must hold only ASCII: the string is created with 127 as its largest character and the bytes
// are copied in unchecked. The writers above meet this by escaping everything else.
py::object ascii_text_of(const std::string& s) {
  PyObject* r = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
  if (!r) throw_error();
  std::memcpy(PyUnicode_DATA(r), s.data(), s.size());
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace

// ---------------------------------------------------------------------------
// The plain writer
// ---------------------------------------------------------------------------

PlainWriter::PlainWriter(std::string& out, const JsonOptions& o, int indent)
    : out_(out), sort_(o.sort_keys), item_sep_(indent >= 0 ? "," : o.item_sep),
      key_sep_(indent >= 0 ? ": " : o.key_sep), indent_(indent) {}

// Tests exact types, unlike Writer, so a subclass falls through to other(). A refusal is thrown
// from any depth and leaves what was written so far in out_, so whoever gets it must drop that
// text.
void PlainWriter::value(PyObject* o, int level) {
  PyTypeObject* t = Py_TYPE(o);
  if (t == &PyUnicode_Type) {
    write_string(out_, o);
  } else if (t == &PyLong_Type) {
    integer(o);
  } else if (o == Py_None) {
    out_.append("null", 4);
  } else if (o == Py_True) {
    out_.append("true", 4);
  } else if (o == Py_False) {
    out_.append("false", 5);
  } else if (t == &PyFloat_Type) {
    double v = PyFloat_AS_DOUBLE(o);
    // NaN and the infinities are refused here, while Writer spells them out.
    if (!std::isfinite(v)) throw JsonNotPlain();
    // float.__repr__
    char* text = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) throw JsonNotPlain();
    // Py_DTSF_ADD_DOT_0 keeps the fraction on whole floats: 1.0 is written 1.0 and not 1, which
    // would read back as an int.
    out_.append(text);
    PyMem_Free(text);
  } else if (t == &PyList_Type) {
    sequence(o, PyList_GET_SIZE(o), PySequence_Fast_ITEMS(o), level);
  } else if (t == &PyTuple_Type) {
    sequence(o, PyTuple_GET_SIZE(o), PySequence_Fast_ITEMS(o), level);
  } else if (t == &PyDict_Type) {
    dict(o, level);
  } else {
    other(o, level);
  }
}

void PlainWriter::other(PyObject*, int) { throw JsonNotPlain(); }

void PlainWriter::text(PyObject* s) { write_string(out_, s); }

// Writes what fits in a long long and refuses the rest. o must be an int, which value() has
// established, so the conversion itself cannot fail.
void PlainWriter::integer(PyObject* o) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow) throw JsonNotPlain();
  append_integer(out_, v);
}

// Starts a nested container: the bounded depth and the interpreter's
// recursion guard (its RecursionError is dropped by json_write_plain).
struct PlainWriter::Nested {
  // The comma expression makes the depth test run before the recursion guard is taken. The
  // outermost container has level 0, so levels 0 to kPlainDepth - 1 are written and the next one
  // is refused.
  explicit Nested(int level) : guard((level >= kPlainDepth ? throw JsonNotPlain() : 0,
                                       " while encoding a JSON object")) {}
  RecursionGuard guard;
};

// level is the container's own; its contents stand one level deeper, and close() returns to level.
// With an indent of 2 at level 0, the list [1] becomes an opening bracket, a line with two spaces
// and 1, and a closing bracket at the margin.
void PlainWriter::open(char c, int level) {
  out_.push_back(c);
  if (indent_ >= 0) newline(level + 1);
}
void PlainWriter::separate(int level) {
  out_.append(item_sep_);
  if (indent_ >= 0) newline(level + 1);
}
void PlainWriter::close(char c, int level) {
  if (indent_ >= 0) newline(level);
  out_.push_back(c);
}
void PlainWriter::key(PyObject* k) {
  write_string(out_, k);
  out_.append(key_sep_);
}

// Only to be called with indent_ at 0 or more, as a negative one would turn into a huge count.
// Indent 2 at level 3 gives six spaces; indent 0 gives a bare line break.
void PlainWriter::newline(int level) {
  out_.push_back('\n');
  out_.append(static_cast<size_t>(indent_) * static_cast<size_t>(level), ' ');
}

// items points into the list or tuple itself and no references are taken, so the container must
// not change while it is written.
void PlainWriter::sequence(PyObject*, Py_ssize_t n, PyObject** items, int level) {
  // Returning before open() keeps an empty list as [] in the indented form too. It also comes
  // before the depth test, so an empty list is accepted at any level.
  if (n == 0) {
    out_.append("[]", 2);
    return;
  }
  Nested guard(level);
  open('[', level);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i) separate(level);
    value(items[i], level + 1);
  }
  close(']', level);
}

void PlainWriter::dict(PyObject* o, int level) {
  if (PyDict_GET_SIZE(o) == 0) {
    out_.append("{}", 2);
    return;
  }
  Nested guard(level);
  open('{', level);
  if (sort_) {
    // Keys of one dict are distinct texts: ordering them by code point is
    // what sorting the items gives. The items sit in one shared stack.
    const size_t from = items_.size();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(o, &pos, &k, &v)) {
      if (!PyUnicode_CheckExact(k)) throw JsonNotPlain();
      items_.emplace_back(k, v);
    }
    std::sort(items_.begin() + static_cast<std::ptrdiff_t>(from), items_.end(),
              [](const auto& a, const auto& b) { return ::cv::compare_str(a.first, b.first) < 0; });
    const size_t to = items_.size();
    // Goes by index because a nested dict pushes its own members onto items_ and may move the
    // storage. If this dict holds places 0 to 2, a nested one uses 3 onwards and cuts the stack
    // back to 3 before returning, so from and to stay right.
    for (size_t i = from; i < to; ++i) {
      if (i != from) separate(level);
      key(items_[i].first);
      value(items_[i].second, level + 1);
    }
    items_.resize(from);
  } else {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    bool first = true;
    while (PyDict_Next(o, &pos, &k, &v)) {
      if (!PyUnicode_CheckExact(k)) throw JsonNotPlain();
      if (!first) separate(level);
      first = false;
      key(k);
      value(v, level + 1);
    }
  }
  close('}', level);
}

// Writes an object from pairs the caller gathered. With sorting on, the caller's vector itself is
// reordered; otherwise the given order stands. The keys must be str, and distinct ones, since
// equal keys would be left in no fixed order.
void PlainWriter::object(std::vector<std::pair<PyObject*, PyObject*>>& members, int level) {
  if (members.empty()) {
    out_.append("{}", 2);
    return;
  }
  Nested guard(level);
  if (sort_) {
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return ::cv::compare_str(a.first, b.first) < 0; });
  }
  open('{', level);
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) separate(level);
    key(members[i].first);
    value(members[i].second, level + 1);
  }
  close('}', level);
}

// Writes an object with one text member. k and text are copied between the quotes without
// escaping, so both must consist of characters that plain_char accepts.
void PlainWriter::tag(std::string_view k, std::string_view text, int level) {
  Nested guard(level);
  open('{', level);
  out_.push_back('"');
  out_.append(k);
  out_.push_back('"');
  out_.append(key_sep_);
  out_.push_back('"');
  out_.append(text);
  out_.push_back('"');
  close('}', level);
}

py::object ascii_text(const std::string& s) { return ascii_text_of(s); }

void append_integer(std::string& out, long long v) {
  // The longest result, -9223372036854775808, has 20 characters. to_chars adds no terminating
  // zero, so the length is taken from the pointer it returns.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// Orders two str objects by code point: negative, zero or positive, as memcmp does. It runs no
// Python code and cannot fail, which lets std::sort use it.
int compare_str(PyObject* a, PyObject* b) {
  const int ka = PyUnicode_KIND(a), kb = PyUnicode_KIND(b);
  const Py_ssize_t na = PyUnicode_GET_LENGTH(a), nb = PyUnicode_GET_LENGTH(b);
  // memcmp compares unsigned bytes, which for one-byte storage are the code points themselves. If
  // the shared part is equal the shorter text comes first: ab before abc.
  if (ka == PyUnicode_1BYTE_KIND && kb == PyUnicode_1BYTE_KIND) {
    int c = std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                        static_cast<size_t>(std::min(na, nb)));
    if (c) return c;
    return na < nb ? -1 : na > nb ? 1 : 0;
  }
  const void* da = PyUnicode_DATA(a);
  const void* db = PyUnicode_DATA(b);
  for (Py_ssize_t i = 0, n = std::min(na, nb); i < n; ++i) {
    // Each side is read with its own width, so a one-byte text can be compared with a wider one.
    Py_UCS4 ca = PyUnicode_READ(ka, da, i), cb = PyUnicode_READ(kb, db, i);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return na < nb ? -1 : na > nb ? 1 : 0;
}

// Errors come out as exceptions, with whatever was already written left in out.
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

py::object canonical_members(py::handle json_module, std::initializer_list<JsonMember> members,
                             std::initializer_list<unsigned char> insertion,
                             const char* encoding) {
  const JsonMember* m = members.begin();
  // The shortcut is taken only when json_module is the standard one with its dumps unchanged; a
  // replaced dumps has to be called for real.
  if (is_std_json_dumps(json_module)) {
    // Plain values only: a value of any other type (a subclass among them,
    // whose own methods the encoder may call) is the encoder's to write.
    const JsonOptions opts;
    std::string out;
    out.reserve(512);
    out.push_back('{');
    bool plain = true;
    // Writes the members in the order given, without sorting, so the caller must list them in key
    // order to match the sort_keys call below. At the first value that is not plain the loop
    // stops, the buffer is dropped and everything is written anew by dumps.
    for (size_t i = 0; plain && i < members.size(); ++i) {
      if (i) out.push_back(',');
      write_string(out, m[i].key);
      out.push_back(':');
      plain = json_write_plain(out, m[i].value, opts);
    }
    if (plain) {
      out.push_back('}');
      return steal(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
    }
  }
  py::dict d;
  // insertion holds indexes into members, so each must be below its size, and a member whose index
  // is left out would be lost on this path.
  for (unsigned char i : insertion) {
    if (PyDict_SetItem(d.ptr(), m[i].key, m[i].value.ptr()) < 0) throw_error();
  }
  py::object dumps = attr(json_module, CV_KEY("dumps"));
  py::object separators = py::make_tuple(py::str(","), py::str(":"));
  py::object text = call(dumps, {d}, {CV_KEY("sort_keys"), CV_KEY("separators")},
                         {py::handle(Py_True), separators});
  // A null encoding means encode() with its default, UTF-8. The direct path above returns ASCII
  // bytes without looking at encoding, so it must be one that leaves ASCII as it is.
  if (!encoding) return call_method(text, CV_KEY("encode"));
  return call_method(text, CV_KEY("encode"), py::str(encoding));
}

namespace {

// The instance dictionary the object keeps now (borrowed), or null.
PyObject* own_dict(PyObject* obj) {
  // Reads the dictionary slot without an attribute lookup. p is null when the type has no such
  // slot, and *p may be null while the slot is empty.
  PyObject** p = _PyObject_GetDictPtr(obj);
  return p ? *p : nullptr;
}

// The default encoder or decoder is still an instance of its class as
// noted, keeping the dictionary noted (neither __class__ nor __dict__ was
// assigned: the watchers see neither).
bool same_instance(PyObject* obj, PyObject* type, PyObject* dict) {
  return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == type && own_dict(obj) == dict;
}

}  // namespace

bool is_std_json_dumps(py::handle json_module) {
  const GuardHead* h = guard_head;
  // The order matters: h and its json pointer may be null, and the default encoder is looked at
  // only after the cheaper tests have passed. The exact type is asked for because a module moved
  // to a subclass could answer dumps with something else.
  return h && h->json && json_module.ptr() == h->json && std_intact(kStdJsonDumps) &&
         Py_IS_TYPE(json_module.ptr(), &PyModule_Type) &&
         same_instance(h->default_encoder, h->encoder_type, h->default_encoder_dict);
}

bool is_std_json_loads(py::handle json_module) {
  const GuardHead* h = guard_head;
  return h && h->json && json_module.ptr() == h->json && std_intact(kStdJsonLoads) &&
         Py_IS_TYPE(json_module.ptr(), &PyModule_Type) &&
         same_instance(h->default_decoder, h->decoder_type, h->default_decoder_dict);
}

bool is_std_sha256(py::handle hashlib_module) {
  const GuardHead* h = guard_head;
  return h && h->hashlib && hashlib_module.ptr() == h->hashlib && std_intact(kStdSha256) &&
         Py_IS_TYPE(hashlib_module.ptr(), &PyModule_Type);
}

// False means not written here, and the text in the writer's buffer may then be incomplete; the
// caller must drop it. The stack test comes first, so that refusal writes nothing.
bool json_write_plain(PlainWriter& w, py::handle obj) {
  if (!stack_room()) return false;
  try {
    w.value(obj.ptr(), 0);
  } catch (JsonNotPlain&) {
    return false;
  } catch (py::error_already_set&) {
    // The exception object has already taken the Python error from the interpreter, so dropping it
    // leaves none pending for the real call.
    return false;  // the recursion guard's: the real call decides
  }
  return true;
}

bool json_write_plain(std::string& out, py::handle obj, const JsonOptions& opts, int indent) {
  PyObject* o = obj.ptr();
  // Scalars do not nest, so they skip the stack test as well as the writer. The type is exact, as
  // in PlainWriter.
  if (PyUnicode_CheckExact(o)) {  // the common scalars, without a writer
    write_string(out, o);
    return true;
  }
  if (o == Py_None || o == Py_True || o == Py_False) {
    out.append(o == Py_None ? "null" : o == Py_True ? "true" : "false");
    return true;
  }
  PlainWriter w(out, opts, indent);
  return json_write_plain(w, obj);
}

py::object json_dumps_indented(py::handle json_module, py::handle obj, py::handle indent,
                               bool default_str) {
  if (is_std_json_dumps(json_module)) {
    // None gives -1, everything on one line. A negative int gives 0, line breaks without spaces,
    // as the standard encoder treats it. So -3 becomes 0 and 4 stays 4, while 65, a huge int, True
    // or a text indent keeps -2 and goes to dumps.
    int n = -2;  // -2: not a form written here
    if (indent.is_none()) {
      n = -1;
    } else if (PyLong_CheckExact(indent.ptr())) {
      int overflow = 0;
      long v = PyLong_AsLongAndOverflow(indent.ptr(), &overflow);
      if (!overflow && v <= 64) n = v < 0 ? 0 : static_cast<int>(v);
    }
    if (n >= -1) {
      JsonOptions opts;
      // These separators hold for the one-line form; with an indent, PlainWriter puts in a bare
      // comma so that no space trails at the line ends.
      opts.sort_keys = false;
      opts.item_sep = ", ";
      opts.key_sep = ": ";
      std::string out;
      out.reserve(1024);
      // default_str plays no part here: an object that would need it is not plain, so the write is
      // refused and the call below passes str as the default.
      if (json_write_plain(out, obj, opts, n)) return ascii_text_of(out);
    }
  }
  py::object dumps = attr(json_module, CV_KEY("dumps"));
  if (default_str) {
    py::handle str_type(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    return call(dumps, {obj}, {CV_KEY("indent"), CV_KEY("default")}, {indent, str_type});
  }
  return call(dumps, {obj}, {CV_KEY("indent")}, {indent});
}

py::object json_loads(py::handle json_module, py::handle text) {
  if (is_std_json_loads(json_module)) {
    // An empty object means the text was declined. A JSON null arrives as None, which is not
    // empty, so it is returned like any other result. After a decline loads reads the text from
    // its start and gives the value or raises the error.
    py::object v = json_read_plain(text);
    if (v) return v;
  }
  return call_method(json_module, CV_KEY("loads"), text);
}

}  // namespace cv
