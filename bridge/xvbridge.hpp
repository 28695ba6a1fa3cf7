// The bridge every xv extension module is written with: real Python classes from C++, logging,
// errors and exits, Python-rendered text and files opened through Python.
//
// Everything here is inline and stateless: each extension module links its own copy, so any state
// a module needs lives in Python objects (class __dict__, module attributes), never in a C++ static.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/eval.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace xvb {
namespace py = pybind11;
using namespace pybind11::literals;

// ---------------------------------------------------------------------------------------------
// Modules and attributes looked up at call time
// ---------------------------------------------------------------------------------------------

// Imports (or fetches from sys.modules) the module of the given dotted name.
inline py::object imp(const char *name) { return py::module_::import(name); }

// One attribute of a module, looked up now so that a test's patch is seen: attr_of("time", "sleep").
inline py::object attr_of(const char *module, const char *name) { return imp(module).attr(name); }

// A builtin such as open, isinstance or len.
inline py::object builtin(const char *name) { return attr_of("builtins", name); }

// ---------------------------------------------------------------------------------------------
// Text as Python renders it
// ---------------------------------------------------------------------------------------------

// str(o) as UTF-8: None is "None", True is "True", a list is "['a']".
inline std::string str(py::handle o) { return py::str(o).cast<std::string>(); }

// The short spelling the modules build their messages with: S(o) is str(o).
inline std::string S(py::handle o) { return str(o); }

// repr(o) as UTF-8.
inline std::string repr(py::handle o) { return py::repr(o).cast<std::string>(); }

// The Python text object of a C++ string.
inline py::str pystr(const std::string &s) { return py::str(s); }

// fmt.format(*args), Python's own str.format.
template <class... A> std::string format(const char *fmt, A &&...args) {
    return str(py::str(fmt).attr("format")(std::forward<A>(args)...));
}

// The placeholder names a $-template uses ($name and ${name}), in order of appearance, found with
// string.Template's own pattern so that nothing it would substitute is missed.
inline py::list template_placeholders(py::handle text) {
    py::list names;
    py::object pattern = attr_of("string", "Template").attr("pattern");
    for (py::handle m : pattern.attr("finditer")(text)) {
        py::object name = m.attr("group")("named");
        if (name.is_none()) name = m.attr("group")("braced");
        if (!name.is_none()) names.append(name);
    }
    return names;
}

// Truth of a value in Python's sense (bool(o)).
inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// isinstance(o, str) and friends, exactly as Python answers them.
inline bool is_str(py::handle o) { return PyUnicode_Check(o.ptr()); }
inline bool is_bool(py::handle o) { return PyBool_Check(o.ptr()); }
inline bool is_dict(py::handle o) { return PyDict_Check(o.ptr()); }
inline bool is_list(py::handle o) { return PyList_Check(o.ptr()); }

