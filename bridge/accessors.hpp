// Accessor wiring for record classes built with xvb::Class: one line per getter or setter instead
// of a lambda each. Stateless and inline, like the rest of the bridge.
#pragma once

#include "xvbridge.hpp"

#include <string>

namespace xvr {
namespace py = pybind11;

// An instance method `name(self)` returning self.<attr>.
inline void getter(xvb::Class &c, const char *name, const char *attr) {
    std::string a(attr);
    c.method(name, [a](py::object self) { return self.attr(a.c_str()); });
}

// An instance method `name(self, <argname>)` storing its argument unchanged in self.<attr>.
inline void setter(xvb::Class &c, const char *name, const char *attr, const char *argname) {
    std::string a(attr);
    c.method(name, [a](py::object self, py::object v) { self.attr(a.c_str()) = v; }, py::arg(argname));
}

// A classmethod `name(cls)` returning cls.<attr>, read at call time.
inline void class_getter(xvb::Class &c, const char *name, const char *attr) {
    std::string a(attr);
    c.classmethod(name, [a](py::object cls) { return cls.attr(a.c_str()); });
}

// A classmethod `name(cls, <argname>)` storing its argument unchanged in cls.<attr>.
inline void class_setter(xvb::Class &c, const char *name, const char *attr, const char *argname) {
    std::string a(attr);
    c.classmethod(name, [a](py::object cls, py::object v) { cls.attr(a.c_str()) = v; }, py::arg(argname));
}

}  // namespace xvr
