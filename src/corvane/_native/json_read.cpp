// A JSON reader for plain texts: it gives the very objects the interpreter's
// json.loads gives (default decoder) and declines everything else, so the
// caller hands that to json.loads itself.
#include "corvane/_native/runtime.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace cv {
namespace {

// Thrown when the text is not plain; the caller turns it into "not read".
struct Decline {};

inline bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A new reference, or Decline (any error is dropped: the real call decides).
inline PyObject* made(PyObject* o) {
  if (!o) throw Decline();
  return o;
}

// Owns one new reference for the length of a scope.
struct Ref {
  PyObject* p;
  explicit Ref(PyObject* o) : p(o) {}
  ~Ref() { Py_XDECREF(p); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  PyObject* release() {
    PyObject* o = p;
    p = nullptr;
    return o;
  }
};

class Reader {
 public:
  Reader(const unsigned char* p, size_t n, bool from_bytes, JsonObjectHook* hook)
      : p_(p), end_(p + n), from_bytes_(from_bytes), hook_(hook) {}
  ~Reader() {
    for (auto& e : memo_) Py_XDECREF(e.key);
    Py_XDECREF(wide_memo_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  PyObject* document() {
    skip_ws();
    PyObject* v = value(0);
    Ref hold(v);
    skip_ws();
    if (p_ != end_) throw Decline();  // extra data
    return hold.release();
  }

 private:
  void skip_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }

  bool literal(const char* word, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  PyObject* value(int level) {
    if (p_ >= end_) throw Decline();
    switch (*p_) {
      case '"':
        return string(false);
      case '{':
        return object(level);
      case '[':
        return array(level);
      case 'n':
        if (literal("null", 4)) return Py_NewRef(Py_None);
        throw Decline();
      case 't':
        if (literal("true", 4)) return Py_NewRef(Py_True);
        throw Decline();
      case 'f':
        if (literal("false", 5)) return Py_NewRef(Py_False);
        throw Decline();
      default:
        if (*p_ == '-' || is_digit(*p_)) return number();
        throw Decline();  // NaN, Infinity and everything that is no JSON
    }
  }

  // The bounded depth and the interpreter's recursion guard (its
  // RecursionError is dropped by json_read_plain).
  struct Nested {
    explicit Nested(int level) : guard((level >= kPlainDepth ? throw Decline() : 0,
                                         " while decoding a JSON document")) {}
    RecursionGuard guard;
  };

  PyObject* array(int level) {
    Nested guard(level);
    ++p_;
    Ref list(made(PyList_New(0)));
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return list.release();
    }
    for (;;) {
      PyObject* v = value(level + 1);
      int r = PyList_Append(list.p, v);
      Py_DECREF(v);
      if (r < 0) throw Decline();
      skip_ws();
      if (p_ >= end_) throw Decline();
      if (*p_ == ']') {
        ++p_;
        return list.release();
      }
      if (*p_ != ',') throw Decline();
      ++p_;
      skip_ws();
    }
  }

  PyObject* object(int level) {
    Nested guard(level);
    ++p_;
    Ref dict(made(PyDict_New()));
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return done(dict);
    }
    for (;;) {
      if (p_ >= end_ || *p_ != '"') throw Decline();
      Ref key(string(true));
      skip_ws();
      if (p_ >= end_ || *p_ != ':') throw Decline();
      ++p_;
      skip_ws();
      Ref v(value(level + 1));
      if (PyDict_SetItem(dict.p, key.p, v.p) < 0) throw Decline();
      skip_ws();
      if (p_ >= end_) throw Decline();
      if (*p_ == '}') {
        ++p_;
        return done(dict);
      }
      if (*p_ != ',') throw Decline();
      ++p_;
      skip_ws();
    }
  }

  // A completed object, or what the hook puts in its place.
  PyObject* done(Ref& dict) {
    if (!hook_) return dict.release();
    return made(hook_->object(dict.p));
  }