// key in container, as Python's `in` answers it.
inline bool has(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool has(py::handle container, const char *key) { return has(container, py::str(key)); }

// copy.deepcopy(o): a value's own copy, nested mappings and lists included.
inline py::object deepcopy(py::handle o) { return attr_of("copy", "deepcopy")(o); }

// d.get(key, default) for any mapping.
inline py::object get(py::handle d, const char *key, py::object dflt = py::none()) {
    return d.attr("get")(key, dflt);
}

// ---------------------------------------------------------------------------------------------
// Logging: loggers by name, messages passed finished (no %-arguments)
// ---------------------------------------------------------------------------------------------

// Log levels as the logging module numbers them.
enum Level { DEBUG = 10, DETAIL = 15, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// A logger by name; each call fetches logging.getLogger(name) anew.
class Log {
  public:
    explicit Log(std::string name) : name_(std::move(name)) {}
    // The logging.Logger object.
    py::object logger() const { return attr_of("logging", "getLogger")(name_); }
    // Logs finished text at a level.
    void log(int level, const std::string &text) const { logger().attr("log")(level, pystr(text)); }
    void debug(const std::string &t) const { log(DEBUG, t); }
    void info(const std::string &t) const { log(INFO, t); }
    void warning(const std::string &t) const { log(WARNING, t); }
    void error(const std::string &t) const { log(ERROR, t); }
    void critical(const std::string &t) const { log(CRITICAL, t); }
    // "  **Alert** " + text at WARNING, the house form of a condition to review.
    void alert(const std::string &t) const { warning("  **Alert** " + t); }
    // "  **Error** " + text at ERROR, the house form of a blocking condition.
    void fault(const std::string &t) const { error("  **Error** " + t); }

  private:
    std::string name_;
};

// Defined in masking.hpp, which needs the rest of this header.
inline std::string shown_controls(const std::string &text, bool one_line);
inline std::string one_record_line(const std::string &text);

// print(text) to standard output through Python, so it interleaves with Python's own output; the
// text is one line (a refusal, a step's report): what it quotes (a path, a name, a YAML value, a
// service's answer) can start no line of its own, its line breaks and what a terminal would obey are
// shown escaped (line ends that close the text stay).
inline void print(const std::string &text) { builtin("print")(pystr(one_record_line(text))); }

// ---------------------------------------------------------------------------------------------
// Errors and exits
// ---------------------------------------------------------------------------------------------

// Raises SystemExit(code) through sys.exit; never returns.
[[noreturn]] inline void sys_exit(py::object code) {
    attr_of("sys", "exit")(code);
    throw std::logic_error("sys.exit returned");
}
[[noreturn]] inline void sys_exit(int code) { sys_exit(py::int_(code)); }

// Raises a builtin Python exception type with a message.
[[noreturn]] inline void raise(PyObject *type, const std::string &msg) {
    PyErr_SetString(type, msg.c_str());
    throw py::error_already_set();
}

// True when the caught Python error is an Exception (SystemExit and KeyboardInterrupt are not).
inline bool is_exception(py::error_already_set &e) { return e.matches(PyExc_Exception); }

// Python's `try: f() except Exception as e: on_error(e)`; returns false when on_error ran.
// SystemExit, KeyboardInterrupt and GeneratorExit pass through untouched.
template <class F, class H> bool guard(F &&f, H &&on_error) {
    try {
        f();
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object exc = e.value();
        on_error(exc);
        return false;
    } catch (py::cast_error &e) {
        on_error(builtin("TypeError")(e.what()));
        return false;
    }
}

// Python's `try: f() except <type> as e: on_error(e)` for one exception type; returns false when
// on_error ran. Every other exception passes through.
template <class F, class H> bool guard_only(py::handle type, F &&f, H &&on_error) {
    try {
        f();
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(type)) throw;
        py::object exc = e.value();
        on_error(exc);
        return false;
    }
}

// `except botocore.exceptions.ClientError`: the AWS service refused the call.
template <class F, class H> bool on_client_error(F &&f, H &&on_error) {
    return guard_only(attr_of("botocore.exceptions", "ClientError"), std::forward<F>(f), std::forward<H>(on_error));
}

// The exact-type check of a text parameter: anything but exactly `type` raises
// TypeError "Argument 'name' has incorrect type (expected str, got NoneType)".
inline void require_exact(py::handle value, PyTypeObject *type, const char *argname) {
    if (Py_TYPE(value.ptr()) == type) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 argname, type->tp_name, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}
inline void require_str(py::handle value, const char *argname) { require_exact(value, &PyUnicode_Type, argname); }

// ---------------------------------------------------------------------------------------------
// Python classes built from C++
// ---------------------------------------------------------------------------------------------

// Recomputes __abstractmethods__ of an abc class after methods were added to it (ABCMeta computes
// it only when the class is created), as abc.update_abstractmethods does.
inline void update_abstractmethods(py::object cls) {
    auto is_abstract = [](py::handle v) { return truthy(py::getattr(v, "__isabstractmethod__", py::bool_(false))); };
    py::set names;
    for (auto kv : py::dict(cls.attr("__dict__").attr("copy")()))
        if (is_abstract(kv.second)) names.add(kv.first);
    for (py::handle base : cls.attr("__bases__"))
        for (py::handle name : py::getattr(base, "__abstractmethods__", py::tuple()))
            if (is_abstract(py::getattr(cls, name, py::none()))) names.add(name);
    cls.attr("__abstractmethods__") = py::frozenset(names);
}

// A real Python class (made by type() or another metaclass) with fluent definition helpers.
// Methods added to an abc class keep its __abstractmethods__ up to date, so instantiation is
// refused exactly while an abstract method is left.

class Class {
  public:
    // Makes `name` in module `m` with the given bases and metaclass, and sets it on the module.
    static Class define(py::module_ &m, const char *name, py::tuple bases = py::tuple(),
                        py::handle meta = reinterpret_cast<PyObject *>(&PyType_Type)) {
        py::dict ns;
        ns["__module__"] = m.attr("__name__");
        ns["__qualname__"] = name;
        if (bases.empty()) bases = py::make_tuple(py::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
        Class c(py::reinterpret_borrow<py::object>(meta)(name, bases, ns));
        m.attr(name) = c.cls;
        return c;
    }
    // Makes an abstract class (metaclass abc.ABCMeta).
    static Class define_abstract(py::module_ &m, const char *name, py::tuple bases = py::tuple()) {
        return define(m, name, std::move(bases), attr_of("abc", "ABCMeta"));
    }
    explicit Class(py::object c) : cls(std::move(c)) {}

    // The class's docstring, one line saying what it is for its caller (help() shows it).
    Class &doc(const char *text) {
        cls.attr("__doc__") = py::str(text);
        return *this;
    }
    // Sets a class attribute (constant or class-level state).
    Class &set(const char *name, py::object value) {
        cls.attr(name) = std::move(value);
        return *this;
    }
    // A classmethod: f receives the class it was called on as its first argument (not annotated:
    // the extras name the arguments after cls).
    template <class F, class... E> Class &classmethod(const char *name, F &&f, const E &...extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), py::arg("cls"), extra...);
        cls.attr(name) = py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr()));
        return *this;
    }
    // A staticmethod.
    template <class F, class... E> Class &staticmethod(const char *name, F &&f, const E &...extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
        cls.attr(name) = py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr()));
        return *this;
    }
    // An instance method that binds like a Python function: f receives self first.
    // pybind11 treats functions named __init__/__setstate__ as its own constructors (they expect a
    // pybind11 instance), so those two are registered under another function name.
    template <class F, class... E> Class &method(const char *name, F &&f, const E &...extra) {
        std::string n(name);
        const char *fname = (n == "__init__") ? "__xv_init__" : (n == "__setstate__") ? "__xv_setstate__" : name;
        cls.attr(name) = py::cpp_function(std::forward<F>(f), py::name(fname), py::is_method(cls), extra...);
        if (py::hasattr(cls, "__abstractmethods__")) update_abstractmethods(cls);
        return *this;
    }
    // An abstract instance method (abc.abstractmethod) whose body is f.
    template <class F, class... E> Class &abstractmethod(const char *name, F &&f, const E &...extra) {
        py::object fn = py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls), extra...);
        // builtin functions refuse new attributes, so wrap in a plain Python function
        py::dict g;
        g["_impl"] = fn;
        py::exec("def _m(self, *a, **k):\n    return _impl(self, *a, **k)\n", g);
        py::object m = g["_m"];
        m.attr("__name__") = name;
        m.attr("__qualname__") = str(cls.attr("__qualname__")) + "." + name;
        m.attr("__doc__") = fn.attr("__doc__");
        cls.attr(name) = attr_of("abc", "abstractmethod")(m);
        update_abstractmethods(cls);
        return *this;
    }
    // A read-only property computed by getter(self).
    template <class F> Class &property(const char *name, F &&getter) {
        py::object g = py::cpp_function(std::forward<F>(getter), py::name(name), py::is_method(cls));
        cls.attr(name) = builtin("property")(g);
        return *this;
    }
    // __new__(cls, *args) as the staticmethod Python expects.
    template <class F> Class &new_(F &&f) { return staticmethod("__new__", std::forward<F>(f)); }

    py::object cls;
};

