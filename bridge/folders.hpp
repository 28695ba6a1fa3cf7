// Folders a command writes in: paths that must stay inside their account (or log) folder and never
// go through a symbolic link, plain folder names taken from the input, and the lock that keeps one
// run per folder. Both clouds' commands use them.
//
// Inline and stateless like the rest of the bridge.
#pragma once

#include "xvbridge.hpp"
#include "yamlinput.hpp"

#include <string>
#include <utility>
#include <vector>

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

// True when a process with this id is running (or exists under another user).
inline bool process_alive(long pid) {
    if (pid <= 0) return false;
    bool alive = true;
    // PermissionError: it exists, under another user
    guard([&] { imp("os").attr("kill")(pid, 0); },
          [&](py::object e) { alive = !py::isinstance(e, builtin("ProcessLookupError")); });
    return alive;
}

// Removes the temporary files that a killed run's atomic writes left in `folder` (not below it):
// ".xv-<pid>-*.tmp" whose writer is gone, and the older ".xv-*.tmp" that carry no process id.
// Called with the folder's lock held, so no live run of a command that locks it is writing there; a
// temporary file of a live process is left alone all the same. The AWS commands that lock an account
// call it for the account folder too (the VPC files' own temporary files lie there). Returns how many
// went.
inline size_t remove_stale_temp_files(const std::string &folder) {
    py::object os = imp("os");
    size_t removed = 0;
    py::list names;
    if (!guard([&] { names = py::list(os.attr("listdir")(folder)); }, [](py::object) {})) return 0;
    const std::string prefix = TEMP_PREFIX, suffix = TEMP_SUFFIX;
    for (py::handle n : names) {
        std::string name = str(n);
        if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        size_t dash = middle.find('-');
        long pid = 0;
        if (dash != std::string::npos && dash > 0 && dash <= 9 &&
            middle.find_first_not_of("0123456789") == dash)
            pid = std::stol(middle.substr(0, dash));
        if (pid != 0 && process_alive(pid)) continue;
        std::string path = folder + "/" + name;
        // only plain files (a link is removed, never followed); a folder of that name stays
        if (truthy(attr_of("os.path", "isdir")(path)) && !truthy(attr_of("os.path", "islink")(path))) continue;
        if (guard([&] { os.attr("unlink")(path); }, [](py::object) {})) ++removed;
    }
    return removed;
}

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
    if (!held) {
        f.attr("close")();
        return py::none();
    }
    // what a run killed inside an atomic write left beside its records
    remove_stale_temp_files(work_folder);
    return f;
}

// The longest name a folder entry (file or folder) may have, in bytes.
constexpr size_t FILE_NAME_MAX = 255;

// The first character of `text` (UTF-8) that no name taken from the input may hold, as its code
// point, or -1 when there is none: every control character (the C0 controls, DEL, the C1 controls
// U+0080-U+009F), the line and paragraph separators U+2028 and U+2029, and the bidirectional marks
// U+202A-U+202E and U+2066-U+2069. Each of them could end a log line, move the cursor or reorder what
// a terminal shows, and none belongs in a folder name.
inline long forbidden_character(const std::string &text) {
    auto byte = [&text](size_t at) { return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u; };
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned c = byte(i);
        if (c < 0x20 || c == 0x7f) return static_cast<long>(c);
        if (c == 0xc2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9f) return static_cast<long>(byte(i + 1));
        if (c == 0xe2 && (byte(i + 1) == 0x80 || byte(i + 1) == 0x81) && (byte(i + 2) & 0xc0) == 0x80) {
            unsigned code = 0x2000 | ((byte(i + 1) & 0x3f) << 6) | (byte(i + 2) & 0x3f);
            if ((code >= 0x2028 && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069)) return static_cast<long>(code);
        }
    }
    return -1;
}

