// save_to_file and load_from_file: a DiGraph as a GraphML document.
//
// The document is defined by the standard library's route: ElementTree builds the tree and
// serialises it, minidom parses that again and pretty-prints it, gzip compresses; loading parses
// with ElementTree and builds the graph from the tree. That route is kept here, called step by
// step through the C API, and taken whenever the native writer or reader (graphml_save.cpp,
// graphml_load.cpp) does not cover an input exactly: those give the same bytes, graphs and
// errors in one streaming pass, without the trees. They stand in for the modules the module
// binds as et and minidom, so a caller who binds others there gets the route through those.
//
// A save replaces its target through a temporary file, renamed over it only once the whole
// document has been written and synced, wherever that cannot be told from writing the file in
// place; there a failed save leaves the old file as it was. Elsewhere it writes in place.
#include "graph_module.hpp"
#include "graphml_fast.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using kst::Check;
using kst::Param;

constexpr const char *kGraphmlNs = "http://graphml.graphdrawing.org/xmlns";
constexpr const char *kXsiNs = "http://www.w3.org/2001/XMLSchema-instance";
constexpr const char *kSchemaLocation =
    "http://graphml.graphdrawing.org/xmlns http://graphml.graphdrawing.org/xmlns/1.0/graphml.xsd";

// Strings used per element, made once: a save or load of a large graph makes millions of calls.
struct Strings {
    PyObject *set, *get, *text, *keys, *items, *read, *write, *close, *flush, *fileno, *append, *tostring, *findall;
    PyObject *node, *edge, *data, *key, *id, *for_, *attr_name, *attr_type, *source, *target;
    PyObject *graphml_suffix, *graphmlz_suffix, *int_, *float_, *add_node, *add_edge;
    PyObject *ns_key, *ns_data, *ns_graph_node, *ns_graph_edge, *ns_root;
};
Strings s;

bool make_strings() {
    struct Entry {
        PyObject **slot;
        const char *text;
    };
    const Entry entries[] = {
        {&s.set, "set"}, {&s.get, "get"}, {&s.text, "text"}, {&s.keys, "keys"}, {&s.items, "items"},
        {&s.read, "read"}, {&s.write, "write"}, {&s.close, "close"}, {&s.flush, "flush"}, {&s.fileno, "fileno"},
        {&s.append, "append"}, {&s.tostring, "tostring"}, {&s.findall, "findall"},
        {&s.node, "node"}, {&s.edge, "edge"}, {&s.data, "data"}, {&s.key, "key"}, {&s.id, "id"}, {&s.for_, "for"},
        {&s.attr_name, "attr.name"}, {&s.attr_type, "attr.type"}, {&s.source, "source"}, {&s.target, "target"},
        {&s.graphml_suffix, ".graphml"}, {&s.graphmlz_suffix, ".graphmlz"}, {&s.int_, "int"}, {&s.float_, "float"},
        {&s.add_node, "add_node"}, {&s.add_edge, "add_edge"},
    };
    for (const auto &e : entries) {
        if (*e.slot) continue;
        *e.slot = PyUnicode_InternFromString(e.text);
        if (!*e.slot) return false;
    }
    // The brace form ElementTree gives names in the GraphML namespace.
    if (!s.ns_root) {
        s.ns_key = PyUnicode_FromFormat("{%s}key", kGraphmlNs);
        s.ns_data = PyUnicode_FromFormat("{%s}data", kGraphmlNs);
        s.ns_graph_node = PyUnicode_FromFormat("{%s}graph/{%s}node", kGraphmlNs, kGraphmlNs);
        s.ns_graph_edge = PyUnicode_FromFormat("{%s}graph/{%s}edge", kGraphmlNs, kGraphmlNs);
        s.ns_root = PyUnicode_FromFormat("{%s}graphml", kGraphmlNs);
    }
    return s.ns_key && s.ns_data && s.ns_graph_node && s.ns_graph_edge && s.ns_root;
}

// ---- small call helpers ------------------------------------------------------------------------

PyObject *call1(PyObject *obj, PyObject *name, PyObject *a) {
    PyObject *argv[2] = {obj, a};
    return PyObject_VectorcallMethod(name, argv, 2, nullptr);
}

PyObject *call1_read(PyObject *file, PyObject *size) { return call1(file, s.read, size); }

PyObject *call2(PyObject *obj, PyObject *name, PyObject *a, PyObject *b) {
    PyObject *argv[3] = {obj, a, b};
    return PyObject_VectorcallMethod(name, argv, 3, nullptr);
}

bool set_attr(PyObject *element, PyObject *name, PyObject *value) {
    Ref r(call2(element, s.set, name, value));
    return static_cast<bool>(r);
}

bool set_attr(PyObject *element, const char *name, const char *value) {
    Ref n(PyUnicode_FromString(name)), v(PyUnicode_FromString(value));
    return n && v && set_attr(element, n.get(), v.get());
}

