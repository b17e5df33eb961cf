// Artifact serializer: tagged JSON, compact text, binary (MessagePack) and
// encrypted (Fernet) forms of licence artifacts, attestations, other records
// and plain values, and checksums of them.
#include "corvane/_native/runtime.hpp"

namespace {

namespace py = pybind11;
using cv::Call;
using cv::FnSpec;
using cv::Param;
using cv::attr;
using cv::call;
using cv::call1;
using cv::call_method;
using cv::fn;
using cv::is_instance;
using cv::lookup_attr;
using cv::no_ann;
using cv::put;
using cv::subscript;

const char kModuleDoc[] =
    "Artifact serialization.\n"
    "\n"
    "Writes licence artifacts, attestations, other records and plain values in\n"
    "four forms and reads them back:\n"
    "\n"
    "- JSON: tagged JSON, in which a date-time travels as {\"$datetime\": ISO text}\n"
    "  and a byte string as {\"$bytes\": base64 text};\n"
    "- compact: the record's own compact text, or base64url of the single-line JSON;\n"
    "- binary: MessagePack (needs msgpack; JSON bytes without it);\n"
    "- encrypted: Fernet over the single-line JSON (needs cryptography).\n"
    "\n"
    "Checksums are SHA-2 digests of the single-line JSON.";

const char kEncoderDoc[] =
    "JSON encoder for artifacts: date-times and byte strings as tag objects,\n"
    "enumeration members by their values, records by their fields or to_dict.";
const char kDecoderDoc[] =
    "JSON decoder that turns the tag objects of date-times and byte strings\n"
    "back into the values they stand for.";
const char kSerializerDoc[] =
    "Serializer for licence artifacts, attestations and other records: JSON,\n"
    "compact, binary and encrypted forms, and checksums.";

// The class a method was defined in, as the class cell of a class body holds
// it: FnSpec::data is a one-item list, filled once the class is made.
py::handle defining_class(const Call& c) {
  py::handle holder = c.data();
  if (!holder || !PyList_Check(holder.ptr()) || PyList_GET_SIZE(holder.ptr()) < 1) {
    PyErr_SetString(PyExc_RuntimeError, "super(): __class__ cell not found");
    cv::throw_error();
  }
  return PyList_GET_ITEM(holder.ptr(), 0);
}

// The standard enum.Enum, which the encoder's FnSpec::data holds after its
// class cell.
py::handle enum_class(const Call& c) { return PyList_GET_ITEM(c.data().ptr(), 1); }

// super() inside a method of that class.
py::object zero_arg_super(const Call& c) {
  return cv::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                defining_class(c).ptr(), c[0].ptr(), nullptr));
}

// The text the interpreter names a callable by in its call errors:
// "module.qualname()" (no module for built-ins), else str(callable).
py::object function_str(py::handle f) {
  py::object qualname = lookup_attr(f, CV_KEY("__qualname__"));
  if (!qualname) return cv::steal(PyObject_Str(f.ptr()));
  py::object module = lookup_attr(f, CV_KEY("__module__"));
  if (module && !module.is_none()) {
    if (cv::rich_true(module, py::str("builtins"), Py_NE)) {
      return cv::steal(PyUnicode_FromFormat("%S.%S()", module.ptr(), qualname.ptr()));
    }
  }
  return cv::steal(PyUnicode_FromFormat("%S()", qualname.ptr()));
}

py::object call0(py::handle f) { return cv::steal(PyObject_CallNoArgs(f.ptr())); }

py::object new_tag(PyObject* key, py::handle value) {
  py::dict d;
  put(d, key, value);
  return d;
}

// ---------------------------------------------------------------------------
// ArtifactEncoder, ArtifactDecoder
// ---------------------------------------------------------------------------