// Why `value` cannot be a folder name taken from the input (account_name, module_name), or "": it
// must be text, not empty, not "." or "..", hold no "/" or "\\" and no control character (see
// forbidden_character), and be at most 255 bytes long. `what` names the key in the answer.
inline std::string folder_name_problem(py::handle value, const std::string &what) {
    if (!is_str(value)) return what + " must be text, not " + shown_value(value);
    std::string s = str(value);
    if (s.empty()) return what + " must not be empty";
    if (s == "." || s == "..") return what + " " + shown_value(value) + " is no folder name";
    if (s.size() > FILE_NAME_MAX)
        return what + " " + shown_value(value) + " is longer than a folder name may be (" +
               std::to_string(FILE_NAME_MAX) + " bytes)";
    if (s.find_first_of("/\\") != std::string::npos || forbidden_character(s) >= 0)
        return what + " " + shown_value(value) + " must be a plain folder name (no path separator or control character)";
    return "";
}

// ---------------------------------------------------------------------------------------------
// Work folders
// ---------------------------------------------------------------------------------------------

// An account's work folder is <account folder>/tmp, or <account folder>/tmp/tmp-<tag> when the YAML's
// terraform.tmp_folder_id gives a tag; the settings classes of both clouds lay it out so.
constexpr const char *WORK_FOLDER = "tmp";
constexpr const char *WORK_FOLDER_TAG_PREFIX = "tmp-";

// A tag made of a name the YAML gives: the tmp_folder_id value that asks for it, and where the name
// stands (the first entry of each list on the way, then the key).
struct NameTag {
    const char *kind;
    const char *lists[3];  // ends early with nullptr
    const char *key;
};
constexpr NameTag NAME_TAGS[] = {
    {"VNET_ID", {"account_info", "vnets", nullptr}, "vnet_name"},
    {"VPC_ID", {"account_info", "regions", "vpcs"}, "vpc_id"},
};

// Why the work-folder tag that terraform.tmp_folder_id makes of a name of the YAML cannot name a
// folder, or "": the name passes the rule of every folder name taken from the input, and with the
// prefix the work folder puts before it stays within a folder name's length. The tag made of the YAML
// file name ("YAML_ID": the path as typed, dots made dashes) keeps its folders; yaml_tag_problem
// checks it. A name the YAML does not give makes no tag; the hook that reads it reports that.
inline std::string work_folder_tag_problem(py::handle data) {
    py::object terraform = is_dict(data) ? get(data, "terraform") : py::object(py::none());
    py::object kind = is_dict(terraform) ? get(terraform, "tmp_folder_id") : py::object(py::none());
    if (!is_str(kind)) return "";
    for (const NameTag &t : NAME_TAGS) {
        if (str(kind) != t.kind) continue;
        py::object at = py::reinterpret_borrow<py::object>(data);
        std::string where;
        for (const char *list : t.lists) {
            if (list == nullptr) break;
            py::object entries = is_dict(at) ? get(at, list) : py::object(py::none());
            if (!is_list(entries) || py::len(entries) == 0) return "";
            at = entries[py::int_(0)];
            where += (where.empty() ? "" : ".") + std::string(list) + "[0]";
        }
        if (!is_dict(at) || !has(at, t.key)) return "";
        py::object name = at[py::str(t.key)];
        where += std::string(".") + t.key;
        std::string why = folder_name_problem(name, where);
        const size_t room = FILE_NAME_MAX - std::string(WORK_FOLDER_TAG_PREFIX).size();
        if (why.empty() && str(name).size() > room)
            why = where + " " + shown_value(name) + " is longer than a work-folder tag may be (" + std::to_string(room) +
                  " bytes)";
        if (!why.empty()) return why + ", the work-folder tag of terraform.tmp_folder_id " + t.kind;
    }
    return "";
}