// A global name of the module (os, et, minidom), looked up when used as module code looks it up:
// the module's namespace, then the built-ins; NameError when neither has it.
PyObject *module_attr(const char *name) {
    PyObject *value = nullptr;
    if (PyDict_GetItemStringRef(PyModule_GetDict(kst::g_module), name, &value) != 0) return value;
    Ref builtins(PyImport_ImportModule("builtins"));
    if (!builtins || PyObject_GetOptionalAttrString(builtins.get(), name, &value) != 0) return value;
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    return nullptr;
}

// The modules bound as et and minidom when the module was executed, owned for the process.
PyObject *g_bound_et = nullptr;
PyObject *g_bound_minidom = nullptr;

// Whether the module still binds `name` to `original`, found without running Python code.
bool still_bound(const char *name, PyObject *original) {
    PyObject *value = nullptr;
    const int found = PyDict_GetItemStringRef(PyModule_GetDict(kst::g_module), name, &value);
    Py_XDECREF(value);
    if (found < 0) PyErr_Clear();  // then the standard route looks the name up and reports
    return found > 0 && value == original;
}

PyObject *builtin_open() {
    Ref builtins(PyImport_ImportModule("builtins"));
    return builtins ? PyObject_GetAttrString(builtins.get(), "open") : nullptr;
}

// Calls fn(*args, **{kwname: kwvalue}), with at most three positional arguments.
PyObject *call_kw(PyObject *fn, std::initializer_list<PyObject *> args, const char *kwname, PyObject *kwvalue) {
    PyObject *argv[4];
    if (args.size() > 3) {
        PyErr_SetString(PyExc_SystemError, "call_kw: too many arguments");
        return nullptr;
    }
    size_t n = 0;
    for (PyObject *a : args) argv[n++] = a;
    argv[n] = kwvalue;
    Ref kwnames(Py_BuildValue("(s)", kwname));
    if (!kwnames) return nullptr;
    return PyObject_Vectorcall(fn, argv, n, kwnames.get());
}

// Keeps the exception in flight while cleanup code runs; cleanup errors are dropped.
class PendingError {
  public:
    PendingError() : exc_(PyErr_GetRaisedException()) {}
    ~PendingError() {
        PyErr_Clear();
        PyErr_SetRaisedException(exc_);
    }
    PendingError(const PendingError &) = delete;
    PendingError &operator=(const PendingError &) = delete;

  private:
    PyObject *exc_;
};

// ---- building the document ---------------------------------------------------------------------

struct Builder {
    PyObject *graph;        // the DiGraph
    PyObject *sub_element;  // et.SubElement
    PyObject *root;
    PyObject *keys;  // attribute name -> its key element

    PyObject *sub(PyObject *parent, PyObject *tag) const {
        PyObject *argv[2] = {parent, tag};
        return PyObject_Vectorcall(sub_element, argv, 2, nullptr);
    }

    // One data element per entry of the attribute dict stored under `owner` (a node name or an
    // edge pair); the first owner to use a name declares its key, "for" node or edge.
    bool add_data(PyObject *owner, PyObject *element, PyObject *kind) const {
        Ref attr_map = Ref::borrow(reinterpret_cast<DiGraphObject *>(graph)->name2attr_map);
        Ref attrs(PyObject_GetItem(attr_map.get(), owner));
        if (!attrs) return false;
        Ref items(PyObject_CallMethodNoArgs(attrs.get(), s.items));
        if (!items) return false;
        Ref it(PyObject_GetIter(items.get()));
        if (!it) return false;
        while (PyObject *raw = PyIter_Next(it.get())) {
            Ref item(PySequence_Tuple(raw));
            Py_DECREF(raw);
            if (!item) return false;
            if (PyTuple_GET_SIZE(item.get()) != 2) {
                PyErr_SetString(PyExc_ValueError, "attribute items must be (name, value) pairs");
                return false;
            }
            PyObject *name = PyTuple_GET_ITEM(item.get(), 0), *value = PyTuple_GET_ITEM(item.get(), 1);
            int declared = PyDict_Contains(keys, name);
            if (declared < 0) return false;
            if (!declared) {
                Ref key_element(sub(root, s.key));
                if (!key_element) return false;
                Ref id(PyUnicode_FromFormat("d%zd", PyDict_GET_SIZE(keys)));
                Ref type_name(PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(value)), "__name__"));
                if (!id || !type_name || !set_attr(key_element.get(), s.id, id.get()) ||
                    !set_attr(key_element.get(), s.for_, kind) || !set_attr(key_element.get(), s.attr_name, name) ||
                    !set_attr(key_element.get(), s.attr_type, type_name.get()) ||
                    PyDict_SetItem(keys, name, key_element.get()) < 0)
                    return false;
            }
            PyObject *key_element = nullptr;
            if (PyDict_GetItemRef(keys, name, &key_element) <= 0) {
                if (!PyErr_Occurred()) kst::raise_key_error(name);
                return false;
            }
            Ref held(key_element);
            Ref key_id(call1(key_element, s.get, s.id));
            if (!key_id) return false;
            Ref data(sub(element, s.data));
            if (!data || !set_attr(data.get(), s.key, key_id.get())) return false;
            Ref text(PyObject_Str(value));
            if (!text || PyObject_SetAttr(data.get(), s.text, text.get()) < 0) return false;
        }
        return !PyErr_Occurred();
    }
};

