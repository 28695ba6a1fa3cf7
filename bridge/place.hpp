// Where a command is working (an account, a region, a subscription), so that an error of a cloud
// service or of the controller that ends the run names the place it happened in. The places live in
// the launcher's list `xv._launch.PLACE` (one list for the process, whichever module adds to it),
// outermost first, each entry [text, open].
#pragma once

#include "xvbridge.hpp"

#include <exception>
#include <string>

namespace xvb {

// The launcher's list of places.
inline py::list place_list() { return py::reinterpret_borrow<py::list>(attr_of("xv._launch", "PLACE")); }

// One place for the life of a scope, e.g. `xvb::Place working_in("region " + region);` at a loop's head.
// Entering drops the places of earlier scopes that an error left; leaving normally drops this place;
// leaving through an error keeps it (closed) for the launcher's line.
class Place {
  public:
    explicit Place(const std::string &text) : errors_(std::uncaught_exceptions()) {
        try {
            py::list places = place_list();
            while (py::len(places) > 0) {
                py::list last = places[py::len(places) - 1];
                if (truthy(last[1])) break;
                places.attr("pop")();
            }
            depth_ = static_cast<py::ssize_t>(py::len(places));
            py::list entry;
            entry.append(py::str(text));
            entry.append(py::bool_(true));
            places.append(entry);
        } catch (py::error_already_set &) {
            depth_ = -1;  // no launcher list: nothing to name
        }
    }
    Place(const Place &) = delete;
    Place &operator=(const Place &) = delete;
    ~Place() {
        if (depth_ < 0) return;
        try {
            py::list places = place_list();
            if (std::uncaught_exceptions() > errors_) {
                size_t at = static_cast<size_t>(depth_);
                if (at < py::len(places)) {
                    py::list entry = places[at];
                    entry[1] = py::bool_(false);
                }
            } else {
                places.attr("__delitem__")(py::slice(depth_, static_cast<py::ssize_t>(py::len(places)), 1));
            }
        } catch (...) {
            // leaving a scope never raises
        }
    }

  private:
    int errors_;
    py::ssize_t depth_ = -1;
};

}  // namespace xvb