// Why the work-folder tag that terraform.tmp_folder_id YAML_ID makes of the YAML path (`yaml_path`, as
// the command was given it) cannot name the work folder, or "": the path, whose "/" the tag keeps as
// folders, holds none of the characters no name taken from the input may hold. Any other
// tmp_folder_id makes no tag of the path.
inline std::string yaml_tag_problem(py::handle data, const std::string &yaml_path) {
    py::object terraform = is_dict(data) ? get(data, "terraform") : py::object(py::none());
    py::object kind = is_dict(terraform) ? get(terraform, "tmp_folder_id") : py::object(py::none());
    if (!is_str(kind) || str(kind) != "YAML_ID" || forbidden_character(yaml_path) < 0) return "";
    return "the YAML path " + shown_value(pystr(yaml_path)) +
           " holds a control character, the work-folder tag of terraform.tmp_folder_id YAML_ID";
}

// Both: the tag made of a name of the YAML, and the one made of its path.
inline std::string work_folder_tag_problem(py::handle data, const std::string &yaml_path) {
    std::string why = work_folder_tag_problem(data);
    return why.empty() ? yaml_tag_problem(data, yaml_path) : why;
}

// Why an account folder below the output folder cannot be used, or "": it lies inside the output
// folder once links are resolved, and neither it nor a folder between the two is a symbolic link. The
// rule of both clouds: a linked account folder would have its files, records and lock written
// wherever the link points.
inline std::string account_folder_problem(const std::string &output, const std::string &account) {
    return unsafe_path(output, account);
}

// An entry of the input that keeps its files in a folder: who owns the folder (the account or
// subscription id, compared as given) and the folder, as the entry names it ("" when it names none).
struct FolderUse {
    std::string owner, folder;
};

// The first two entries (by index, in input order) of different owners whose folders are one once
// links are resolved: they would replace each other's files, records and locks. With
// `owner_once`, one owner listed twice is such a pair too. {npos, npos} when there is none.
inline std::pair<size_t, size_t> shared_folder(const std::vector<FolderUse> &uses, bool owner_once) {
    py::object realpath = attr_of("os.path", "realpath");
    std::vector<std::string> real(uses.size());
    for (size_t i = 0; i < uses.size(); ++i) {
        if (uses[i].folder.empty()) continue;
        real[i] = str(realpath(uses[i].folder));
        for (size_t j = 0; j < i; ++j)
            if (!uses[j].folder.empty() && real[j] == real[i] && (owner_once || uses[j].owner != uses[i].owner))
                return {j, i};
    }
    return {std::string::npos, std::string::npos};
}

// Why an account's work folder cannot be used, or "": the account folder lies inside the output
// folder and the work folder inside the account folder (each after links are resolved), and no
// symbolic link stands on the way to either.
inline std::string work_folder_problem(const std::string &output, const std::string &account, const std::string &work) {
    std::string why = account_folder_problem(output, account);
    return why.empty() ? unsafe_path(account, work) : why;
}

// The first entry on the way to `path`, from the top down, that exists but is no folder (a file an
// output folder names, say), or "" when there is none.
inline std::string first_non_folder(const std::string &path) {
    py::object osp = attr_of("os", "path");
    std::string abs = str(osp.attr("abspath")(path));
    for (size_t end = abs.find('/', 1);; end = abs.find('/', end + 1)) {
        std::string part = end == std::string::npos ? abs : abs.substr(0, end);
        if (truthy(osp.attr("lexists")(part)) && !truthy(osp.attr("isdir")(part))) return part;
        if (end == std::string::npos) return "";
    }
}

// Makes `folder` (and the folders up to it) below `base`, refusing a symbolic link on the way: ""
// when it is there afterwards, else why not. `base` itself must exist or be creatable.
inline std::string make_folder_inside(const std::string &base, const std::string &folder) {
    std::string why = unsafe_path(base, folder);
    if (!why.empty()) return why;
    py::object os = imp("os");
    bool ok = guard([&] { os.attr("makedirs")(folder, "exist_ok"_a = true); }, [&](py::object e) {
        std::string blocker = first_non_folder(folder);
        why = folder + " cannot be made: " + (blocker.empty() ? str(e) : blocker + " is not a folder");
    });
    if (!ok) return why;
    // a link planted while the folders were made is found here
    return unsafe_path(base, folder);
}

}  // namespace xvb
