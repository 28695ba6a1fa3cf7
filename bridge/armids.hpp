// Azure resource ids and long-running operations, as the VNet address-space modules handle them:
// one segment of an id split on "/", the comparison of two ids, and the wait for an SDK poller.
#pragma once

#include "xvbridge.hpp"

namespace xvb {

// id.split("/")[pos] as Python indexes it (pos may be negative, e.g. PEER_I = -1); `pos` is the
// class constant object (cls.attr("RG_I")), read at call time.
inline py::object id_segment(py::handle id, py::handle pos) { return id.attr("split")("/")[pos]; }

// The same resource: two full resource ids equal when compared case-insensitively, as Azure compares
// them. A missing id (None) is never the same as anything.
inline bool same_arm_id(py::handle a, py::handle b) {
    if (a.is_none() || b.is_none()) return false;
    return py::str(a).attr("lower")().equal(py::str(b).attr("lower")());
}

// Waits for an SDK long-running operation: poller.result() (the SDK's waits go through time.sleep).
inline py::object await_poller(py::object poller) { return poller.attr("result")(); }

// True when any of the characters of `chars` occurs in the text of `value`.
inline bool holds_any(py::handle value, const char *chars) {
    std::string text = str(value);
    return text.find_first_of(chars) != std::string::npos;
}

}  // namespace xvb
