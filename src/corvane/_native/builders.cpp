// Builders for classes, dataclass records and enumerations, made the way the
// interpreter makes them from a class statement.
#include "corvane/_native/runtime.hpp"

namespace cv {

ClassBuilder::ClassBuilder(Module& m, const char* name, const char* doc)
    : m_(m), name_(name) {
  ns_["__module__"] = py::str(m.name());
  ns_["__qualname__"] = py::str(name);
  if (doc) ns_["__doc__"] = py::str(doc);
  ns_["__annotations__"] = annotations_;
}

ClassBuilder& ClassBuilder::field(const char* name, py::object annotation) {
  annotations_[py::str(name)] = annotation;
  return *this;
}

ClassBuilder& ClassBuilder::field(const char* name, py::object annotation, py::object default_) {
  annotations_[py::str(name)] = annotation;
  ns_[py::str(name)] = default_;
  return *this;
}

ClassBuilder& ClassBuilder::field_factory(const char* name, py::object annotation,
                                          py::object factory) {
  py::dict options;
  options["default_factory"] = factory;
  return field_with(name, std::move(annotation), options);
}

ClassBuilder& ClassBuilder::field_with(const char* name, py::object annotation,
                                       py::dict options) {
  py::object field_fn = m_.get("field");
  py::object f = steal(PyObject_Call(field_fn.ptr(), py::tuple().ptr(), options.ptr()));
  annotations_[py::str(name)] = annotation;
  ns_[py::str(name)] = f;
  return *this;
}

py::object ClassBuilder::local_function(FnSpec spec) const {
  if (spec.qualname.empty()) spec.qualname = name_ + "." + spec.name;
  return m_.function(std::move(spec));
}

ClassBuilder& ClassBuilder::method(FnSpec spec) {
  std::string n = spec.name;
  ns_[py::str(n)] = local_function(std::move(spec));
  return *this;
}

ClassBuilder& ClassBuilder::classmethod(FnSpec spec) {
  std::string n = spec.name;
  ns_[py::str(n)] = as_classmethod(local_function(std::move(spec)));
  return *this;
}

ClassBuilder& ClassBuilder::staticmethod(FnSpec spec) {
  std::string n = spec.name;
  ns_[py::str(n)] = as_staticmethod(local_function(std::move(spec)));
  return *this;
}

ClassBuilder& ClassBuilder::property(FnSpec getter) {
  std::string n = getter.name;
  ns_[py::str(n)] = as_property(local_function(std::move(getter)));
  return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::handle value) {
  ns_[py::str(name)] = value;
  return *this;
}

py::object ClassBuilder::plain(py::tuple bases) {
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  // A class statement chooses the metaclass from the bases.
  if (PyTuple_GET_SIZE(bases.ptr()) > 0) {
    type = py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GET_ITEM(bases.ptr(), 0))));
  }
  return steal(PyObject_CallFunctionObjArgs(type.ptr(), py::str(name_).ptr(), bases.ptr(),
                                            ns_.ptr(), nullptr));
}

py::object ClassBuilder::dataclass() {
  py::object cls = plain();
  py::object decorator = m_.get("dataclass");
  return steal(PyObject_CallOneArg(decorator.ptr(), cls.ptr()));
}

py::object make_enum(Module& m, py::handle base, const char* name,
                     const std::vector<std::pair<const char*, py::object>>& members,
                     const char* doc, py::handle mixin) {
  py::list items;
  for (const auto& [k, v] : members) items.append(py::make_tuple(py::str(k), v));
  py::dict kw;
  kw["module"] = py::str(m.name());
  kw["qualname"] = py::str(name);
  if (mixin) kw["type"] = mixin;
  py::tuple args = py::make_tuple(py::str(name), items);
  py::object cls = steal(PyObject_Call(base.ptr(), args.ptr(), kw.ptr()));
  if (doc) {
    if (PyObject_SetAttrString(cls.ptr(), "__doc__", py::str(doc).ptr()) < 0) throw_error();
  }
  return cls;
}

py::object enum_from_value(py::handle cls, py::handle made, py::handle value) {
  if (cls.ptr() == made.ptr() && PyUnicode_CheckExact(value.ptr())) {
    py::object map = getattr(made, CV_KEY("_value2member_map_"));
    if (PyDict_CheckExact(map.ptr())) {
      PyObject* member = PyDict_GetItemWithError(map.ptr(), value.ptr());
      if (member) return py::reinterpret_borrow<py::object>(member);
      if (PyErr_Occurred()) throw_error();
    }
  }
  return steal(PyObject_CallOneArg(cls.ptr(), value.ptr()));
}

}  // namespace cv
