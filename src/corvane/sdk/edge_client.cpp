// The client SDK: configuration from the environment, the client's licence
// record, and the client object that finds the licence file, keeps the
// revocation cache file in step with the licence service from a background
// thread and sends telemetry heartbeats.
//
// The background thread runs native code of this module. CPython ends a
// daemon thread that wants the GIL back during interpreter shutdown by
// unwinding its stack without the GIL, so everything that can run on that
// thread keeps its references in cv::Owned, catches no `...` and holds no
// pending-error object across a call into the interpreter.
#include "corvane/_native/runtime.hpp"

#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace {

namespace py = pybind11;
using cv::Call;
using cv::FnSpec;
using cv::Owned;
using cv::Param;
using cv::attr;
using cv::builtin;
using cv::fn;
using cv::put;
using cv::set_attr;
using cv::subscript;

const char kModuleDoc[] =
    "Client SDK for corvane licences.\n"
    "\n"
    "HybridConfig holds the client's settings (from the caller or from CORVANE_*\n"
    "environment variables), LicenseData is the licence record of the licence\n"
    "file, and HybridLicenseValidator finds and loads that file, keeps a\n"
    "revocation cache on disk in step with the licence service from a\n"
    "background thread and sends telemetry heartbeats. get_validator hands out\n"
    "one shared client per process.";

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

Owned get(py::handle o, PyObject* name) { return Owned::steal(PyObject_GetAttr(o.ptr(), name)); }

// path / part
Owned join(py::handle path, PyObject* part) {
  return Owned::steal(PyNumber_TrueDivide(path.ptr(), part));
}

// f"{value}{suffix}" / f"{prefix}{value}"
Owned formatted(py::handle value, PyObject* prefix, PyObject* suffix) {
  Owned empty = Owned::steal(PyUnicode_FromStringAndSize("", 0));
  Owned text = Owned::steal(PyObject_Format(value.ptr(), empty.get()));
  if (prefix) text = Owned::steal(PyUnicode_Concat(prefix, text.get()));
  if (suffix) text = Owned::steal(PyUnicode_Concat(text.get(), suffix));
  return text;
}

// path.mkdir(parents=True, exist_ok=True)
void make_dirs(py::handle path) {
  Owned mkdir = get(path, CV_KEY("mkdir"));
  Owned r = cv::call(mkdir.h(), {}, {CV_KEY("parents"), CV_KEY("exist_ok")},
                     {py::handle(Py_True), py::handle(Py_True)});
}

// The revocation cache file: Path(config.cache_dir) / "revocation_cache.json".
Owned cache_file(Call& c, py::handle self) {
  Owned config = get(self, CV_KEY("config"));
  Owned dir = get(config.h(), CV_KEY("cache_dir"));
  Owned path_type = c.g(CV_KEY("Path"));
  Owned base = Owned::steal(PyObject_CallOneArg(path_type.get(), dir.get()));
  return join(base.h(), CV_KEY("revocation_cache.json"));
}

// A list of texts: the only form of a revoked-identifier list that is taken.
// A text or an object would give its characters or keys, which silently
// replaces the real list by a meaningless one. Gives the identifiers as
// iterating the list gives them (an exact list is its own items; a subclass
// may iterate as it likes, and is iterated once), or nothing when `o` is not
// such a list.
Owned text_items(PyObject* o) {
  if (!PyList_Check(o)) return Owned();
  Owned items = PyList_CheckExact(o) ? Owned(py::reinterpret_borrow<py::object>(o))
                                     : Owned::steal(PySequence_List(o));
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
    if (!PyUnicode_Check(PyList_GET_ITEM(items.get(), i))) return Owned();
  }
  return items;
}

// The Authorization header: "Bearer <key>" for a true key, else "" (the
// header is sent either way).
Owned authorization(py::handle config) {
  Owned key = get(config, CV_KEY("api_key"));
  if (cv::truthy(key.h())) return formatted(key.h(), CV_KEY("Bearer "), nullptr);
  return Owned::steal(PyUnicode_FromStringAndSize("", 0));
}

// ---------------------------------------------------------------------------
// HybridConfig
// ---------------------------------------------------------------------------

py::object env(Call& c, PyObject* name, py::handle fallback) {
  return cv::call_method(c.g(CV_KEY("os")), CV_KEY("getenv"), name, fallback);
}

py::object text_of(py::handle o) { return cv::steal(PyObject_Str(o.ptr())); }

py::object cfg_from_env(Call& c) {
  py::handle cls = c[0];
  py::object api_url = env(c, CV_KEY("CORVANE_API_URL"), attr(cls, CV_KEY("api_url")));
  py::object api_key = env(c, CV_KEY("CORVANE_API_KEY"), CV_KEY(""));
  py::object license_path =
      env(c, CV_KEY("CORVANE_LICENSE_PATH"), attr(cls, CV_KEY("license_path")));
  py::object hours = cv::call1(
      c.g(CV_KEY("int")),
      env(c, CV_KEY("CORVANE_SYNC_HOURS"), text_of(attr(cls, CV_KEY("sync_interval_hours")))));
  py::object timeout = cv::call1(
      c.g(CV_KEY("float")),
      env(c, CV_KEY("CORVANE_API_TIMEOUT"), text_of(attr(cls, CV_KEY("api_timeout_seconds")))));
  py::object cache_dir = env(c, CV_KEY("CORVANE_CACHE_DIR"), attr(cls, CV_KEY("cache_dir")));
  py::object telemetry_text = env(c, CV_KEY("CORVANE_TELEMETRY"), CV_KEY("true"));
  py::object lowered = cv::call_method(telemetry_text, CV_KEY("lower"));
  py::object telemetry =
      cv::steal(PyObject_RichCompare(lowered.ptr(), CV_KEY("true"), Py_EQ));
  return cv::call_kw(cls,
                     {CV_KEY("api_url"), CV_KEY("api_key"), CV_KEY("license_path"),
                      CV_KEY("sync_interval_hours"), CV_KEY("api_timeout_seconds"),
                      CV_KEY("cache_dir"), CV_KEY("telemetry_enabled")},
                     {api_url, api_key, license_path, hours, timeout, cache_dir, telemetry});
}

