// Accessors of the Azure route-table records with a docstring each: the getters and setters of
// bridge/accessors.hpp, plus the one line help() shows for them.
#pragma once

#include "accessors.hpp"

#include <string>

namespace xvm {
namespace py = pybind11;

// An instance method `name(self)` returning self.<attr>, documented by `doc`.
inline void getter(xvb::Class &c, const char *name, const char *attr, const char *doc) {
    std::string a(attr);
    c.method(name, [a](py::object self) { return self.attr(a.c_str()); }, doc);
}

// An instance method `name(self, <argname>)` storing its argument unchanged in self.<attr>,
// documented by `doc`.
inline void setter(xvb::Class &c, const char *name, const char *attr, const char *argname, const char *doc) {
    std::string a(attr);
    c.method(name, [a](py::object self, py::object v) { self.attr(a.c_str()) = v; }, py::arg(argname), doc);
}

}  // namespace xvm