py::object encoder_default(Call& c) {
  py::handle obj = c[1];
  if (is_instance(obj, c.g(CV_KEY("datetime")))) {
    return new_tag(CV_KEY("$datetime"), cv::isoformat(obj));
  }
  if (is_instance(obj, reinterpret_cast<PyObject*>(&PyBytes_Type))) {
    py::object encoded = call_method(c.g(CV_KEY("base64")), CV_KEY("b64encode"), obj);
    return new_tag(CV_KEY("$bytes"), call_method(encoded, CV_KEY("decode"), py::str("ascii")));
  }
  // Enumeration members are written by their values; any other object with a
  // `value` attribute (a record with a field of that name) keeps its fields.
  if (is_instance(obj, enum_class(c))) return attr(obj, CV_KEY("value"));
  if (cv::truthy(call1(c.g(CV_KEY("is_dataclass")), obj)) &&
      !is_instance(obj, reinterpret_cast<PyObject*>(&PyType_Type))) {
    return call1(c.g(CV_KEY("asdict")), obj);
  }
  if (py::object to_dict = lookup_attr(obj, CV_KEY("to_dict"))) return call0(to_dict);
  return call_method(zero_arg_super(c), CV_KEY("default"), obj);
}

py::object decoder_init(Call& c) {
  py::handle self = c[0];
  py::object base_init = attr(zero_arg_super(c), CV_KEY("__init__"));
  py::dict keywords;
  put(keywords, CV_KEY("object_hook"), attr(self, CV_KEY("_object_hook")));
  PyObject* key;
  PyObject* value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(c.kwargs().ptr(), &pos, &key, &value)) {
    int present = PyDict_Contains(keywords.ptr(), key);
    if (present < 0) cv::throw_error();
    if (present) {
      py::object name = function_str(base_init);
      PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'",
                   name.ptr(), key);
      cv::throw_error();
    }
    put(keywords, key, value);
  }
  cv::steal(PyObject_Call(base_init.ptr(), c.varargs().ptr(), keywords.ptr()));
  return py::none();
}

py::object decoder_object_hook(Call& c) {
  py::handle obj = c[1];
  if (cv::contains(obj, CV_KEY("$datetime"))) {
    return cv::from_iso(c, cv::get_item(obj, CV_KEY("$datetime")));
  }
  if (cv::contains(obj, CV_KEY("$bytes"))) {
    return call_method(c.g(CV_KEY("base64")), CV_KEY("b64decode"),
                       cv::get_item(obj, CV_KEY("$bytes")));
  }
  return py::reinterpret_borrow<py::object>(obj);
}

// ---------------------------------------------------------------------------
// ArtifactSerializer: JSON and compact forms
// ---------------------------------------------------------------------------

// What the serializer writes for a value: its to_dict(), its dataclass
// fields, or the value itself.
py::object data_form(const Call& c, py::handle value) {
  if (py::object to_dict = lookup_attr(value, CV_KEY("to_dict"))) return call0(to_dict);
  if (cv::truthy(call1(c.g(CV_KEY("is_dataclass")), value))) {
    return call1(c.g(CV_KEY("asdict")), value);
  }
  return py::reinterpret_borrow<py::object>(value);
}

// self.to_json(value, indent=None) encoded as UTF-8.
py::object single_line_bytes(py::handle self, py::handle value) {
  py::object text = call(attr(self, CV_KEY("to_json")), {value}, {CV_KEY("indent")}, {py::none()});
  return call_method(text, CV_KEY("encode"), py::str("utf-8"));
}

// cls.from_dict(data) when cls is not None and has from_dict, else data.
py::object into_class(py::handle cls, py::object data) {
  if (!cls.is_none()) {
    if (py::object from_dict = lookup_attr(cls, CV_KEY("from_dict"))) return call1(from_dict, data);
  }
  return data;
}

py::object ser_init(Call& c) {
  cv::set_attr(c[0], CV_KEY("_encryption_key"), c[1]);
  return py::none();
}