// ---------------------------------------------------------------------------
// LicenseData
// ---------------------------------------------------------------------------

// A date key: datetime.fromisoformat(value) when the value is true, else now.
py::object read_date(Call& c, py::handle data, PyObject* key) {
  py::object v = cv::dict_get(data, key);
  if (cv::truthy(v)) return cv::from_iso(c, v);
  return cv::now_utc(c);
}

py::object ld_from_dict(Call& c) {
  py::handle cls = c[0], data = c[1];
  py::object license_id = cv::dict_get(data, CV_KEY("license_id"), CV_KEY(""));
  py::object customer_id = cv::dict_get(data, CV_KEY("customer_id"), CV_KEY(""));
  py::object customer_name = cv::dict_get(data, CV_KEY("customer_name"), CV_KEY(""));
  py::object product = cv::dict_get(data, CV_KEY("product"), CV_KEY(""));
  py::object features = cv::dict_get_or(data, CV_KEY("features"), cv::new_list);
  py::object issued_at = read_date(c, data, CV_KEY("issued_at"));
  py::object valid_from = read_date(c, data, CV_KEY("valid_from"));
  py::object valid_until = read_date(c, data, CV_KEY("valid_until"));
  py::object signature = cv::dict_get(data, CV_KEY("signature"), CV_KEY(""));
  py::object tessel = cv::dict_get(data, CV_KEY("tessel_signature"), CV_KEY(""));
  py::object metadata = cv::dict_get_or(data, CV_KEY("metadata"), cv::new_dict);
  // cls(**fields): the module's own record is made as its generated
  // constructor makes it.
  return cv::new_record(c.data(), cls,
                        {CV_KEY("license_id"), CV_KEY("customer_id"), CV_KEY("customer_name"),
                         CV_KEY("product"), CV_KEY("features"), CV_KEY("issued_at"),
                         CV_KEY("valid_from"), CV_KEY("valid_until"), CV_KEY("signature"),
                         CV_KEY("tessel_signature"), CV_KEY("metadata")},
                        {license_id, customer_id, customer_name, product, features, issued_at,
                         valid_from, valid_until, signature, tessel, metadata});
}

py::object ld_to_dict(Call& c) {
  py::handle self = c[0];
  py::dict d;
  for (PyObject* k : {CV_KEY("license_id"), CV_KEY("customer_id"), CV_KEY("customer_name"),
                      CV_KEY("product"), CV_KEY("features")}) {
    put(d, k, attr(self, k));
  }
  for (PyObject* k : {CV_KEY("issued_at"), CV_KEY("valid_from"), CV_KEY("valid_until")}) {
    put(d, k, cv::isoformat(attr(self, k)));
  }
  for (PyObject* k : {CV_KEY("signature"), CV_KEY("tessel_signature"), CV_KEY("metadata")}) {
    put(d, k, attr(self, k));
  }
  return d;
}

py::object ld_get_signable_data(Call& c) {
  py::handle self = c[0];
  // The signed fields, read in the record's order.
  py::object license_id = attr(self, CV_KEY("license_id"));
  py::object customer_id = attr(self, CV_KEY("customer_id"));
  py::object customer_name = attr(self, CV_KEY("customer_name"));
  py::object product = attr(self, CV_KEY("product"));
  py::object features = attr(self, CV_KEY("features"));
  py::object valid_from = cv::isoformat(attr(self, CV_KEY("valid_from")));
  py::object valid_until = cv::isoformat(attr(self, CV_KEY("valid_until")));
  // The dict in field order, serialised with sorted keys.
  return cv::canonical_members(c.g(CV_KEY("json")),
                               {{CV_KEY("customer_id"), customer_id},
                                {CV_KEY("customer_name"), customer_name},
                                {CV_KEY("features"), features},
                                {CV_KEY("license_id"), license_id},
                                {CV_KEY("product"), product},
                                {CV_KEY("valid_from"), valid_from},
                                {CV_KEY("valid_until"), valid_until}},
                               {3, 0, 1, 4, 2, 5, 6}, nullptr);
}

// ---------------------------------------------------------------------------
// HybridLicenseValidator: construction and the revocation cache file
// ---------------------------------------------------------------------------

py::object v_init(Call& c) {
  py::handle self = c[0], config = c[1], license_path = c[2];
  if (cv::truthy(config)) {
    set_attr(self, CV_KEY("config"), config);
  } else {
    set_attr(self, CV_KEY("config"),
             cv::call_method(c.g(CV_KEY("HybridConfig")), CV_KEY("from_env")));
  }
  if (cv::truthy(license_path)) {
    set_attr(attr(self, CV_KEY("config")), CV_KEY("license_path"), license_path);
  }
  py::object threading = c.g(CV_KEY("threading"));
  set_attr(self, CV_KEY("_license_data"), py::none());
  set_attr(self, CV_KEY("_revocation_cache"), cv::steal(PySet_New(nullptr)));
  set_attr(self, CV_KEY("_last_online_check"), py::none());
  set_attr(self, CV_KEY("_background_thread"), py::none());
  set_attr(self, CV_KEY("_shutdown"), cv::call_method(threading, CV_KEY("Event")));
  set_attr(self, CV_KEY("_lock"), cv::call_method(threading, CV_KEY("RLock")));
  cv::call_method(self, CV_KEY("_ensure_cache_dir"));
  cv::call_method(self, CV_KEY("_load_revocation_cache"));
  return py::none();
}