  // The number at p_, matched as the standard scanner matches it.
  PyObject* number() {
    const unsigned char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ >= end_) throw Decline();
    if (*p_ == '0') {
      ++p_;
    } else if (is_digit(*p_)) {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      throw Decline();  // "-Infinity" or no number
    }
    bool is_float = false;
    if (p_ + 1 < end_ && *p_ == '.' && is_digit(p_[1])) {
      is_float = true;
      p_ += 2;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      const unsigned char* e = p_++;
      if (p_ < end_ && (*p_ == '-' || *p_ == '+')) ++p_;
      const unsigned char* digits = p_;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      if (p_ == digits) {
        p_ = e;  // not an exponent: the scanner stops before the "e"
      } else {
        is_float = true;
      }
    }
    const size_t n = static_cast<size_t>(p_ - start);
    if (!is_float) {
      const bool negative = *start == '-';
      if (n - negative > 18) throw Decline();  // big numbers: the real call
      long long v = 0;
      for (const unsigned char* q = start + negative; q < p_; ++q) v = v * 10 + (*q - '0');
      return made(PyLong_FromLongLong(negative ? -v : v));
    }
    char buf[64];
    if (n >= sizeof buf) throw Decline();
    std::memcpy(buf, start, n);
    buf[n] = '\0';
    char* stop = nullptr;
    double v = PyOS_string_to_double(buf, &stop, nullptr);
    if ((v == -1.0 && PyErr_Occurred()) || stop != buf + n || !std::isfinite(v)) throw Decline();
    return made(PyFloat_FromDouble(v));
  }

  // The text at p_ (its opening quote). Keys go through the memo, so equal
  // keys of one document are one object.
  PyObject* string(bool is_key) {
    const unsigned char* start = ++p_;
    bool escapes = false, wide = false;
    for (;;) {
      // Eight characters at a time while none of them ends the text, starts
      // an escape, is a control character or (until one was seen) non-ASCII.
      const uint64_t high = wide ? 0 : 0x8080808080808080ULL;
      while (end_ - p_ >= 8) {
        uint64_t w;
        std::memcpy(&w, p_, 8);
        const uint64_t q = w ^ 0x2222222222222222ULL;   // '"' becomes 0
        const uint64_t b = w ^ 0x5c5c5c5c5c5c5c5cULL;   // '\\' becomes 0
        const uint64_t ones = 0x0101010101010101ULL;
        const uint64_t special = ((q - ones) & ~q) | ((b - ones) & ~b) |
                                 ((w - 0x2020202020202020ULL) & ~w);
        if ((special & 0x8080808080808080ULL) | (w & high)) break;
        p_ += 8;
      }
      if (p_ >= end_) throw Decline();
      unsigned char c = *p_;
      if (c == '"') break;
      if (c == '\\') {
        if (end_ - p_ < 2) throw Decline();
        escapes = true;
        p_ += 2;
        continue;
      }
      if (c < 0x20) throw Decline();  // strict: no control characters
      if (c >= 0x80) wide = true;
      ++p_;
    }
    const unsigned char* stop = p_++;
    const size_t n = static_cast<size_t>(stop - start);
    if (!escapes && !wide) {
      if (is_key) return memo_ascii(start, n);
      return ascii(start, n);
    }
    PyObject* s;
    if (!escapes) {
      // Raw UTF-8 (bytes are decoded with surrogatepass, as json.loads does).
      s = made(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(start),
                                    static_cast<Py_ssize_t>(n),
                                    from_bytes_ ? "surrogatepass" : "strict"));
    } else {
      if (wide) throw Decline();
      s = unescape(start, stop);
    }
    if (!is_key) return s;
    if (PyUnicode_IS_ASCII(s)) {
      Ref hold(s);
      return memo_ascii(static_cast<const unsigned char*>(PyUnicode_DATA(s)),
                        static_cast<size_t>(PyUnicode_GET_LENGTH(s)), s);
    }
    Ref hold(s);
    if (!wide_memo_) wide_memo_ = made(PyDict_New());
    PyObject* kept = PyDict_SetDefault(wide_memo_, s, s);
    if (!kept) throw Decline();
    return Py_NewRef(kept);
  }

  static PyObject* ascii(const unsigned char* p, size_t n) {
    PyObject* s = made(PyUnicode_New(static_cast<Py_ssize_t>(n), 127));
    std::memcpy(PyUnicode_DATA(s), p, n);
    return s;
  }

