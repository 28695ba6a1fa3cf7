// Accessor wiring for record classes built with xvb::Class: one line per getter or setter instead
// of a lambda each. Stateless and inline, like the rest of the bridge.
//
// Every accessor carries a one-line docstring. Without one given, it says what the accessor does
// with the attribute it reads or writes: "Returns the record's <attr>." / "Sets the record's <attr>."
// for an instance, "Returns the class's <attr>." / "Sets the class's <attr>." for a class.
#pragma once

#include "xvbridge.hpp"

#include <string>

namespace xvr {
namespace py = pybind11;

namespace detail {

// The owner an accessor works on: the instance (a method) or the class it was called on (a classmethod).
enum class Owner { record, cls };

// The given docstring, or the generated "<Verb> the record's <attr>." / "<Verb> the class's <attr>.".
inline std::string accessor_doc(const char *doc, const char *verb, Owner owner, const char *attr) {
    if (doc) return doc;
    return std::string(verb) + (owner == Owner::record ? " the record's " : " the class's ") + attr + ".";
}

// Registers f on the class as an instance method or as a classmethod, with its docstring. Called
// qualified: unqualified, argument-dependent lookup would also see std::bind and the like.
template <class F, class... E>
void register_accessor(xvb::Class &c, Owner owner, const char *name, F &&f, const std::string &doc, const E &...extra) {
    if (owner == Owner::record)
        c.method(name, std::forward<F>(f), extra..., doc.c_str());
    else
        c.classmethod(name, std::forward<F>(f), extra..., doc.c_str());
}

// An accessor `name(owner)` returning owner.<attr>, read at call time.
inline void add_reader(xvb::Class &c, Owner owner, const char *name, const char *attr, const char *doc) {
    std::string a(attr);
    detail::register_accessor(c, owner, name, [a](py::object self) -> py::object { return self.attr(a.c_str()); },
                              accessor_doc(doc, "Returns", owner, attr));
}

// An accessor `name(owner, <argname>)` storing its argument unchanged in owner.<attr>.
inline void add_writer(xvb::Class &c, Owner owner, const char *name, const char *attr, const char *argname,
                       const char *doc) {
    std::string a(attr);
    detail::register_accessor(c, owner, name, [a](py::object self, py::object v) { self.attr(a.c_str()) = v; },
                              accessor_doc(doc, "Sets", owner, attr), py::arg(argname));
}

}  // namespace detail

// An instance method `name(self)` returning self.<attr>.
inline void getter(xvb::Class &c, const char *name, const char *attr, const char *doc = nullptr) {
    detail::add_reader(c, detail::Owner::record, name, attr, doc);
}

// An instance method `name(self, <argname>)` storing its argument unchanged in self.<attr>.
inline void setter(xvb::Class &c, const char *name, const char *attr, const char *argname, const char *doc = nullptr) {
    detail::add_writer(c, detail::Owner::record, name, attr, argname, doc);
}

// A classmethod `name(cls)` returning cls.<attr>, read at call time.
inline void class_getter(xvb::Class &c, const char *name, const char *attr, const char *doc = nullptr) {
    detail::add_reader(c, detail::Owner::cls, name, attr, doc);
}

// A classmethod `name(cls, <argname>)` storing its argument unchanged in cls.<attr>.
inline void class_setter(xvb::Class &c, const char *name, const char *attr, const char *argname,
                         const char *doc = nullptr) {
    detail::add_writer(c, detail::Owner::cls, name, attr, argname, doc);
}

}  // namespace xvr