py::object v_ensure_cache_dir(Call& c) {
  py::handle self = c[0];
  py::object path_type = c.g(CV_KEY("Path"));
  try {
    py::object dir = attr(attr(self, CV_KEY("config")), CV_KEY("cache_dir"));
    make_dirs(cv::call1(path_type, dir));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_PermissionError)) throw;
    e.restore();
    py::object denied = cv::steal(PyErr_GetRaisedException());
    try {
      py::object home = cv::call_method(path_type, CV_KEY("home"));
      Owned fallback = join(home, CV_KEY(".corvane"));
      fallback = join(fallback.h(), CV_KEY("cache"));
      set_attr(attr(self, CV_KEY("config")), CV_KEY("cache_dir"), text_of(fallback.h()));
      py::object dir = attr(attr(self, CV_KEY("config")), CV_KEY("cache_dir"));
      make_dirs(cv::call1(path_type, dir));
    } catch (py::error_already_set& again) {
      // Raised while handling the refusal, as the interpreter chains it.
      if (again.value().ptr() != denied.ptr()) {
        PyException_SetContext(again.value().ptr(), denied.release().ptr());
      }
      throw;
    }
  }
  return py::none();
}

py::object v_load_revocation_cache(Call& c) {
  py::handle self = c[0];
  Owned path = cache_file(c, self);
  if (!cv::truthy(cv::call_method(path.h(), CV_KEY("exists")))) return py::none();
  bool read = false;
  cv::swallow_exceptions([&] {
    py::object text = cv::call_method(path.h(), CV_KEY("read_text"));
    py::object data = cv::json_loads(c.g(CV_KEY("json")), text);
    py::object ids = cv::dict_get_or(data, CV_KEY("revoked_ids"), cv::new_list);
    // An array gives its elements; anything else (a text or an object, whose
    // characters or keys would stand for identifiers) is an unreadable file.
    if (!PyList_Check(ids.ptr())) return;
    set_attr(self, CV_KEY("_revocation_cache"), cv::steal(PySet_New(ids.ptr())));
    py::object last = cv::dict_get(data, CV_KEY("last_check"));
    if (cv::truthy(last)) {
      set_attr(self, CV_KEY("_last_online_check"),
               cv::from_iso(c, last));
    }
    read = true;
  });
  if (!read) set_attr(self, CV_KEY("_revocation_cache"), cv::steal(PySet_New(nullptr)));
  return py::none();
}

// Writes `text` to `path` through a new file beside it that is then renamed
// over it: a reader never sees a half-written cache, which it would take for
// an empty revocation list. The temporary name is random, so nothing can be
// planted at it beforehand.
void write_replacing(Call& c, py::handle path, py::handle text) {
  Owned os = c.g(CV_KEY("os"));
  Owned count = Owned::steal(PyLong_FromLong(8));
  Owned random = cv::call_method(os.h(), CV_KEY("urandom"), count.h());
  Owned hex = cv::call_method(random.h(), CV_KEY("hex"));
  Owned name = Owned::steal(PyUnicode_FromFormat(".revocation_cache.json.%U.tmp", hex.get()));
  Owned temp = cv::call_method(path, CV_KEY("with_name"), name.h());
  bool written = false;
  cv::swallow_exceptions([&] {
    Owned r = cv::call_method(temp.h(), CV_KEY("write_text"), text);
    Owned moved = cv::call_method(temp.h(), CV_KEY("replace"), path);
    written = true;
  });
  if (written) return;
  cv::swallow_exceptions([&] {
    Owned unlink = get(temp.h(), CV_KEY("unlink"));
    Owned r = cv::call(unlink.h(), {}, {CV_KEY("missing_ok")}, {py::handle(Py_True)});
  });
}

// Runs on the background thread (under the client's lock).
py::object v_save_revocation_cache(Call& c) {
  py::handle self = c[0];
  Owned path = cache_file(c, self);
  cv::swallow_exceptions([&] {
    Owned cache = get(self, CV_KEY("_revocation_cache"));
    Owned ids = Owned::steal(PySequence_List(cache.get()));
    Owned last = get(self, CV_KEY("_last_online_check"));
    Owned last_text = cv::truthy(last.h()) ? Owned(cv::isoformat(last.h())) : Owned(py::none());
    Owned now = cv::now_utc(c);
    Owned now_text = cv::isoformat(now.h());
    Owned data = Owned::steal(PyDict_New());
    put(data.h(), CV_KEY("revoked_ids"), ids.h());
    put(data.h(), CV_KEY("last_check"), last_text.h());
    put(data.h(), CV_KEY("updated_at"), now_text.h());
    Owned json = c.g(CV_KEY("json"));
    Owned indent = Owned::steal(PyLong_FromLong(2));
    Owned text = cv::json_dumps_indented(json.h(), data.h(), indent.h());
    write_replacing(c, path.h(), text.h());
  });
  return py::none();
}

// ---------------------------------------------------------------------------
// Licence file
// ---------------------------------------------------------------------------