py::object ser_to_json(Call& c) {
  py::object data = data_form(c, c[1]);
  py::object dumps = attr(c.g(CV_KEY("json")), CV_KEY("dumps"));
  return call(dumps, {data}, {CV_KEY("cls"), CV_KEY("indent"), CV_KEY("sort_keys")},
              {c.g(CV_KEY("ArtifactEncoder")), c[2], c[3]});
}

py::object ser_from_json(Call& c) {
  py::object loads = attr(c.g(CV_KEY("json")), CV_KEY("loads"));
  py::object data = call(loads, {c[1]}, {CV_KEY("cls")}, {c.g(CV_KEY("ArtifactDecoder"))});
  return into_class(c[2], std::move(data));
}

py::object ser_to_compact(Call& c) {
  py::handle self = c[0], artifact = c[1];
  if (py::object own = lookup_attr(artifact, CV_KEY("to_compact"))) return call0(own);
  py::object text = call(attr(self, CV_KEY("to_json")), {artifact},
                         {CV_KEY("indent"), CV_KEY("sort_keys")}, {py::none(), py::bool_(true)});
  py::object raw = call_method(text, CV_KEY("encode"), py::str("utf-8"));
  py::object encoded = call_method(c.g(CV_KEY("base64")), CV_KEY("urlsafe_b64encode"), raw);
  py::object decoded = call_method(encoded, CV_KEY("decode"), py::str("utf-8"));
  return call_method(decoded, CV_KEY("rstrip"), py::str("="));
}

py::object ser_from_compact(Call& c) {
  py::handle self = c[0], compact = c[1], cls = c[2];
  if (!cls.is_none()) {
    if (py::object own = lookup_attr(cls, CV_KEY("from_compact"))) return call1(own, compact);
  }
  Py_ssize_t length = PyObject_Length(compact.ptr());
  if (length < 0) cv::throw_error();
  const Py_ssize_t padding = 4 - length % 4;
  py::object padded = py::reinterpret_borrow<py::object>(compact);
  if (padding != 4) {
    // A new object: the caller's argument is never changed in place.
    py::object pad = cv::steal(PyUnicode_FromStringAndSize("====", padding));
    padded = cv::steal(PyNumber_Add(compact.ptr(), pad.ptr()));
  }
  py::object raw = call_method(c.g(CV_KEY("base64")), CV_KEY("urlsafe_b64decode"), padded);
  py::object text = call_method(raw, CV_KEY("decode"), py::str("utf-8"));
  return call_method(self, CV_KEY("from_json"), text, cls);
}

// ---------------------------------------------------------------------------
// Binary form
// ---------------------------------------------------------------------------

// The packing hook of to_binary: date-times as {"$datetime": ISO text},
// nothing else.
py::object binary_default(Call& c) {
  py::handle obj = c[0];
  if (is_instance(obj, c.g(CV_KEY("datetime")))) {
    return new_tag(CV_KEY("$datetime"), cv::isoformat(obj));
  }
  py::object type_text = cv::steal(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))));
  py::object message = cv::steal(PyUnicode_FromFormat("Cannot serialize %U", type_text.ptr()));
  cv::raise_with_object(PyExc_TypeError, message);
}

// The unpacking hook of from_binary: a map with "$datetime" becomes that
// date-time.
py::object binary_object_hook(Call& c) {
  py::handle obj = c[0];
  if (is_instance(obj, reinterpret_cast<PyObject*>(&PyDict_Type)) &&
      cv::contains(obj, CV_KEY("$datetime"))) {
    return cv::from_iso(c, cv::get_item(obj, CV_KEY("$datetime")));
  }
  return py::reinterpret_borrow<py::object>(obj);
}

py::object ser_to_binary(Call& c) {
  py::handle self = c[0], artifact = c[1];
  try {
    py::object msgpack = cv::import_at_call(c, "msgpack");
    py::object data = data_form(c, artifact);
    py::object hook = cv::fresh_function(c.data());
    return call(attr(msgpack, CV_KEY("packb")), {data}, {CV_KEY("default")}, {hook});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    cv::HandlingScope scope(e);
    return single_line_bytes(self, artifact);
  }
}