// Class-level dry-run state, read at call time from the class an operation was called on.
inline bool dry_run(py::handle cls) { return truthy(cls.attr("DryRun")); }
// The body of a class's setDryRun classmethod: `.classmethod("setDryRun", &xvb::set_dry_run, "...")`.
inline void set_dry_run(py::object cls) { cls.attr("DryRun") = py::bool_(true); }

// A singleton's __new__: the first construction stores object.__new__(cls) as cls.instance and runs
// first(cls); every construction returns cls.instance.
template <class F> py::object singleton_new(py::object cls, F &&first) {
    if (!py::hasattr(cls, "instance")) {
        py::object obj = attr_of("builtins", "object").attr("__new__")(cls);
        cls.attr("instance") = obj;
        first(cls);
    }
    return cls.attr("instance");
}

// ---------------------------------------------------------------------------------------------
// Files through Python
// ---------------------------------------------------------------------------------------------

// open(path, mode) as Python opens it (platform default encoding, universal newlines).
inline py::object open(py::handle path, const char *mode = "r") { return builtin("open")(path, mode); }

// What a file that is no regular file is, as an error line names it ("a FIFO", "a folder", ...).
inline std::string file_kind(py::handle st_mode) {
    py::object stat = imp("stat");
    const std::pair<const char *, const char *> kinds[] = {{"S_ISDIR", "a folder"},          {"S_ISFIFO", "a FIFO"},
                                                           {"S_ISCHR", "a character device"}, {"S_ISBLK", "a block device"},
                                                           {"S_ISSOCK", "a socket"},          {"S_ISLNK", "a symbolic link"}};
    for (const auto &[test, name] : kinds)
        if (truthy(stat.attr(test)(st_mode))) return name;
    return "no regular file";
}