// The pretty-printed document of `graph`: element tree, compact UTF-8 bytes, minidom, toprettyxml.
PyObject *build_document(PyObject *graph) {
    auto *g = reinterpret_cast<DiGraphObject *>(graph);
    Ref et(module_attr("et"));
    if (!et) return nullptr;
    Ref root(PyObject_CallMethod(et.get(), "Element", "s", "graphml"));
    if (!root || !set_attr(root.get(), "xmlns", kGraphmlNs) || !set_attr(root.get(), "xmlns:xsi", kXsiNs) ||
        !set_attr(root.get(), "xsi:schemaLocation", kSchemaLocation))
        return nullptr;
    // Attached only after the last key is declared, so that every key element precedes it.
    Ref graph_element(PyObject_CallMethod(et.get(), "Element", "s", "graph"));
    if (!graph_element || !set_attr(graph_element.get(), "edgedefault", "directed")) return nullptr;
    Ref keys(PyDict_New());
    Ref sub_element(PyObject_GetAttrString(et.get(), "SubElement"));
    if (!keys || !sub_element) return nullptr;
    const Builder b{graph, sub_element.get(), root.get(), keys.get()};

    {
        // Iterating the keys view refuses a map that changes size while values are stringified.
        Ref names(PyObject_CallMethodNoArgs(g->node_name2idx_map, s.keys));
        if (!names) return nullptr;
        Ref it(PyObject_GetIter(names.get()));
        if (!it) return nullptr;
        while (PyObject *raw = PyIter_Next(it.get())) {
            Ref name(raw);
            Ref node(b.sub(graph_element.get(), s.node));
            if (!node || !set_attr(node.get(), s.id, name.get()) || !b.add_data(name.get(), node.get(), s.node))
                return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    {
        Ref pairs(PyObject_CallMethodNoArgs(g->edge_name2idx_map, s.keys));
        if (!pairs) return nullptr;
        Ref it(PyObject_GetIter(pairs.get()));
        if (!it) return nullptr;
        while (PyObject *raw = PyIter_Next(it.get())) {
            Ref pair(raw);
            Ref edge(b.sub(graph_element.get(), s.edge));
            if (!edge) return nullptr;
            Ref src(PySequence_GetItem(pair.get(), 0));
            if (!src || !set_attr(edge.get(), s.source, src.get())) return nullptr;
            Ref dst(PySequence_GetItem(pair.get(), 1));
            if (!dst || !set_attr(edge.get(), s.target, dst.get())) return nullptr;
            if (!b.add_data(pair.get(), edge.get(), s.edge)) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    Ref appended(PyObject_CallMethodOneArg(root.get(), s.append, graph_element.get()));
    if (!appended) return nullptr;
    graph_element.reset();
    keys.reset();

    Ref utf8(PyUnicode_FromString("utf-8"));
    if (!utf8) return nullptr;
    Ref rough(PyObject_CallMethodObjArgs(et.get(), s.tostring, root.get(), utf8.get(),
                                         nullptr));
    if (!rough) return nullptr;
    root.reset();  // the tree is no longer needed; the next two steps are the memory peak
    Ref minidom(module_attr("minidom"));
    if (!minidom) return nullptr;
    Ref reparsed(PyObject_CallMethod(minidom.get(), "parseString", "O", rough.get()));
    if (!reparsed) return nullptr;
    rough.reset();
    Ref toprettyxml(PyObject_GetAttrString(reparsed.get(), "toprettyxml"));
    Ref tab(PyUnicode_FromString("\t"));
    if (!toprettyxml || !tab) return nullptr;
    Ref text(call_kw(toprettyxml.get(), {}, "indent", tab.get()));
    return text.release();
}

// ---- writing the file --------------------------------------------------------------------------

bool call_ok(PyObject *result) {
    Ref r(result);
    return static_cast<bool>(r);
}

// The writer of one save: `raw` takes bytes into the file; `zip`, when compressing, is the gzip
// writer over it (or over a file of its own).
struct Output {
    Ref raw;
    Ref zip;

    PyObject *writer() const { return zip ? zip.get() : raw.get(); }

    // The gzip writer first, so that its trailer reaches the file before that is closed.
    bool close() const {
        for (PyObject *f : {zip.get(), raw.get()}) {
            if (f && !call_ok(PyObject_CallMethodNoArgs(f, s.close))) return false;
        }
        return true;
    }

    // Closes whatever is still open, keeping the error that ended the save.
    void close_after_error() const {
        PendingError keep;
        for (PyObject *f : {zip.get(), raw.get()}) {
            if (f && !call_ok(PyObject_CallMethodNoArgs(f, s.close))) PyErr_Clear();
        }
    }
};

// Opens the writer over `fd`, the temporary file's descriptor, which stays open and owned by the
// temporary file: an unnamed file is gone once its last descriptor closes.
bool open_over_fd(Output &out, int fd, PyObject *file_path, PyObject *gzip) {
    Ref open(builtin_open());
    Ref fd_obj(PyLong_FromLong(fd));
    Ref mode(PyUnicode_FromString("wb"));
    if (!open || !fd_obj || !mode) return false;
    // The UTF-8 bytes themselves: what a text file with that encoding writes on this platform.
    out.raw.reset(call_kw(open.get(), {fd_obj.get(), mode.get()}, "closefd", Py_False));
    if (!out.raw || !gzip) return static_cast<bool>(out.raw);
    // The header names the target, as gzip.open(file_path) would, not the temporary file.
    Ref gzip_file(PyObject_GetAttrString(gzip, "GzipFile"));
    Ref kwargs(Py_BuildValue("{s:O,s:s,s:O}", "filename", file_path, "mode", "wb", "fileobj", out.raw.get()));
    Ref noargs(PyTuple_New(0));
    if (!gzip_file || !kwargs || !noargs) return false;
    out.zip.reset(PyObject_Call(gzip_file.get(), noargs.get(), kwargs.get()));
    return static_cast<bool>(out.zip);
}

// The writer straight onto the path: the open of a direct save, with its errors.
bool open_in_place(Output &out, PyObject *file_path, PyObject *gzip) {
    if (gzip) {
        out.zip.reset(PyObject_CallMethod(gzip, "open", "Os", file_path, "wb"));
        return static_cast<bool>(out.zip);
    }
    Ref open(builtin_open());
    if (!open) return false;
    out.raw.reset(PyObject_CallFunction(open.get(), "Os", file_path, "wb"));
    return static_cast<bool>(out.raw);
}

// What a save writes: the native writer's rendering, or the text the standard route made.
struct Document {
    const kst::graphml::RenderedDocument *rendered = nullptr;
    PyObject *text = nullptr;
};

// Hands the whole document to `file`'s write method as UTF-8 bytes.
bool write_bytes(PyObject *file, const Document &doc) {
    if (!doc.rendered) {
        Ref data(PyUnicode_AsUTF8String(doc.text));
        return data && call_ok(call1(file, s.write, data.get()));
    }
    return doc.rendered->write([&](const char *p, size_t n) {
        Ref data(PyBytes_FromStringAndSize(p, static_cast<Py_ssize_t>(n)));
        return data && call_ok(call1(file, s.write, data.get()));
    });
}

// ---- replacing the file ------------------------------------------------------------------------

// A file descriptor, closed on scope exit.
class Fd {
  public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// Runs a system call without the interpreter lock, as file systems can be slow, and again when a
// signal interrupted it; errno is the call's own afterwards.
template <typename F>
auto unlocked(F &&call) noexcept {
    decltype(call()) r;
    int err;
    do {
        Py_BEGIN_ALLOW_THREADS
        r = call();
        err = errno;
        Py_END_ALLOW_THREADS
    } while (r == -1 && err == EINTR);
    errno = err;
    return r;
}

struct FreeDeleter {
    void operator()(char *p) const noexcept { std::free(p); }
};

#ifdef O_PATH
constexpr int kDirOpenFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// A file's extended attributes, access control lists among them, sorted by name; false when they
// cannot be read whole.
using Xattrs = std::vector<std::pair<std::string, std::string>>;

bool read_xattrs(int fd, Xattrs &out) {
#ifdef __linux__
    ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;  // the file system keeps none
    std::string names(static_cast<size_t>(size), '\0');
    size = ::flistxattr(fd, names.data(), names.size());
    if (size < 0) return false;
    names.resize(static_cast<size_t>(size));
    for (size_t at = 0; at < names.size();) {
        const char *name = names.c_str() + at;
        const size_t len = std::strlen(name);
        ssize_t n = ::fgetxattr(fd, name, nullptr, 0);
        if (n < 0) return false;
        std::string value(static_cast<size_t>(n), '\0');
        n = ::fgetxattr(fd, name, value.data(), value.size());
        if (n < 0) return false;
        value.resize(static_cast<size_t>(n));
        out.emplace_back(std::string(name, len), std::move(value));
        at += len + 1;
    }
    std::sort(out.begin(), out.end());
#else
    (void)fd;
    (void)out;
#endif
    return true;
}

// The temporary file of a replacing save, in the directory of the file it replaces. Where the file
// system allows it has no name while it is written, so that a killed save leaves nothing; it gets
// one only for the rename that puts it in place, and it never outlives the save.
class TempFile {
  public:
    TempFile() = default;
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile() { discard(); }

    bool prepare(const std::string &path);
    int fd() const noexcept { return fd_.get(); }
    bool commit();
    void discard() noexcept;

  private:
    bool create();
    bool carry_over(const struct stat &old, int old_fd);
    bool give_name();
    std::string next_name() const;

    Fd dir_, fd_;
    std::string name_;  // the name of the file to replace, in dir_
    std::string temp_;  // the temporary file's name, while it has one
};

// Sets up the replacement of `path`, only where nothing but the identity of the file tells it from
// writing in place: either the path names nothing yet, or it leads to a regular file with no other
// name, which the caller may open for writing (open itself judges, root included, with the flags
// of the in-place open short of truncating) and whose owner, group, mode and extended attributes a
// new file in its directory takes on; and that directory takes the new file. False: the save
// writes in place.
bool TempFile::prepare(const std::string &path) {
    struct stat st {};
    std::string target = path;
    Fd probe;
    if (unlocked([&] { return ::lstat(path.c_str(), &st); }) == 0) {
        if (unlocked([&] { return ::stat(path.c_str(), &st); }) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
            return false;
        const int fd = unlocked(
            [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666); });
        if (fd < 0) return false;
        probe.reset(fd);
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
        // The file's own name is replaced, so that symlinks on the way stay as they are.
        char *real = nullptr;
        if (unlocked([&] { return (real = ::realpath(path.c_str(), nullptr)) ? 0 : -1; }) != 0) return false;
        const std::unique_ptr<char, FreeDeleter> owned(real);
        target = real;
    } else if (errno != ENOENT) {
        return false;
    }
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    name_ = slash == std::string::npos ? target : target.substr(slash + 1);
    const int dir_fd = unlocked([&] { return ::open(dir.c_str(), kDirOpenFlags); });
    if (dir_fd < 0) return false;
    dir_.reset(dir_fd);
    if (probe) {
        struct stat named {};
        if (::fstatat(dir_fd, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
            named.st_ino != st.st_ino)
            return false;
    }
    return create() && (!probe || carry_over(st, probe.get()));
}

// Creates the file as open() creates a new one (0666 less the umask, or the directory's default
// access list): unnamed, or under a fresh hidden name where the file system has no unnamed files.
bool TempFile::create() {
#ifdef O_TMPFILE
    const int fd = unlocked([&] { return ::openat(dir_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); });
    if (fd >= 0) {
        fd_.reset(fd);
        return true;
    }
    // How a file system without unnamed files refuses; anything else is the directory's answer.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
#endif
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = next_name();
        const int named =
            unlocked([&] { return ::openat(dir_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
        if (named >= 0) {
            fd_.reset(named);
            temp_ = std::move(name);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// Gives the new file the old one's owner, group and mode, as far as the system lets the caller,
// and checks that they took and that the extended attributes match.
bool TempFile::carry_over(const struct stat &old, int old_fd) {
    struct stat now {};
    if (::fstat(fd_.get(), &now) != 0) return false;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd_.get(), old.st_uid, old.st_gid) != 0)
        return false;
    // After fchown, which may clear the set-id bits.
    if (::fchmod(fd_.get(), old.st_mode & 07777) != 0 || ::fstat(fd_.get(), &now) != 0) return false;
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid || (now.st_mode & 07777) != (old.st_mode & 07777))
        return false;
    Xattrs old_attrs, new_attrs;
    return read_xattrs(old_fd, old_attrs) && read_xattrs(fd_.get(), new_attrs) && old_attrs == new_attrs;
}

// Links the unnamed file into its directory under a fresh hidden name: through its /proc entry,
// or by descriptor where /proc is missing.
bool TempFile::give_name() {
#ifdef O_TMPFILE
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = next_name();
        int r = unlocked(
            [&] { return ::linkat(AT_FDCWD, proc.c_str(), dir_.get(), name.c_str(), AT_SYMLINK_FOLLOW); });
        if (r != 0 && errno != EEXIST)
            r = unlocked([&] { return ::linkat(fd_.get(), "", dir_.get(), name.c_str(), AT_EMPTY_PATH); });
        if (r == 0) {
            temp_ = std::move(name);
            return true;
        }
        if (errno != EEXIST) return false;
    }
#endif
    return false;
}

// Puts the written file in place under the old name in one rename. False where the file system
// refuses; the temporary file goes with discard().
bool TempFile::commit() {
    if (temp_.empty() && !give_name()) return false;
    if (unlocked([&] { return ::renameat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str()); }) != 0)
        return false;
    temp_.clear();
    return true;
}

void TempFile::discard() noexcept {
    fd_.reset();
    if (!temp_.empty()) {
        ::unlinkat(dir_.get(), temp_.c_str(), 0);
        temp_.clear();
    }
}

// "." + the old name, cut to at most 48 bytes at a character boundary, + "." + 12 hex digits +
// ".tmp": hidden, recognisable and within the usual name length limit.
std::string TempFile::next_name() const {
    static std::atomic<uint64_t> counter{0};
    const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    uint64_t x = counter.fetch_add(1, std::memory_order_relaxed) + (static_cast<uint64_t>(::getpid()) << 40) + now;
    x += 0x9e3779b97f4a7c15ULL;  // splitmix64: nearby inputs, unrelated outputs
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x ^= x >> 31;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%012llx", static_cast<unsigned long long>(x & 0xffffffffffffULL));
    size_t cut = std::min<size_t>(name_.size(), 48);
    while (cut > 0 && cut < name_.size() && (static_cast<unsigned char>(name_[cut]) & 0xC0) == 0x80) --cut;
    return "." + name_.substr(0, cut) + "." + hex + ".tmp";
}

// file_path as the bytes system calls take; false (no error set) where it has none, which the
// in-place open then reports as it would.
bool fs_path(PyObject *file_path, std::string *out) {
    Ref bytes(PyUnicode_EncodeFSDefault(file_path));
    if (!bytes) {
        PyErr_Clear();
        return false;
    }
    const char *p = PyBytes_AS_STRING(bytes.get());
    const auto n = static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()));
    if (std::strlen(p) != n) return false;
    out->assign(p, n);
    return true;
}

enum class Replaced { Yes, Failed, Refused };

// Writes the document into the temporary file, syncs it and puts it in place. Failed: the save
// failed with an error set, the old file untouched. Refused (no error set): the file system would
// not put the file in place.
Replaced write_replacing(TempFile &temp, PyObject *file_path, const Document &doc, PyObject *gzip) {
    Output out;
    // The standard os module rather than the name the module binds, which a caller may rebind.
    Ref os(PyImport_ImportModule("os"));
    // Synced before the rename, so that a crash or a late write error (a full disk found on
    // writeback) never leaves a short file under the target's name.
    if (os && open_over_fd(out, temp.fd(), file_path, gzip) && write_bytes(out.writer(), doc) && out.close() &&
        call_ok(PyObject_CallMethod(os.get(), "fsync", "i", temp.fd())))
        return temp.commit() ? Replaced::Yes : Replaced::Refused;
    out.close_after_error();
    return Replaced::Failed;
}

// Writes the document to `file_path`, gzip-compressed when `gzip` (the module) is given: through a
// temporary file where that cannot be told from writing in place, which a failure then leaves as it
// was; otherwise, or when the file system refuses the temporary file, in place.
bool write_document(PyObject *file_path, const Document &doc, PyObject *gzip) {
    {
        TempFile temp;
        std::string path;
        if (fs_path(file_path, &path) && temp.prepare(path)) {
            const Replaced r = write_replacing(temp, file_path, doc, gzip);
            if (r != Replaced::Refused) return r == Replaced::Yes;
        }
    }
    Output out;
    if (open_in_place(out, file_path, gzip) && write_bytes(out.writer(), doc) && out.close()) return true;
    out.close_after_error();
    return false;
}

bool ends_with(PyObject *str, PyObject *suffix, bool *out) {
    Py_ssize_t r = PyUnicode_Tailmatch(str, suffix, 0, PY_SSIZE_T_MAX, 1);
    if (r < 0) return false;
    *out = r == 1;
    return true;
}

PyObject *save_to_file(PyObject *, PyObject **a) {
    PyObject *graph = a[0], *file_path = a[1];
    const int zip = PyObject_IsTrue(a[2]);
    if (zip < 0) return nullptr;
    // The native writer when it covers the whole graph and stands in for the bound modules;
    // otherwise the standard route, which also raises whatever that route raises for this graph.
    std::unique_ptr<kst::graphml::RenderedDocument> rendered;
    if (still_bound("et", g_bound_et) && still_bound("minidom", g_bound_minidom)) {
        rendered = kst::graphml::render_for_save(graph);
        if (!rendered && PyErr_Occurred()) return nullptr;
    }
    Ref text;
    if (!rendered) {
        text.reset(build_document(graph));
        if (!text) return nullptr;
    }
    bool suffix_ok = false;
    Ref gzip;
    if (zip) {
        gzip.reset(PyImport_ImportModule("gzip"));
        if (!gzip || !ends_with(file_path, s.graphmlz_suffix, &suffix_ok)) return nullptr;
        if (!suffix_ok) {
            PyErr_SetString(PyExc_ValueError, "You must use .graphmlz format when enable_zip is True.");
            return nullptr;
        }
    } else {
        if (!ends_with(file_path, s.graphml_suffix, &suffix_ok)) return nullptr;
        if (!suffix_ok) {
            PyErr_SetString(PyExc_ValueError, "You must use .graphml format when enable_zip is False.");
            return nullptr;
        }
    }
    if (!write_document(file_path, Document{rendered.get(), text.get()}, gzip.get())) return nullptr;
    Py_RETURN_NONE;
}

// ---- loading -----------------------------------------------------------------------------------

// The whole file, decompressed when `gzip` is given, decoded as UTF-8; the file is closed on
// every path.
PyObject *read_content(PyObject *file_path, PyObject *gzip) {
    Ref f;
    if (gzip) {
        f.reset(PyObject_CallMethod(gzip, "open", "Os", file_path, "rb"));
    } else {
        Ref open(builtin_open());
        if (!open) return nullptr;
        f.reset(PyObject_CallFunction(open.get(), "Os", file_path, "rb"));
    }
    if (!f) return nullptr;
    Ref content;
    Ref bytes(PyObject_CallMethodNoArgs(f.get(), s.read));
    if (bytes) content.reset(PyUnicode_FromEncodedObject(bytes.get(), "utf-8", "strict"));
    bytes.reset();
    if (!content) {
        PendingError keep;
        Ref r(PyObject_CallMethodNoArgs(f.get(), s.close));
        return nullptr;
    }
    Ref closed(PyObject_CallMethodNoArgs(f.get(), s.close));
    if (!closed) return nullptr;
    return content.release();
}

// Fills `attrs` from the data children of `element`, converting by the declared attr.type.
bool read_data(PyObject *element, PyObject *keys, PyObject *attrs) {
    Ref children(call1(element, s.findall, s.ns_data));
    if (!children) return false;
    Ref it(PyObject_GetIter(children.get()));
    if (!it) return false;
    while (PyObject *raw = PyIter_Next(it.get())) {
        Ref data(raw);
        Ref key(call1(data.get(), s.get, s.key));
        if (!key) return false;
        PyObject *entry = nullptr;
        const int found = PyDict_GetItemRef(keys, key.get(), &entry);
        if (found < 0) return false;
        if (!found) {
            kst::raise_key_error(key.get());
            return false;
        }
        Ref held(entry);
        PyObject *attr_name = PyTuple_GET_ITEM(entry, 0), *attr_type = PyTuple_GET_ITEM(entry, 1);
        Ref text(PyObject_GetAttr(data.get(), s.text));
        if (!text) return false;
        Ref value;
        if (PyUnicode_Check(attr_type) && PyUnicode_Compare(attr_type, s.int_) == 0)
            value.reset(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyLong_Type), text.get()));
        else if (PyUnicode_Check(attr_type) && PyUnicode_Compare(attr_type, s.float_) == 0)
            value.reset(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyFloat_Type), text.get()));
        else
            value = std::move(text);
        if (!value || PyDict_SetItem(attrs, attr_name, value.get()) < 0) return false;
    }
    return !PyErr_Occurred();
}