py::object v_load_license(Call& c) {
  py::handle self = c[0], path = c[1];
  py::object path_type = c.g(CV_KEY("Path"));
  py::object first = cv::truthy(path)
                         ? py::reinterpret_borrow<py::object>(path)
                         : attr(attr(self, CV_KEY("config")), CV_KEY("license_path"));
  py::object candidates[4];
  candidates[0] = cv::call1(path_type, first);
  {
    py::object home = cv::call_method(path_type, CV_KEY("home"));
    Owned dir = join(home, CV_KEY(".corvane"));
    candidates[1] = py::reinterpret_steal<py::object>(join(dir.h(), CV_KEY("license.cvlicense")).release());
  }
  candidates[2] = cv::call1(path_type, CV_KEY("/etc/corvane/license.cvlicense"));
  {
    py::object cwd = cv::call_method(path_type, CV_KEY("cwd"));
    candidates[3] = py::reinterpret_steal<py::object>(join(cwd, CV_KEY("license.cvlicense")).release());
  }
  for (const py::object& candidate : candidates) {
    if (!cv::truthy(cv::call_method(candidate, CV_KEY("exists")))) continue;
    py::object loaded;
    cv::swallow_exceptions([&] {
      py::object text = cv::call_method(candidate, CV_KEY("read_text"));
      py::object data = cv::json_loads(c.g(CV_KEY("json")), text);
      py::object record = cv::call_method(c.g(CV_KEY("LicenseData")), CV_KEY("from_dict"), data);
      set_attr(self, CV_KEY("_license_data"), record);
      loaded = attr(self, CV_KEY("_license_data"));
    });
    if (loaded) return loaded;
  }
  return py::none();
}

py::object v_get_license_info(Call& c) {
  py::object record = attr(c[0], CV_KEY("_license_data"));
  if (cv::truthy(record)) return cv::call_method(record, CV_KEY("to_dict"));
  return py::none();
}

// ---------------------------------------------------------------------------
// Licence service: revocation list and heartbeat (background thread)
// ---------------------------------------------------------------------------

// httpx.Client(timeout=timeout)
Owned http_client(Call& c, py::handle timeout) {
  Owned httpx = c.g(CV_KEY("httpx"));
  Owned client_type = get(httpx.h(), CV_KEY("Client"));
  return cv::call(client_type.h(), {}, {CV_KEY("timeout")}, {timeout});
}

// The longest revocation-list body taken, after decompression; a longer one
// is an unusable reply.
constexpr size_t kReplyCap = size_t{128} * 1024 * 1024;

// The time left of a request bounded as a whole, beside the per-phase
// time-outs of the HTTP client. A limit that is not a finite number of
// seconds (None among them) bounds nothing here.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  Deadline(Clock::time_point start, py::handle seconds) {
    if (!PyFloat_Check(seconds.ptr()) && !PyLong_Check(seconds.ptr())) return;
    double s = PyFloat_AsDouble(seconds.ptr());
    if (s == -1.0 && PyErr_Occurred()) cv::throw_error();
    if (!std::isfinite(s) || s < 0) return;
    set_ = true;
    at_ = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  }
  bool set() const { return set_; }
  bool passed() const { return set_ && Clock::now() >= at_; }
  double left() const {
    std::chrono::duration<double> d = at_ - Clock::now();
    return d.count() > 0 ? d.count() : 0.0;
  }

 private:
  bool set_ = false;
  Clock::time_point at_;
};

// The state of one bounded request, shared with its trace hook and its
// timer: [the connection's socket or None, whether the time is up].
Owned new_request_state() {
  Owned state = Owned::steal(PyList_New(2));
  PyList_SET_ITEM(state.get(), 0, Py_NewRef(Py_None));
  PyList_SET_ITEM(state.get(), 1, Py_NewRef(Py_False));
  return state;
}

// The state list itself; the hook and the action can be reached from
// Python (through the partial and the timer), so anything else is refused.
PyObject* request_state(py::handle state) {
  if (!PyList_CheckExact(state.ptr()) || PyList_GET_SIZE(state.ptr()) != 2) {
    PyErr_SetString(PyExc_TypeError, "state must be the request's own state list");
    cv::throw_error();
  }
  return state.ptr();
}

// socket.shutdown(SHUT_RDWR): a read blocked on the socket returns at once.
void shut_down(py::handle sock) {
  if (sock.ptr() == Py_None) return;
  cv::swallow_exceptions([&] {
    Owned how = Owned::steal(PyLong_FromLong(SHUT_RDWR));
    Owned r = cv::call_method(sock, CV_KEY("shutdown"), how.h());
  });
}

// trace(state, event, info): the HTTP client's trace hook; keeps the socket
// of the connection once it is made, and again once TLS has taken it over
// (the TLS socket takes the descriptor from the plain one).
py::object request_trace(Call& c) {
  PyObject* state = request_state(c[0]);
  py::handle event = c[1], info = c[2];
  if (!PyUnicode_Check(event.ptr()) ||
      (PyUnicode_CompareWithASCIIString(event.ptr(), "connection.connect_tcp.complete") != 0 &&
       PyUnicode_CompareWithASCIIString(event.ptr(), "connection.start_tls.complete") != 0)) {
    return py::none();
  }
  Owned stream = cv::dict_get(info, CV_KEY("return_value"));
  if (stream.is_none()) return py::none();
  Owned sock = cv::call_method(stream.h(), CV_KEY("get_extra_info"), CV_KEY("socket"));
  PyList_SetItem(state, 0, sock.release());
  // Connected only after the time was up: end it at once.
  if (PyList_GET_ITEM(state, 1) == Py_True) {
    Owned kept(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(state, 0)));
    shut_down(kept.h());
  }
  return py::none();
}

// expire(state): the timer's action at the deadline.
py::object request_expire(Call& c) {
  PyObject* state = request_state(c[0]);
  PyList_SetItem(state, 1, Py_NewRef(Py_True));
  Owned sock(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(state, 0)));
  shut_down(sock.h());
  return py::none();
}