py::object ser_from_binary(Call& c) {
  py::handle self = c[0], data = c[1], cls = c[2];
  try {
    py::object msgpack = cv::import_at_call(c, "msgpack");
    py::object hook = cv::fresh_function(c.data());
    py::object decoded = call(attr(msgpack, CV_KEY("unpackb")), {data},
                              {CV_KEY("object_hook"), CV_KEY("raw")}, {hook, py::bool_(false)});
    return into_class(cls, std::move(decoded));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    cv::HandlingScope scope(e);
    py::object text = call_method(data, CV_KEY("decode"), py::str("utf-8"));
    return call_method(self, CV_KEY("from_json"), text, cls);
  }
}

// ---------------------------------------------------------------------------
// Encrypted form and checksum
// ---------------------------------------------------------------------------

const char kNoCryptography[] = "cryptography package required for encryption";

py::object encryption_key(py::handle self) {
  py::object key = attr(self, CV_KEY("_encryption_key"));
  if (key.is_none()) throw py::value_error("Encryption key not set");
  return key;
}

// Fernet(urlsafe_b64encode(sha256(key).digest())), Fernet imported now.
py::object make_fernet(const Call& c, py::handle key) {
  py::object fernet_cls = cv::import_from_at_call(c, "cryptography.fernet", "Fernet");
  py::object hash = call_method(c.g(CV_KEY("hashlib")), CV_KEY("sha256"), key);
  py::object digest = call_method(hash, CV_KEY("digest"));
  py::object fernet_key = call_method(c.g(CV_KEY("base64")), CV_KEY("urlsafe_b64encode"), digest);
  return call1(fernet_cls, fernet_key);
}