// The standard route from the file on: read, decode, et.fromstring, findall, and the graph built
// element by element.
PyObject *reference_load(PyObject *file_path, bool zipped) {
    Ref content;
    if (zipped) {
        Ref gzip(PyImport_ImportModule("gzip"));
        if (!gzip) return nullptr;
        content.reset(read_content(file_path, gzip.get()));
    } else {
        content.reset(read_content(file_path, nullptr));
    }
    if (!content) return nullptr;

    Ref et(module_attr("et"));
    if (!et) return nullptr;
    Ref root(PyObject_CallMethod(et.get(), "fromstring", "O", content.get()));
    if (!root) return nullptr;
    content.reset();
    Ref tag(PyObject_GetAttrString(root.get(), "tag"));
    if (!tag) return nullptr;
    const int differs = PyObject_RichCompareBool(tag.get(), s.ns_root, Py_NE);
    if (differs < 0) return nullptr;
    if (differs) {
        PyErr_SetString(PyExc_ValueError, "Invalid file format. Please use .graphml or .graphmlz format.");
        return nullptr;
    }

    Ref keys(PyDict_New());
    Ref key_elements(call1(root.get(), s.findall, s.ns_key));
    if (!keys || !key_elements) return nullptr;
    {
        Ref it(PyObject_GetIter(key_elements.get()));
        if (!it) return nullptr;
        while (PyObject *raw = PyIter_Next(it.get())) {
            Ref k(raw);
            Ref id(call1(k.get(), s.get, s.id));
            if (!id) return nullptr;
            Ref name(call1(k.get(), s.get, s.attr_name));
            if (!name) return nullptr;
            Ref type(call1(k.get(), s.get, s.attr_type));
            if (!type) return nullptr;
            Ref entry(PyTuple_Pack(2, name.get(), type.get()));
            if (!entry || PyDict_SetItem(keys.get(), id.get(), entry.get()) < 0) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    Ref nodes(call1(root.get(), s.findall, s.ns_graph_node));
    if (!nodes) return nullptr;
    Ref edges(call1(root.get(), s.findall, s.ns_graph_edge));
    if (!edges) return nullptr;
    const Py_ssize_t count = PyObject_Length(nodes.get());
    if (count < 0) return nullptr;
    Ref num_nodes(PyLong_FromSsize_t(count));
    if (!num_nodes) return nullptr;
    Ref graph(kst::call_type(&DiGraphType, num_nodes.get()));
    if (!graph) return nullptr;

    {
        Ref it(PyObject_GetIter(nodes.get()));
        if (!it) return nullptr;
        while (PyObject *raw = PyIter_Next(it.get())) {
            Ref element(raw);
            Ref node_id(call1(element.get(), s.get, s.id));
            Ref node_attr(PyDict_New());
            if (!node_id || !node_attr || !read_data(element.get(), keys.get(), node_attr.get())) return nullptr;
            Ref node(kst::call_type(&DiNodeType, node_id.get(), node_attr.get()));
            if (!node) return nullptr;
            Ref added(kst::call_method(graph.get(), "add_node", node.get()));
            if (!added) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    {
        Ref it(PyObject_GetIter(edges.get()));
        if (!it) return nullptr;
        while (PyObject *raw = PyIter_Next(it.get())) {
            Ref element(raw);
            Ref src(call1(element.get(), s.get, s.source));
            if (!src) return nullptr;
            Ref dst(call1(element.get(), s.get, s.target));
            Ref edge_attr(PyDict_New());
            if (!dst || !edge_attr || !read_data(element.get(), keys.get(), edge_attr.get())) return nullptr;
            Ref edge(kst::call_type(&DiEdgeType, src.get(), dst.get(), edge_attr.get()));
            if (!edge) return nullptr;
            Ref added(kst::call_method(graph.get(), "add_edge", edge.get()));
            if (!added) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    return graph.release();
}

// Pieces read and parsed at a time: the file is never held whole.
constexpr Py_ssize_t kReadChunk = Py_ssize_t{1} << 20;

// Reads the file in pieces into the native reader and builds the graph. Sets *fallback (with no
// error) when the document needs the standard route: the reader does not cover it, or reading
// failed, which the standard route then reports as it would.
PyObject *fast_load(PyObject *file_path, bool zipped, bool *fallback) {
    *fallback = true;
    std::unique_ptr<kst::graphml::LoadParser> parser = kst::graphml::make_load_parser();
    if (!parser) return nullptr;
    *fallback = false;
    Ref f;
    if (zipped) {
        Ref gzip(PyImport_ImportModule("gzip"));
        if (!gzip) return nullptr;
        f.reset(PyObject_CallMethod(gzip.get(), "open", "Os", file_path, "rb"));
    } else {
        Ref open(builtin_open());
        if (!open) return nullptr;
        f.reset(PyObject_CallFunction(open.get(), "Os", file_path, "rb"));
    }
    if (!f) return nullptr;
    Ref size(PyLong_FromSsize_t(kReadChunk));
    if (!size) return nullptr;
    bool covered = true;
    for (;;) {
        Ref chunk(call1_read(f.get(), size.get()));
        if (!chunk) {
            // Interrupts and exits go straight up; other errors are the standard route's to report.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                PendingError keep;
                Ref r(PyObject_CallMethodNoArgs(f.get(), s.close));
                return nullptr;
            }
            PyErr_Clear();
            covered = false;
            break;
        }
        if (!PyBytes_Check(chunk.get())) {
            covered = false;
            break;
        }
        const Py_ssize_t n = PyBytes_GET_SIZE(chunk.get());
        if (n == 0) break;
        if (!parser->feed(PyBytes_AS_STRING(chunk.get()), static_cast<size_t>(n))) {
            covered = false;
            break;
        }
    }
    Ref closed(PyObject_CallMethodNoArgs(f.get(), s.close));
    if (!closed) return nullptr;
    if (!covered || !parser->finish()) {
        *fallback = true;
        return nullptr;
    }
    return parser->build();
}

PyObject *load_from_file(PyObject *, PyObject **a) {
    PyObject *file_path = a[0];
    Ref os(module_attr("os"));
    if (!os) return nullptr;
    Ref os_path(PyObject_GetAttrString(os.get(), "path"));
    if (!os_path) return nullptr;
    Ref exists(PyObject_CallMethod(os_path.get(), "exists", "O", file_path));
    if (!exists) return nullptr;
    const int there = PyObject_IsTrue(exists.get());
    if (there < 0) return nullptr;
    if (!there) {
        PyErr_Format(PyExc_FileNotFoundError, "File %U does not exist.", file_path);
        return nullptr;
    }
    bool zipped = false, plain = false;
    if (!ends_with(file_path, s.graphmlz_suffix, &zipped)) return nullptr;
    if (!zipped && !ends_with(file_path, s.graphml_suffix, &plain)) return nullptr;
    if (!zipped && !plain) {
        PyErr_SetString(PyExc_ValueError, "Unsupported file format. Please use .graphml or .graphmlz format.");
        return nullptr;
    }
    if (!still_bound("et", g_bound_et)) return reference_load(file_path, zipped);
    bool fallback = false;
    PyObject *graph = fast_load(file_path, zipped, &fallback);
    if (graph || !fallback) return graph;
    return reference_load(file_path, zipped);
}

// ---- function table ----------------------------------------------------------------------------

const Param p_save[] = {
    {"graph", Check::Instance, &DiGraphType, "DiGraph"},
    {"file_path", Check::ExactStr, nullptr, "str"},
    {"enable_zip", Check::Any, nullptr, "bool"},
};
const Param p_load[] = {{"file_path", Check::ExactStr, nullptr, "str"}};

const char *const d_save[] = {"保存图到文件", ":param graph: 图对象", ":param file_path: 文件路径",
                              ":param enable_zip: 是否压缩", ":return:", nullptr};
const char *const d_load[] = {"从文件加载图", ":param file_path: 文件路径", ":return: DiGraph对象", nullptr};

const kst::FunctionDef save_def = {"save_to_file", "save_to_file", save_to_file, p_save, 3, d_save, nullptr, nullptr};
const kst::FunctionDef load_def = {"load_from_file", "load_from_file", load_from_file, p_load, 1, d_load, "DiGraph",
                                   nullptr};

}  // namespace

namespace kst {

bool add_graphml_functions(PyObject *module) {
    if (!make_strings()) return false;
    PyObject *globals = PyModule_GetDict(module);
    if (PyDict_GetItemStringRef(globals, "et", &g_bound_et) < 0 ||
        PyDict_GetItemStringRef(globals, "minidom", &g_bound_minidom) < 0)
        return false;
    Ref defaults(PyTuple_Pack(1, Py_False));
    if (!defaults) return false;
    return add_function(module, &save_def, defaults.get(), g_module_name) &&
           add_function(module, &load_def, nullptr, g_module_name);
}

}  // namespace kst