// open(path, mode, **kw) for a file the tool finds in a folder (a record, a note, a file to upload, a
// CA bundle): only a regular file is opened, and nothing else can block the open or the read. The
// path is opened with O_NONBLOCK (a FIFO without a writer opens at once), checked with fstat, and
// only then handed to open() with blocking reads again; anything but a regular file raises OSError
// (errno EINVAL) naming the path and what it is, so every caller's "cannot be read" handling applies.
// Links are followed as open() follows them.
inline py::object open_regular(py::handle path, const char *mode = "r", py::kwargs kw = py::kwargs()) {
    py::object os = imp("os");
    int flags = (os.attr("O_RDONLY") | os.attr("O_NONBLOCK")).cast<int>();
    if (py::hasattr(os, "O_CLOEXEC")) flags |= os.attr("O_CLOEXEC").cast<int>();
    py::object fd = os.attr("open")(path, flags);
    try {
        py::object st_mode = os.attr("fstat")(fd).attr("st_mode");
        if (!truthy(imp("stat").attr("S_ISREG")(st_mode))) {
            py::object e = builtin("OSError")(imp("errno").attr("EINVAL"), file_kind(st_mode) + ", not a regular file", path);
            PyErr_SetObject(PyExc_OSError, e.ptr());
            throw py::error_already_set();
        }
        os.attr("set_blocking")(fd, true);
        return builtin("open")(fd, mode, **kw);
    } catch (...) {
        guard_only(builtin("OSError"), [&] { os.attr("close")(fd); }, [](py::object) {});
        throw;
    }
}