// with http.stream(method, url, **keywords, extensions={"trace": ...}) as
// reply: body(reply), the whole exchange ended at `deadline`: a timer shuts
// the connection's socket down when the time is up, so a service that
// trickles its reply cannot hold the caller past it. FnSpec::data of the
// calling method holds the trace hook and the timer's action.
template <class F>
void bounded_stream(Call& c, const Deadline& deadline, py::handle http, PyObject* method,
                    py::handle url, std::initializer_list<PyObject*> names,
                    std::initializer_list<py::handle> values, F&& body) {
  Owned state = new_request_state();
  Owned functools = Owned::steal(PyImport_ImportModule("functools"));
  Owned partial = get(functools.h(), CV_KEY("partial"));
  Owned hook = cv::call(partial.h(), {PyTuple_GET_ITEM(c.data().ptr(), 0), state.h()});
  Owned extensions = Owned::steal(PyDict_New());
  put(extensions.h(), CV_KEY("trace"), hook.h());

  Owned timer;
  if (deadline.set()) {
    Owned threading = c.g(CV_KEY("threading"));
    Owned timer_type = get(threading.h(), CV_KEY("Timer"));
    Owned left = Owned::steal(PyFloat_FromDouble(deadline.left()));
    Owned args = Owned::steal(PyTuple_Pack(1, state.get()));
    timer = cv::call(timer_type.h(), {left.h(), PyTuple_GET_ITEM(c.data().ptr(), 1), args.h()});
    set_attr(timer.h(), CV_KEY("daemon"), py::handle(Py_True));
    Owned r = cv::call_method(timer.h(), CV_KEY("start"));
  }
  Owned failure;
  try {
    std::vector<PyObject*> kw_names(names);
    std::vector<py::handle> kw_values(values);
    Owned stream_fn = get(http, CV_KEY("stream"));
    Owned kwnames = Owned::steal(PyTuple_New(static_cast<Py_ssize_t>(kw_names.size() + 1)));
    std::vector<PyObject*> stack{nullptr, method, url.ptr()};
    for (size_t i = 0; i < kw_names.size(); ++i) {
      PyTuple_SET_ITEM(kwnames.get(), static_cast<Py_ssize_t>(i), Py_NewRef(kw_names[i]));
      stack.push_back(kw_values[i].ptr());
    }
    PyTuple_SET_ITEM(kwnames.get(), static_cast<Py_ssize_t>(kw_names.size()),
                     Py_NewRef(CV_KEY("extensions")));
    stack.push_back(extensions.get());
    Owned cm = Owned::steal(PyObject_Vectorcall(
        stream_fn.get(), stack.data() + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
    cv::with_context(cm.h(), body);
  } catch (py::error_already_set& e) {
    e.restore();
    failure = Owned::steal(PyErr_GetRaisedException());
  } catch (std::exception&) {
    cv::set_error_from_current_exception();
    failure = Owned::steal(PyErr_GetRaisedException());
  }
  // The timer ends with the exchange, whatever its outcome.
  if (timer.get()) Owned r = cv::call_method(timer.h(), CV_KEY("cancel"));
  if (failure.get()) {
    PyErr_SetRaisedException(failure.release());
    cv::throw_error();
  }
}

// Appends the decompressed body of `reply` to `out`; false when the body is
// longer than `cap` or the deadline passed while it was read.
bool read_body(py::handle reply, const Deadline& deadline, size_t cap, std::string& out) {
  Owned chunks = cv::call_method(reply, CV_KEY("iter_bytes"));
  Owned it = Owned::steal(PyObject_GetIter(chunks.get()));
  while (PyObject* raw = PyIter_Next(it.get())) {
    Owned chunk = Owned::steal(raw);
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(chunk.get(), &p, &n) < 0) cv::throw_error();
    if (static_cast<size_t>(n) > cap - out.size() || deadline.passed()) return false;
    out.append(p, static_cast<size_t>(n));
  }
  if (PyErr_Occurred()) cv::throw_error();
  return !deadline.passed();
}

py::object v_sync_revocation_list(Call& c) {
  py::handle self = c[0];
  {
    Owned available = c.g(CV_KEY("HTTPX_AVAILABLE"));
    if (!cv::truthy(available.h())) return py::none();
  }
  const auto start = Deadline::Clock::now();
  cv::swallow_exceptions([&] {
    Owned config = get(self, CV_KEY("config"));
    Owned timeout = get(config.h(), CV_KEY("api_timeout_seconds"));
    Owned client = http_client(c, timeout.h());
    const Deadline deadline(start, timeout.h());
    cv::with_context(client.h(), [&](py::handle http) {
      Owned cfg = get(self, CV_KEY("config"));
      Owned base = get(cfg.h(), CV_KEY("api_url"));
      Owned url = formatted(base.h(), nullptr, CV_KEY("/api/v1/revocations/list"));
      Owned auth = authorization(cfg.h());
      Owned headers = Owned::steal(PyDict_New());
      put(headers.h(), CV_KEY("Authorization"), auth.h());
      // The reply is read as it streams in, within the size cap and the
      // deadline; anything else is an unusable reply.
      std::string body;
      bool usable = false;
      bounded_stream(c, deadline, http, CV_KEY("GET"), url.h(), {CV_KEY("headers")},
                     {headers.h()}, [&](py::handle reply) {
        Owned status = get(reply, CV_KEY("status_code"));
        Owned ok = Owned::steal(PyLong_FromLong(200));
        if (!cv::rich_true(status.h(), ok.h(), Py_EQ)) return;
        usable = read_body(reply, deadline, kReplyCap, body);
      });
      if (!usable) return;
      // What the reply's json() does with its body.
      Owned bytes = Owned::steal(
          PyBytes_FromStringAndSize(body.data(), static_cast<Py_ssize_t>(body.size())));
      std::string().swap(body);
      Owned json = Owned::steal(PyImport_ImportModule("json"));
      Owned data = cv::call_method(json.h(), CV_KEY("loads"), bytes.h());
      bytes.reset();
      Owned ids = cv::dict_get_or(data.h(), CV_KEY("revoked_license_ids"), cv::new_list);
      // Anything but a list of identifiers is an unusable reply: the cached
      // list stays as it is.
      Owned texts = text_items(ids.get());
      if (!texts.get()) return;
      Owned revoked = Owned::steal(PySet_New(texts.get()));
      Owned lock = get(self, CV_KEY("_lock"));
      cv::with_context(lock.h(), [&](py::handle) {
        set_attr(self, CV_KEY("_revocation_cache"), revoked.h());
        Owned now = cv::now_utc(c);
        set_attr(self, CV_KEY("_last_online_check"), now.h());
        Owned r = cv::call_method(self, CV_KEY("_save_revocation_cache"));
      });
    });
  });
  return py::none();
}

py::object v_send_telemetry(Call& c) {
  py::handle self = c[0];
  {
    Owned available = c.g(CV_KEY("HTTPX_AVAILABLE"));
    if (!cv::truthy(available.h())) return py::none();
    Owned record = get(self, CV_KEY("_license_data"));
    if (!cv::truthy(record.h())) return py::none();
  }
  const auto start = Deadline::Clock::now();
  cv::swallow_exceptions([&] {
    Owned timeout = Owned::steal(PyFloat_FromDouble(2.0));
    Owned client = http_client(c, timeout.h());
    const Deadline deadline(start, timeout.h());
    cv::with_context(client.h(), [&](py::handle http) {
      Owned cfg = get(self, CV_KEY("config"));
      Owned base = get(cfg.h(), CV_KEY("api_url"));
      Owned url = formatted(base.h(), nullptr, CV_KEY("/api/v1/telemetry/heartbeat"));
      Owned record = get(self, CV_KEY("_license_data"));
      Owned license_id = get(record.h(), CV_KEY("license_id"));
      Owned product = get(record.h(), CV_KEY("product"));
      Owned now = cv::now_utc(c);
      Owned stamp = cv::isoformat(now.h());
      Owned body = Owned::steal(PyDict_New());
      put(body.h(), CV_KEY("license_id"), license_id.h());
      put(body.h(), CV_KEY("product"), product.h());
      put(body.h(), CV_KEY("timestamp"), stamp.h());
      Owned auth = authorization(cfg.h());
      Owned headers = Owned::steal(PyDict_New());
      put(headers.h(), CV_KEY("Authorization"), auth.h());
      // The reply's body is never read: the exchange ends with its headers.
      bounded_stream(c, deadline, http, CV_KEY("POST"), url.h(),
                     {CV_KEY("json"), CV_KEY("headers")}, {body.h(), headers.h()},
                     [](py::handle) {});
    });
  });
  return py::none();
}

// ---------------------------------------------------------------------------
// Background synchronisation
// ---------------------------------------------------------------------------

bool shutdown_set(py::handle self) {
  Owned event = get(self, CV_KEY("_shutdown"));
  Owned flag = cv::call_method(event.h(), CV_KEY("is_set"));
  return cv::truthy(flag.h());
}

py::object v_background_sync_worker(Call& c) {
  py::handle self = c[0];
  Owned interval;
  {
    Owned config = get(self, CV_KEY("config"));
    Owned hours = get(config.h(), CV_KEY("sync_interval_hours"));
    Owned seconds = Owned::steal(PyLong_FromLong(3600));
    interval = Owned::steal(PyNumber_Multiply(hours.get(), seconds.get()));
    // max(interval, 60): a zero, negative or tiny interval would send the
    // service requests without pause.
    Owned floor = Owned::steal(PyLong_FromLong(60));
    if (cv::rich_true(floor.h(), interval.h(), Py_GT)) interval = std::move(floor);
  }
  while (!shutdown_set(self)) {
    cv::swallow_exceptions([&] {
      Owned r = cv::call_method(self, CV_KEY("_sync_revocation_list"));
      Owned config = get(self, CV_KEY("config"));
      Owned telemetry = get(config.h(), CV_KEY("telemetry_enabled"));
      if (!cv::truthy(telemetry.h())) return;
      Owned record = get(self, CV_KEY("_license_data"));
      if (!cv::truthy(record.h())) return;
      Owned sent = cv::call_method(self, CV_KEY("_send_telemetry"));
    });
    Owned event = get(self, CV_KEY("_shutdown"));
    Owned wait = get(event.h(), CV_KEY("wait"));
    Owned r = cv::call(wait.h(), {}, {CV_KEY("timeout")}, {interval.h()});
  }
  return py::none();
}

py::object v_start_background_sync(Call& c) {
  py::handle self = c[0];
  py::object current = attr(self, CV_KEY("_background_thread"));
  if (cv::truthy(current) && cv::truthy(cv::call_method(current, CV_KEY("is_alive")))) {
    return py::none();
  }
  cv::call_method(attr(self, CV_KEY("_shutdown")), CV_KEY("clear"));
  py::object target = attr(self, CV_KEY("_background_sync_worker"));
  py::object thread_type = attr(c.g(CV_KEY("threading")), CV_KEY("Thread"));
  py::object name = py::str("corvane-sync");
  set_attr(self, CV_KEY("_background_thread"),
           cv::call_kw(thread_type, {CV_KEY("target"), CV_KEY("daemon"), CV_KEY("name")},
                       {target, py::handle(Py_True), name}));
  cv::call_method(attr(self, CV_KEY("_background_thread")), CV_KEY("start"));
  // A client that cannot be held in the set (a subclass without a hash) is
  // left out of the stop at exit rather than failing its start.
  cv::swallow_exceptions([&] { cv::call_method(c.data(), CV_KEY("add"), self); });
  return py::none();
}

py::object v_stop_background_sync(Call& c) {
  py::handle self = c[0];
  {
    Owned event = get(self, CV_KEY("_shutdown"));
    Owned r = cv::call_method(event.h(), CV_KEY("set"));
  }
  Owned thread = get(self, CV_KEY("_background_thread"));
  if (cv::truthy(thread.h())) {
    Owned join_fn = get(thread.h(), CV_KEY("join"));
    Owned limit = Owned::steal(PyFloat_FromDouble(1.0));
    Owned r = cv::call(join_fn.h(), {}, {CV_KEY("timeout")}, {limit.h()});
  }
  return py::none();
}

// At interpreter exit: the clients whose threads were started are asked to
// stop, and their threads get at most one second in all to finish the cycle
// they are in. A thread cut off inside the HTTP client (building its TLS
// context, for one) while the process runs its exit handlers can crash it.
py::object stop_all_at_exit(Call& c) {
  py::list clients = cv::steal(PySequence_List(c.data().ptr()));
  for (py::handle client : clients) {
    cv::swallow_exceptions([&] {
      cv::call_method(attr(client, CV_KEY("_shutdown")), CV_KEY("set"));
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (py::handle client : clients) {
    cv::swallow_exceptions([&] {
      py::object thread = attr(client, CV_KEY("_background_thread"));
      if (!cv::truthy(thread)) return;
      std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
      py::object limit = py::float_(left.count() > 0 ? left.count() : 0.0);
      cv::call(attr(thread, CV_KEY("join")), {}, {CV_KEY("timeout")}, {limit});
    });
  }
  return py::none();
}

py::object v_exit(Call& c) {
  Owned r = cv::call_method(c[0], CV_KEY("stop_background_sync"));
  return py::bool_(false);
}

// ---------------------------------------------------------------------------
// Shared client
// ---------------------------------------------------------------------------

// The lock (FnSpec::data) serialises first calls from several threads, so
// that they all receive one client.
py::object get_validator(Call& c) {
  if (c.g(CV_KEY("_default_validator")).is_none()) {
    cv::with_context(c.data(), [&](py::handle) {
      if (!c.g(CV_KEY("_default_validator")).is_none()) return;
      py::object made = cv::steal(PyObject_CallNoArgs(c.g(CV_KEY("HybridLicenseValidator")).ptr()));
      put(c.globals(), CV_KEY("_default_validator"), made);
    });
  }
  return c.g(CV_KEY("_default_validator"));
}

}  // namespace

CORVANE_MODULE(edge_client) {
  m.doc(kModuleDoc);
  m.set("__annotations__", py::dict());
  m.import("os");
  m.import("json");
  m.import("threading");
  m.from_import("pathlib", {"Path"});
  m.from_import("datetime", {"datetime", "timezone"});
  m.from_import("dataclasses", {"dataclass", "field"});
  m.from_import("typing", {"Optional", "List", "Dict", "Any"});
  {
    bool available = true;
    try {
      m.import("httpx");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
      available = false;
    }
    m.set("HTTPX_AVAILABLE", py::bool_(available));
  }

  const py::object str_t = builtin("str"), int_t = builtin("int"), float_t = builtin("float"),
                   bool_t = builtin("bool"), bytes_t = builtin("bytes"),
                   dict_t = builtin("dict");
  const py::object Optional = m.get("Optional"), List = m.get("List"), Dict = m.get("Dict"),
                   Any = m.get("Any"), datetime = m.get("datetime");
  const py::object dict_str_any = subscript(Dict, py::make_tuple(str_t, Any));
  const py::object none = py::none();

  // HybridConfig.
  py::object HybridConfig;
  {
    cv::ClassBuilder b(m, "HybridConfig",
                       "Configuration of the licence client.\n"
                       "\n"
                       "Attributes:\n"
                       "    api_url: Base URL of the licence service (scheme and host)\n"
                       "    api_key: Key that authenticates the client to the service\n"
                       "    license_path: First place to look for the licence file\n"
                       "    sync_interval_hours: Hours between background synchronisations\n"
                       "    api_timeout_seconds: Time-out of the revocation-list request\n"
                       "    cache_dir: Directory of the revocation cache file\n"
                       "    telemetry_enabled: Whether background cycles send heartbeats");
    b.field("api_url", str_t, py::str(cv::kDefaultServiceUrl));
    {
      py::dict options;
      options["default"] = py::str("");
      options["repr"] = py::bool_(false);
      b.field_with("api_key", str_t, options);
    }
    b.field("license_path", str_t, py::str("license.cvlicense"));
    b.field("sync_interval_hours", int_t, py::int_(24));
    b.field("api_timeout_seconds", float_t, py::float_(5.0));
    b.field("cache_dir", str_t, py::str("/var/lib/corvane"));
    b.field("telemetry_enabled", bool_t, py::bool_(true));
    b.classmethod(fn("from_env", cfg_from_env, {"cls"}, py::str("HybridConfig"),
                     "Load configuration from environment variables.\n"
                     "\n"
                     "Reads CORVANE_API_URL, CORVANE_API_KEY, CORVANE_LICENSE_PATH,\n"
                     "CORVANE_SYNC_HOURS, CORVANE_API_TIMEOUT, CORVANE_CACHE_DIR and\n"
                     "CORVANE_TELEMETRY; an unset variable keeps the field's default."));
    HybridConfig = b.dataclass();
    m.set("HybridConfig", HybridConfig);
  }

  // LicenseData.
  py::object LicenseData;
  py::object license_record = cv::record_holder();
  {
    cv::ClassBuilder b(m, "LicenseData",
                       "Licence record as the licence file holds it.\n"
                       "\n"
                       "Attributes:\n"
                       "    license_id: Licence identifier\n"
                       "    customer_id: Customer identifier\n"
                       "    customer_name: Customer name\n"
                       "    product: Product the licence is for\n"
                       "    features: Granted features, in the order given\n"
                       "    issued_at: Issue time\n"
                       "    valid_from: Start of validity\n"
                       "    valid_until: End of validity\n"
                       "    signature: First signature text, carried unchanged\n"
                       "    tessel_signature: Second signature text, carried unchanged\n"
                       "    metadata: Free-form extra data");
    b.field("license_id", str_t);
    b.field("customer_id", str_t);
    b.field("customer_name", str_t);
    b.field("product", str_t);
    b.field("features", subscript(List, str_t));
    b.field("issued_at", datetime);
    b.field("valid_from", datetime);
    b.field("valid_until", datetime);
    b.field("signature", str_t);
    b.field("tessel_signature", str_t, py::str(""));
    b.field_factory("metadata", dict_str_any, dict_t);
    b.classmethod(fn("from_dict", ld_from_dict, {"cls", {"data", dict_t}}, py::str("LicenseData"),
                     "Build a record from its dictionary form (the parsed licence file).",
                     license_record));
    b.method(fn("to_dict", ld_to_dict, {"self"}, dict_t,
                "Dictionary form, with the dates as ISO 8601 texts."));
    b.method(fn("get_signable_data", ld_get_signable_data, {"self"}, bytes_t,
                "Canonical bytes of the signed fields (sorted keys, no whitespace)."));
    LicenseData = b.dataclass();
    cv::bind_record(license_record, LicenseData);
    m.set("LicenseData", LicenseData);
  }

  // Clients whose background thread was started, stopped at interpreter exit.
  py::object started = cv::call_method(cv::steal(PyImport_ImportModule("weakref")),
                                       CV_KEY("WeakSet"));

  // The trace hook and the timer's action of the bounded requests.
  py::object bounded = py::make_tuple(
      m.function(fn("trace", request_trace, {"state", "event", "info"}, py::object())),
      m.function(fn("expire", request_expire, {"state"}, py::object())));

  // HybridLicenseValidator.
  py::object HybridLicenseValidator;
  {
    cv::ClassBuilder b(m, "HybridLicenseValidator",
                       "Licence client.\n"
                       "\n"
                       "Finds and loads the licence file, keeps the set of revoked licence\n"
                       "identifiers in a cache file in step with the licence service from a\n"
                       "background thread, and sends telemetry heartbeats. Creating a client\n"
                       "prepares its cache directory and reads the cache file; it neither\n"
                       "loads the licence file nor starts the thread.");
    b.method(fn("__init__", v_init,
                {"self", {"config", subscript(Optional, HybridConfig), none},
                 {"license_path", subscript(Optional, str_t), none}},
                py::object()));
    b.method(fn("_ensure_cache_dir", v_ensure_cache_dir, {"self"}, py::object(),
                "Create the cache directory, falling back to ~/.corvane/cache."));
    b.method(fn("_load_revocation_cache", v_load_revocation_cache, {"self"}, py::object(),
                "Restore the revoked-identifier set and last check from the cache file."));
    b.method(fn("_save_revocation_cache", v_save_revocation_cache, {"self"}, py::object(),
                "Write the revoked-identifier set and last check to the cache file."));
    b.method(fn("load_license", v_load_license,
                {"self", {"path", subscript(Optional, str_t), none}},
                subscript(Optional, LicenseData),
                "Load the licence file.\n"
                "\n"
                "Looks in order at the given path (else the configured one),\n"
                "~/.corvane/license.cvlicense, /etc/corvane/license.cvlicense and\n"
                "license.cvlicense in the working directory; returns the first record\n"
                "that loads, or None."));
    b.method(fn("_sync_revocation_list", v_sync_revocation_list, {"self"}, py::object(),
                "Fetch the revocation list from the licence service.", bounded));
    b.method(fn("_background_sync_worker", v_background_sync_worker, {"self"}, py::object(),
                "Body of the background synchronisation thread."));
    b.method(fn("_send_telemetry", v_send_telemetry, {"self"}, py::object(),
                "Send a heartbeat for the loaded licence.", bounded));
    b.method(fn("_start_background_sync", v_start_background_sync, {"self"}, py::object(),
                "Start the background synchronisation thread unless one is running.",
                started));
    b.method(fn("stop_background_sync", v_stop_background_sync, {"self"}, py::object(),
                "Stop the background synchronisation thread (waits at most 1 second)."));
    b.method(fn("get_license_info", v_get_license_info, {"self"},
                subscript(Optional, dict_str_any),
                "Dictionary form of the loaded licence, or None."));
    b.method(fn("__exit__", v_exit, {"self", "exc_type", "exc_val", "exc_tb"}, py::object()));
    HybridLicenseValidator = b.plain();
    m.set("HybridLicenseValidator", HybridLicenseValidator);
  }

  m.set("_default_validator", none);
  put(m.get("__annotations__"), CV_KEY("_default_validator"),
      subscript(Optional, HybridLicenseValidator));

  py::object atexit = cv::steal(PyImport_ImportModule("atexit"));
  cv::call_method(atexit, CV_KEY("register"),
                  m.function(fn("_stop_background_threads", stop_all_at_exit, {}, py::object(),
                                nullptr, started)));

  py::object lock = cv::call_method(m.get("threading"), CV_KEY("RLock"));
  m.set("get_validator",
        m.function(fn("get_validator", get_validator, {}, HybridLicenseValidator,
                      "Return the process-wide shared client, creating it on first use.",
                      lock)));
}