py::object ser_to_encrypted(Call& c) {
  py::handle self = c[0], artifact = c[1];
  py::object key = encryption_key(self);
  try {
    py::object fernet = make_fernet(c, key);
    py::object plaintext = single_line_bytes(self, artifact);
    py::object token = call_method(fernet, CV_KEY("encrypt"), plaintext);
    py::object outer = call_method(c.g(CV_KEY("base64")), CV_KEY("urlsafe_b64encode"), token);
    return call_method(outer, CV_KEY("decode"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    cv::raise_while_handling(PyExc_RuntimeError, kNoCryptography, e);
  }
}

py::object ser_from_encrypted(Call& c) {
  py::handle self = c[0], encrypted = c[1], cls = c[2];
  py::object key = encryption_key(self);
  try {
    py::object fernet = make_fernet(c, key);
    py::object token = call_method(c.g(CV_KEY("base64")), CV_KEY("urlsafe_b64decode"), encrypted);
    py::object plaintext = call_method(fernet, CV_KEY("decrypt"), token);
    py::object text = call_method(plaintext, CV_KEY("decode"), py::str("utf-8"));
    return call_method(self, CV_KEY("from_json"), text, cls);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    cv::raise_while_handling(PyExc_RuntimeError, kNoCryptography, e);
  }
}

py::object ser_compute_checksum(Call& c) {
  py::handle self = c[0], artifact = c[1], algorithm = c[2];
  py::object text = call(attr(self, CV_KEY("to_json")), {artifact},
                         {CV_KEY("indent"), CV_KEY("sort_keys")}, {py::none(), py::bool_(true)});
  py::object raw = call_method(text, CV_KEY("encode"), py::str("utf-8"));
  for (PyObject* name : {CV_KEY("sha256"), CV_KEY("sha384"), CV_KEY("sha512")}) {
    if (cv::rich_true(algorithm, name, Py_EQ)) {
      py::object hash = call_method(c.g(CV_KEY("hashlib")), name, raw);
      return call_method(hash, CV_KEY("hexdigest"));
    }
  }
  py::object shown = cv::steal(PyObject_Format(algorithm.ptr(), nullptr));
  py::object message = cv::steal(PyUnicode_FromFormat("Unsupported algorithm: %U", shown.ptr()));
  cv::raise_with_object(PyExc_ValueError, message);
}

// ---------------------------------------------------------------------------
// Module functions
// ---------------------------------------------------------------------------

py::object new_serializer(const Call& c) { return call0(c.g(CV_KEY("ArtifactSerializer"))); }

py::object mod_to_json(Call& c) {
  py::object method = attr(new_serializer(c), CV_KEY("to_json"));
  py::tuple args = py::make_tuple(py::reinterpret_borrow<py::object>(c[0]));
  return cv::steal(PyObject_Call(method.ptr(), args.ptr(), c.kwargs().ptr()));
}

py::object mod_from_json(Call& c) {
  return call_method(new_serializer(c), CV_KEY("from_json"), c[0], c[1]);
}

py::object mod_to_compact(Call& c) {
  return call_method(new_serializer(c), CV_KEY("to_compact"), c[0]);
}

py::object mod_from_compact(Call& c) {
  return call_method(new_serializer(c), CV_KEY("from_compact"), c[0], c[1]);
}

}  // namespace

CORVANE_MODULE(serialization) {
  m.doc(kModuleDoc);
  py::object json = m.import("json");
  m.import("base64");
  m.import("hashlib");
  m.from_import("datetime", {"datetime"});
  m.from_import("typing", {"Any", "Dict", "Optional", "Type", "TypeVar"});
  m.from_import("dataclasses", {"asdict", "is_dataclass"});

  py::object T = call1(m.get("TypeVar"), py::str("T"));
  // Made from native code, the type variable would take its module from the
  // importer's frame.
  cv::set_attr(T, CV_KEY("__module__"), py::str(m.name()));
  m.set("T", T);

  py::object Any = m.get("Any");
  py::object Dict = m.get("Dict");
  py::object Optional = m.get("Optional");
  py::object str_t = cv::builtin("str");
  py::object int_t = cv::builtin("int");
  py::object bool_t = cv::builtin("bool");
  py::object bytes_t = cv::builtin("bytes");
  py::object optional_bytes = subscript(Optional, bytes_t);
  py::object optional_type_t = subscript(Optional, subscript(m.get("Type"), T));
  py::object none = py::none();

  // ArtifactEncoder
  {
    py::list cell;
    cv::ClassBuilder b(m, "ArtifactEncoder", kEncoderDoc);
    b.method(fn("default", encoder_default, {Param("self"), Param("obj", Any)}, Any, nullptr, cell));
    py::object cls = b.plain(py::make_tuple(attr(json, CV_KEY("JSONEncoder"))));
    cell.append(cls);
    cell.append(attr(cv::steal(PyImport_ImportModule("enum")), CV_KEY("Enum")));
    m.set("ArtifactEncoder", cls);
  }

  // ArtifactDecoder
  {
    py::list cell;
    cv::ClassBuilder b(m, "ArtifactDecoder", kDecoderDoc);
    FnSpec init = fn("__init__", decoder_init, {Param("self")}, py::object(), nullptr, cell);
    init.varargs = "args";
    init.varkw = "kwargs";
    b.method(std::move(init));
    b.method(fn("_object_hook", decoder_object_hook, {Param("self"), Param("obj", Dict)}, Any));
    py::object cls = b.plain(py::make_tuple(attr(json, CV_KEY("JSONDecoder"))));
    cell.append(cls);
    m.set("ArtifactDecoder", cls);
  }

  // ArtifactSerializer
  {
    cv::ClassBuilder b(m, "ArtifactSerializer", kSerializerDoc);
    b.method(fn("__init__", ser_init,
                {Param("self"), Param("encryption_key", optional_bytes, none)}, py::object(),
                "Create a serializer; the key is used only by the encrypted form."));
    b.method(fn("to_json", ser_to_json,
                {Param("self"), Param("artifact", Any), Param("indent", int_t, py::int_(2)),
                 Param("sort_keys", bool_t, py::bool_(true))},
                str_t, "Serialize to tagged JSON (indented by default, keys sorted)."));
    b.method(fn("from_json", ser_from_json,
                {Param("self"), Param("json_str", str_t), Param("cls", optional_type_t, none)}, T,
                "Deserialize from tagged JSON, through cls.from_dict when cls has it."));
    b.method(fn("to_compact", ser_to_compact, {Param("self"), Param("artifact", Any)}, str_t,
                "Serialize to compact text: the value's own to_compact, else base64url of its\n"
                "single-line JSON."));
    b.method(fn("from_compact", ser_from_compact,
                {Param("self"), Param("compact", str_t), Param("cls", optional_type_t, none)}, T,
                "Deserialize from compact text, through cls.from_compact or cls.from_dict\n"
                "when cls has them."));

    // The hooks that the binary form makes at each call.
    FnSpec pack_hook = fn("default", binary_default, {Param("obj")}, py::object());
    pack_hook.qualname = "ArtifactSerializer.to_binary.<locals>.default";
    FnSpec unpack_hook = fn("object_hook", binary_object_hook, {Param("obj")}, py::object());
    unpack_hook.qualname = "ArtifactSerializer.from_binary.<locals>.object_hook";

    b.method(fn("to_binary", ser_to_binary, {Param("self"), Param("artifact", Any)}, bytes_t,
                "Serialize to MessagePack bytes; without msgpack, to the UTF-8 bytes of the\n"
                "single-line JSON.",
                m.function(std::move(pack_hook))));
    b.method(fn("from_binary", ser_from_binary,
                {Param("self"), Param("data", bytes_t), Param("cls", optional_type_t, none)}, T,
                "Deserialize from MessagePack bytes (JSON bytes without msgpack), through\n"
                "cls.from_dict when cls has it.",
                m.function(std::move(unpack_hook))));
    b.method(fn("to_encrypted", ser_to_encrypted, {Param("self"), Param("artifact", Any)}, str_t,
                "Encrypt the single-line JSON with Fernet under a key derived from the\n"
                "encryption key."));
    b.method(fn("from_encrypted", ser_from_encrypted,
                {Param("self"), Param("encrypted", str_t), Param("cls", optional_type_t, none)}, T,
                "Decrypt a text made by to_encrypted and deserialize its JSON, through\n"
                "cls.from_dict when cls has it."));
    b.method(fn("compute_checksum", ser_compute_checksum,
                {Param("self"), Param("artifact", Any),
                 Param("algorithm", str_t, py::str("sha256"))},
                str_t, "Hexadecimal SHA-2 digest (sha256, sha384 or sha512) of the single-line JSON."));
    py::object cls = b.plain();
    m.set("ArtifactSerializer", cls);
  }

  m.set("to_json", m.function([&] {
    FnSpec s = fn("to_json", mod_to_json, {Param("artifact", Any)}, str_t,
                  "Serialize to tagged JSON; keywords indent and sort_keys as the serializer's.");
    s.varkw = "kwargs";
    return s;
  }()));
  m.set("from_json", m.function(fn("from_json", mod_from_json,
                                   {Param("json_str", str_t), Param("cls", optional_type_t, none)},
                                   T, "Deserialize from tagged JSON.")));
  m.set("to_compact", m.function(fn("to_compact", mod_to_compact, {Param("artifact", Any)}, str_t,
                                    "Serialize to compact text.")));
  m.set("from_compact",
        m.function(fn("from_compact", mod_from_compact,
                      {Param("compact", str_t), Param("cls", optional_type_t, none)}, T,
                      "Deserialize from compact text.")));
}
