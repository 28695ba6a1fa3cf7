// Folders a command writes in: paths that must stay inside their account (or log) folder and never
// go through a symbolic link, plain folder names taken from the input, and the lock that keeps one
// run per folder. Both clouds' commands use them.
//
// Inline and stateless like the rest of the bridge.
#pragma once

#include "xvbridge.hpp"

#include <string>

namespace xvb {

// ---------------------------------------------------------------------------------------------
// Paths of an account folder
// ---------------------------------------------------------------------------------------------

// Why writing or deleting `path` is refused, or "": it must resolve inside `folder` (the account
// folder) and neither it nor a folder between it and `folder` may be a symbolic link.
inline std::string unsafe_path(const std::string &folder, const std::string &path) {
    py::object osp = attr_of("os", "path");
    std::string abs = str(osp.attr("abspath")(path));
    std::string abs_base = str(osp.attr("abspath")(folder));
    // every entry from the account folder down to the path itself, walked by its written form
    if (abs.rfind(abs_base + "/", 0) == 0) {
        std::string walk = abs_base;
        std::string rest = abs.substr(abs_base.size() + 1);
        size_t start = 0;
        while (start <= rest.size()) {
            size_t end = rest.find('/', start);
            if (end == std::string::npos) end = rest.size();
            walk += "/" + rest.substr(start, end - start);
            if (truthy(osp.attr("islink")(walk))) return walk + " is a symbolic link";
            start = end + 1;
        }
    } else if (truthy(osp.attr("islink")(abs))) {
        return path + " is a symbolic link";
    }
    std::string base = str(osp.attr("realpath")(folder));
    std::string real = str(osp.attr("realpath")(path));
    if (real != base && real.rfind(base + "/", 0) != 0) return path + " lies outside the account folder " + folder;
    return "";
}

// ---------------------------------------------------------------------------------------------
// One run per account folder
// ---------------------------------------------------------------------------------------------

constexpr const char *LOCK_FILE = ".xv-account.lock";

// Takes the account's lock: fcntl.flock on LOCK_FILE in the work folder (created when missing), held
// as long as the returned file stays open (the run). None when another run holds it.
inline py::object lock_account(const std::string &work_folder) {
    attr_of("os", "makedirs")(work_folder, "exist_ok"_a = true);
    py::object os = imp("os");
    py::object fcntl = imp("fcntl");
    std::string path = work_folder + "/" + LOCK_FILE;
    int flags = os.attr("O_RDWR").cast<int>() | os.attr("O_CREAT").cast<int>();
    if (py::hasattr(os, "O_NOFOLLOW")) flags |= os.attr("O_NOFOLLOW").cast<int>();
    py::object fd = os.attr("open")(path, flags, 0600);
    py::object f = builtin("open")(fd, "r+");
    bool held = guard_only(builtin("BlockingIOError"),
                                [&] { fcntl.attr("flock")(f, fcntl.attr("LOCK_EX") | fcntl.attr("LOCK_NB")); },
                                [&](py::object) {});
    if (held) return f;
    f.attr("close")();
    return py::none();
}

// The longest name a folder entry (file or folder) may have, in bytes.
constexpr size_t FILE_NAME_MAX = 255;

// Why `value` cannot be a folder name taken from the input (account_name, module_name), or "": it
// must be text, not empty, not "." or "..", hold no "/" or "\\" and no control character, and be
// at most 255 bytes long. `what` names the key in the answer.
inline std::string folder_name_problem(py::handle value, const std::string &what) {
    if (!is_str(value)) return what + " must be text, not " + xvb::repr(value);
    std::string s = str(value);
    if (s.empty()) return what + " must not be empty";
    if (s == "." || s == "..") return what + " " + xvb::repr(value) + " is no folder name";
    if (s.size() > FILE_NAME_MAX)
        return what + " is longer than a folder name may be (" + std::to_string(FILE_NAME_MAX) + " bytes)";
    for (unsigned char c : s)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f)
            return what + " " + xvb::repr(value) + " must be a plain folder name (no path separator or control character)";
    return "";
}

// Makes `folder` (and the folders up to it) below `base`, refusing a symbolic link on the way: ""
// when it is there afterwards, else why not. `base` itself must exist or be creatable.
inline std::string make_folder_inside(const std::string &base, const std::string &folder) {
    std::string why = unsafe_path(base, folder);
    if (!why.empty()) return why;
    py::object os = imp("os");
    bool ok = guard([&] { os.attr("makedirs")(folder, "exist_ok"_a = true); },
                    [&](py::object e) { why = folder + " cannot be made: " + str(e); });
    if (!ok) return why;
    // a link planted while the folders were made is found here
    return unsafe_path(base, folder);
}

}  // namespace xvb