  // ASCII text with escapes; nothing above U+FFFF can come from \u, so two
  // bytes per character hold it.
  static PyObject* unescape(const unsigned char* p, const unsigned char* stop) {
    std::vector<Py_UCS4> out;
    out.reserve(static_cast<size_t>(stop - p));
    while (p < stop) {
      unsigned char c = *p++;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      unsigned char e = *p++;  // inside the text: the scan kept escapes paired
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          Py_UCS4 u = hex4(p, stop);
          p += 4;
          if (Py_UNICODE_IS_HIGH_SURROGATE(u) && stop - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            Py_UCS4 low = hex4(p + 2, stop);
            if (Py_UNICODE_IS_LOW_SURROGATE(low)) {
              u = Py_UNICODE_JOIN_SURROGATES(u, low);
              p += 6;
            }
          }
          out.push_back(u);
          break;
        }
        default:
          throw Decline();
      }
    }
    return made(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                          static_cast<Py_ssize_t>(out.size())));
  }

  static Py_UCS4 hex4(const unsigned char* p, const unsigned char* stop) {
    if (stop - p < 4) throw Decline();
    Py_UCS4 u = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(p[i]);
      if (h < 0) throw Decline();
      u = (u << 4) | static_cast<Py_UCS4>(h);
    }
    return u;
  }

  // The memo of ASCII keys, by their characters: open addressing.
  struct Entry {
    const unsigned char* p;
    size_t n;
    size_t hash;
    PyObject* key;  // owned
  };

  static size_t hash_bytes(const unsigned char* p, size_t n) {
    size_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
    return h;
  }

  // The key for these characters: the one met first, else `made_key` (a
  // borrowed text with these characters) or a new text.
  PyObject* memo_ascii(const unsigned char* p, size_t n, PyObject* made_key = nullptr) {
    if (memo_.empty()) memo_.resize(64);
    const size_t h = hash_bytes(p, n);
    size_t mask = memo_.size() - 1;
    size_t i = h & mask;
    while (memo_[i].key) {
      const Entry& e = memo_[i];
      if (e.hash == h && e.n == n && std::memcmp(e.p, p, n) == 0) return Py_NewRef(e.key);
      i = (i + 1) & mask;
    }
    PyObject* key = made_key ? Py_NewRef(made_key) : ascii(p, n);
    // The entry reads the key's own characters, which live as long as it.
    memo_[i] = Entry{static_cast<const unsigned char*>(PyUnicode_DATA(key)), n, h, key};
    if (++used_ * 2 > memo_.size()) grow();
    return Py_NewRef(key);
  }

  void grow() {
    std::vector<Entry> old(memo_.size() * 2);
    old.swap(memo_);
    const size_t mask = memo_.size() - 1;
    for (const Entry& e : old) {
      if (!e.key) continue;
      size_t i = e.hash & mask;
      while (memo_[i].key) i = (i + 1) & mask;
      memo_[i] = e;
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
  bool from_bytes_;
  JsonObjectHook* hook_;
  std::vector<Entry> memo_;
  size_t used_ = 0;
  PyObject* wide_memo_ = nullptr;
};

}  // namespace

py::object json_read_plain(py::handle text) { return json_read_plain(text, nullptr); }

py::object json_read_plain(py::handle text, JsonObjectHook* hook) {
  PyObject* t = text.ptr();
  const unsigned char* p;
  Py_ssize_t n;
  bool from_bytes = false;
  if (PyUnicode_CheckExact(t)) {
    if (PyUnicode_IS_ASCII(t)) {
      p = static_cast<const unsigned char*>(PyUnicode_DATA(t));
      n = PyUnicode_GET_LENGTH(t);
    } else {
      const char* u = PyUnicode_AsUTF8AndSize(t, &n);
      if (!u) {  // lone surrogates: the real call
        PyErr_Clear();
        return py::object();
      }
      p = reinterpret_cast<const unsigned char*>(u);
    }
  } else if (PyBytes_CheckExact(t)) {
    p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(t));
    n = PyBytes_GET_SIZE(t);
    from_bytes = true;
    // json.loads picks the encoding from the first two bytes: anything but
    // plain UTF-8 (a byte-order mark, a zero byte) is its business.
    if ((n >= 1 && (p[0] == 0 || p[0] >= 0x80)) || (n >= 2 && p[1] == 0)) return py::object();
  } else {
    return py::object();
  }
  PyThreadState* ts = PyThreadState_Get();
  if (ts->c_recursion_remaining <= kPlainDepth + 50) return py::object();
  try {
    Reader r(p, static_cast<size_t>(n), from_bytes, hook);
    return py::reinterpret_steal<py::object>(r.document());
  } catch (Decline&) {
    PyErr_Clear();
    return py::object();
  } catch (py::error_already_set&) {
    return py::object();  // the recursion guard's: the real call decides
  }
}

}  // namespace cv