// Python's `with f: body(f)`: hands an open file to body and closes it whatever happens.
template <class F> void with_file(const py::object &f, F &&body) {
    try {
        body(f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
}

// The whole text of a file found in a folder (a record): open_regular's file, so that a FIFO or a
// device in its place raises OSError at once instead of holding the run.
inline py::object read_regular_text(py::handle path) {
    py::object text;
    with_file(open_regular(path, "r"), [&](const py::object &f) { text = f.attr("read")(); });
    return text;
}

// The whole text of a file.
inline py::object read_text(py::handle path) {
    py::object text;
    with_file(open(path, "r"), [&](const py::object &f) { text = f.attr("read")(); });
    return text;
}

// Writes `text` to path with the given mode ("w" or "a").
inline void write_text(py::handle path, py::handle text, const char *mode = "w") {
    with_file(open(path, mode), [&](const py::object &f) { f.attr("write")(text); });
}

// The permission bits a file written at path should get: those of the regular file it replaces, or
// what a plain open() would give a new file under the process's umask.
inline py::object mode_for_replace(py::handle path) {
    py::object os = imp("os");
    py::object stat = imp("stat");
    py::object mode = py::none();
    guard_only(builtin("OSError"), [&] {
        py::object st = os.attr("lstat")(path);
        if (truthy(stat.attr("S_ISREG")(st.attr("st_mode")))) mode = stat.attr("S_IMODE")(st.attr("st_mode"));
    }, [](py::object) {});
    if (!mode.is_none()) return mode;
    py::object mask = os.attr("umask")(0);
    os.attr("umask")(mask);
    return py::int_(0666 & ~mask.cast<int>());
}

// Temporary files of the atomic writes are named ".xv-<pid>-<random>.tmp": the process id tells a
// later run whether the writer is still alive (see remove_stale_temp_files).
constexpr const char *TEMP_PREFIX = ".xv-";
constexpr const char *TEMP_SUFFIX = ".tmp";

// Fills a temporary file in path's folder through `fill(file)` (opened with `mode`, "w" or "wb") and
// moves it into place with os.replace, so a crash never leaves a half-written file: readers see the
// old file or the new one. A link at path is replaced, never written through. The file keeps the
// mode of the one it replaces (a new one: a plain create's). A failure removes the temporary file.
template <class F> void replace_atomic(py::handle path, const char *mode, F &&fill) {
    py::object os = imp("os");
    py::object folder = os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(path));
    py::object keep = mode_for_replace(path);
    std::string prefix = std::string(TEMP_PREFIX) + str(py::str(os.attr("getpid")())) + "-";
    py::object tmp = attr_of("tempfile", "NamedTemporaryFile")("mode"_a = mode, "dir"_a = folder,
                                                               "prefix"_a = prefix, "suffix"_a = TEMP_SUFFIX,
                                                               "delete"_a = false);
    py::object tmpname = tmp.attr("name");
    try {
        fill(tmp);
        tmp.attr("flush")();
        os.attr("fchmod")(tmp.attr("fileno")(), keep);
        os.attr("fsync")(tmp.attr("fileno")());
        tmp.attr("close")();
        os.attr("replace")(tmpname, path);
    } catch (...) {
        tmp.attr("close")();
        if (truthy(os.attr("path").attr("exists")(tmpname))) os.attr("unlink")(tmpname);
        throw;
    }
}

// Writes text atomically (replace_atomic).
inline void write_text_atomic(py::handle path, py::handle text) {
    replace_atomic(path, "w", [&](py::handle f) { f.attr("write")(text); });
}

// Writes bytes atomically (replace_atomic): a file's exact bytes, whatever their encoding.
inline void write_bytes_atomic(py::handle path, py::handle data) {
    replace_atomic(path, "wb", [&](py::handle f) { f.attr("write")(data); });
}

// Copies src to dst byte for byte, atomically (replace_atomic). A copy of a file onto itself fails
// as shutil.copyfile fails it (SameFileError), before anything is written.
inline void copy_file_atomic(py::handle src, py::handle dst) {
    py::object osp = attr_of("os", "path");
    if (truthy(osp.attr("exists")(dst)) && truthy(osp.attr("samefile")(src, dst)))
        raise(attr_of("shutil", "SameFileError").ptr(), str(py::str(src)) + " and " + str(py::str(dst)) + " are the same file");
    py::object source = builtin("open")(src, "rb");
    try {
        replace_atomic(dst, "wb", [&](py::handle f) { attr_of("shutil", "copyfileobj")(source, f); });
    } catch (...) {
        source.attr("close")();
        throw;
    }
    source.attr("close")();
}

// json.dumps(obj, indent=2) of a mapping of mappings, the same text, with the text of each inner
// member kept in `cache` ((outer key, inner key) -> (copy of the value, its text)) and made anew only
// when the value changed. A state file that a run stores again and again as it grows (one member per
// VPC) then costs the encoding of what changed, not of the whole file each time.
inline py::str json_text_cached(py::handle obj, py::dict cache) {
    py::object dumps = attr_of("json", "dumps"), deepcopy = attr_of("copy", "deepcopy");
    if (!is_dict(obj)) return dumps(obj, "indent"_a = 2);
    if (py::len(obj) == 0) return py::str("{}");
    // A value's text at a nesting depth: json.dumps of it, every further line indented by the depth.
    auto at_depth = [&](py::handle value, int depth) {
        std::string text = str(dumps(value, "indent"_a = 2)), pad(2 * depth, ' '), out;
        for (char ch : text) {
            out += ch;
            if (ch == '\n') out += pad;
        }
        return out;
    };
    std::string out = "{";
    bool first = true;
    for (auto kv : py::reinterpret_borrow<py::dict>(obj)) {
        out += first ? "\n  " : ",\n  ";
        first = false;
        out += str(dumps(kv.first)) + ": ";
        if (!is_dict(kv.second) || py::len(kv.second) == 0) {
            out += at_depth(kv.second, 1);
            continue;
        }
        out += "{";
        bool inner_first = true;
        for (auto ikv : py::reinterpret_borrow<py::dict>(kv.second)) {
            out += inner_first ? "\n    " : ",\n    ";
            inner_first = false;
            py::tuple key = py::make_tuple(kv.first, ikv.first);
            py::object hit = cache.attr("get")(key);
            std::string text;
            if (!hit.is_none() && py::object(hit[py::int_(0)]).equal(ikv.second)) {
                text = str(hit[py::int_(1)]);
            } else {
                text = at_depth(ikv.second, 2);
                cache[key] = py::make_tuple(deepcopy(ikv.second), py::str(text));
            }
            out += str(dumps(ikv.first)) + ": " + text;
        }
        out += "\n  }";
    }
    return py::str(out + "\n}");
}

// Writes obj as JSON (indent 2) atomically (write_text_atomic); the text is made before the
// temporary file, so a value that cannot be encoded leaves the old file as it was.
inline void write_json_atomic(py::handle path, py::handle obj) {
    write_text_atomic(path, attr_of("json", "dumps")(obj, "indent"_a = 2));
}

// ---------------------------------------------------------------------------------------------
// HTTPS clients built on requests (the controller client, the Azure SDK)
// ---------------------------------------------------------------------------------------------

// What is wrong with the CA bundle every client built on requests would verify certificates with, or
// "": requests takes REQUESTS_CA_BUNDLE, or CURL_CA_BUNDLE when the first is unset or empty, and
// fails every request (after the clients' retries) when the path it names does not exist. A folder
// of certificates is a bundle too. Defined in masking.hpp (the text shows the path escaped).
inline std::string ca_bundle_problem();

// ---------------------------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------------------------

// The command's own arguments (sys.argv without the program name) joined by single blanks.
inline std::string argv_text() {
    py::list argv = attr_of("sys", "argv");
    return str(py::str(" ").attr("join")(argv[py::slice(1, static_cast<py::ssize_t>(py::len(argv)), 1)]));
}

// Defined in masking.hpp, which needs the rest of this header.
inline void install_secret_filter();
inline void install_one_line_filter();
inline std::string one_log_line(const std::string &text);

// Ends the run (one line, status 1) before a log file is written through a link: a symbolic link, or a
// hard link (a file with more than one name), whose other name may lie anywhere. `st` is the file's
// os.lstat or os.fstat answer.
inline void refuse_linked_log_file(py::handle path, py::handle st) {
    std::string kind;
    if (truthy(attr_of("stat", "S_ISLNK")(st.attr("st_mode")))) kind = "symbolic link";
    else if (st.attr("st_nlink").cast<long long>() > 1) kind = "hard link";
    if (kind.empty()) return;
    print("**Error** refusing to write the log through the " + kind + " " + one_log_line(str(path)));
    sys_exit(1);
}

// The files of a logging configuration's handlers (their "filename"), checked before they are opened:
// nothing is appended through a link planted at a log file. A file not there yet is made anew.
inline void refuse_linked_log_files(py::handle config) {
    py::object os = imp("os");
    for (auto kv : py::reinterpret_borrow<py::dict>(config[py::str("handlers")])) {
        py::object filename = get(kv.second, "filename");
        if (filename.is_none()) continue;
        py::object st = py::none();
        guard_only(builtin("FileNotFoundError"), [&] { st = os.attr("lstat")(filename); }, [](py::object) {});
        if (!st.is_none()) refuse_linked_log_file(filename, st);
    }
}

// The log files the handlers of "xv" opened, checked again as opened: a link made between the check
// and the opening is refused as well, before anything is written.
inline void refuse_linked_open_log_files() {
    py::object file_handler = attr_of("logging", "FileHandler"), os = imp("os");
    for (py::handle h : attr_of("logging", "getLogger")("xv").attr("handlers")) {
        if (!truthy(builtin("isinstance")(h, file_handler))) continue;
        py::object stream = h.attr("stream");
        if (stream.is_none()) continue;
        refuse_linked_log_file(h.attr("baseFilename"), os.attr("fstat")(stream.attr("fileno")()));
    }
}

// Applies a logging configuration (a dictConfig dictionary of xv.logsetup's shape), its console
// lowered to INFO when `console_info`, with the known-secret mask and then the one-line filter on
// every handler (masking.hpp), so no text a service sends can start a line of its own in a log, nor
// steer the terminal that shows it (its controls are shown escaped). A log file that is a symbolic or
// hard link ends the run first (refuse_linked_log_files).
inline void apply_log_config(py::object config, bool console_info) {
    if (console_info) config[py::str("handlers")][py::str("consoleHandler")][py::str("level")] = attr_of("logging", "INFO");
    refuse_linked_log_files(config);
    attr_of("logging.config", "dictConfig")(config);
    refuse_linked_open_log_files();
    install_secret_filter();
    install_one_line_filter();
}

// The logging set-up of a command that keeps no log folder: xv.logsetup's configuration as it stands,
// applied as apply_log_config applies it.
inline void plain_log_setup() { apply_log_config(attr_of("xv.logsetup", "logging_config"), false); }

// The command line logged as a banner, "<command> <arguments>" (common.logCommandOptions).
inline void log_command_line(py::object common, const std::string &command) {
    common.attr("logCommandOptions")(command + " " + argv_text());
}

// The logging set-up of a command that keeps its logs under the YAML's output folder: the log folder
// and DETAIL (common.initLogLocation), the console lowered to INFO, the configuration applied with
// the known-secret mask and the one-line filter on every handler (masking.hpp), and the command line
// logged as a banner, "<command> <arguments>".
inline void full_log_setup(py::object common, py::object accounts_data, const std::string &command) {
    apply_log_config(common.attr("initLogLocation")(accounts_data).attr("logging_config"), true);
    log_command_line(common, command);
}

// The exit status the commands end with: ProcessExitStatus().getStatus().
inline py::object process_exit_status() {
    return attr_of("xv.core.ProcessExitStatus", "ProcessExitStatus")().attr("getStatus")();
}

}  // namespace xvb

// A module's prelude, one line at the top of its anonymous namespace:
//   XV_MODULE("xv.arm.vnetkeeper");
// gives MODULE (its dotted name), log() (the logger of that name), self_module() and mod(name) (the
// module, and one of its attributes, looked up at call time so that a test's patch is seen), and the
// bridge's S(), dry_run(), has() and deepcopy(). XV_MODULE_LOGGING_TO(name, logger) is the same for a module whose Parts
// have it log under another logger (the package's "xv", say).
#define XV_MODULE_LOGGING_TO(name, logger_name)                                            \
    constexpr const char *MODULE = name;                                                   \
    inline xvb::Log log() { return xvb::Log(logger_name); }                                \
    inline pybind11::object self_module() { return xvb::imp(MODULE); }                     \
    inline pybind11::object mod(const char *attribute) { return self_module().attr(attribute); } \
    using xvb::S;                                                                          \
    using xvb::dry_run;                                                                    \
    using xvb::has;                                                                        \
    using xvb::deepcopy
#define XV_MODULE(name) XV_MODULE_LOGGING_TO(name, name)

#include "masking.hpp"
