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
// A save never destroys the file it replaces: the document goes to a temporary file next to the
// target, which is renamed over it only once the whole document has been written and synced.
#include "graph_module.hpp"
#include "graphml_fast.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <initializer_list>
#include <random>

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

// The writer of one save: `file` takes the document's bytes (directly, or through gzip); `raw` is
// the binary file under a gzip writer; `fd`/`tmp` are set while a temporary file is in use.
struct Output {
    Ref file;
    Ref raw;
    Ref tmp;
    int fd = -1;
};

// Opens the writer over an open descriptor of the temporary file.
bool open_over_fd(Output &out, PyObject *file_path, PyObject *gzip) {
    Ref open(builtin_open());
    if (!open) return false;
    Ref fd(PyLong_FromLong(out.fd));
    if (!fd) return false;
    if (!gzip) {
        // The UTF-8 bytes themselves: what a text file with that encoding writes on this platform.
        out.file.reset(PyObject_CallFunction(open.get(), "Os", fd.get(), "wb"));
        if (out.file) out.fd = -1;  // owned by the file object from here on
        return static_cast<bool>(out.file);
    }
    out.raw.reset(PyObject_CallFunction(open.get(), "Os", fd.get(), "wb"));
    if (!out.raw) return false;
    out.fd = -1;
    // The header names the target, as gzip.open(file_path) would, not the temporary file.
    Ref gzip_file(PyObject_GetAttrString(gzip, "GzipFile"));
    Ref kwargs(Py_BuildValue("{s:O,s:s,s:O}", "filename", file_path, "mode", "wb", "fileobj", out.raw.get()));
    Ref noargs(PyTuple_New(0));
    if (!gzip_file || !kwargs || !noargs) return false;
    out.file.reset(PyObject_Call(gzip_file.get(), noargs.get(), kwargs.get()));
    return static_cast<bool>(out.file);
}

// The writer straight onto the path, for targets that are not regular files (devices, pipes,
// directories): renaming over those would replace them rather than write to them.
bool open_in_place(Output &out, PyObject *file_path, PyObject *gzip) {
    if (gzip) {
        out.file.reset(PyObject_CallMethod(gzip, "open", "Os", file_path, "wb"));
        return static_cast<bool>(out.file);
    }
    Ref open(builtin_open());
    if (!open) return false;
    out.file.reset(PyObject_CallFunction(open.get(), "Os", file_path, "wb"));
    return static_cast<bool>(out.file);
}

// "." + name + "." + 12 random hex digits + ".tmp" in `dir`; the name part is cut short so the
// result stays within the file system's name limit.
PyObject *temp_name(PyObject *os_path, PyObject *dir, PyObject *base) {
    static std::random_device device;
    static std::mt19937_64 gen(device());
    const unsigned long long token = gen() & 0xffffffffffffULL;
    Ref part(PyUnicode_Substring(base, 0, 48));
    if (!part) return nullptr;
    Ref name(PyUnicode_FromFormat(".%U.%012llx.tmp", part.get(), token));
    if (!name) return nullptr;
    return PyObject_CallMethod(os_path, "join", "OO", dir, name.get());
}

// Long attribute of a stat result.
bool stat_field(PyObject *st, const char *name, long long *out) {
    Ref v(PyObject_GetAttrString(st, name));
    if (!v) return false;
    *out = PyLong_AsLongLong(v.get());
    return !(*out == -1 && PyErr_Occurred());
}

bool call_ok(PyObject *result) {
    Ref r(result);
    return static_cast<bool>(r);
}

// Creates the temporary file next to `target` and leaves its descriptor and name in `out`.
bool create_temp(Output &out, PyObject *os, PyObject *os_path, PyObject *target, int create_mode) {
    Ref dir(PyObject_CallMethod(os_path, "dirname", "O", target));
    Ref base(PyObject_CallMethod(os_path, "basename", "O", target));
    if (!dir || !base) return false;
    for (int attempt = 0;; ++attempt) {
        Ref tmp(temp_name(os_path, dir.get(), base.get()));
        if (!tmp) return false;
        Ref fd(PyObject_CallMethod(os, "open", "Oii", tmp.get(), O_WRONLY | O_CREAT | O_EXCL, create_mode));
        if (fd) {
            out.tmp = std::move(tmp);
            out.fd = PyLong_AsInt(fd.get());
            return !(out.fd == -1 && PyErr_Occurred());
        }
        if (attempt >= 100 || !PyErr_ExceptionMatches(PyExc_FileExistsError)) return false;
        PyErr_Clear();
    }
}

// Ends the write into the temporary file: everything reaches the disk before the rename, so a
// crash or a late write error (a full disk found on writeback) never leaves a short file under
// the target's name. A replaced file's owner (where we may set it) and mode carry over.
bool commit_temp(Output &out, PyObject *os, PyObject *target, PyObject *st, long long mode, bool zipped) {
    if (zipped && !call_ok(PyObject_CallMethodNoArgs(out.file.get(), s.close))) return false;
    PyObject *binary = zipped ? out.raw.get() : out.file.get();
    if (!call_ok(PyObject_CallMethodNoArgs(binary, s.flush))) return false;
    Ref fileno(PyObject_CallMethodNoArgs(binary, s.fileno));
    if (!fileno || !call_ok(PyObject_CallMethod(os, "fsync", "O", fileno.get()))) return false;
    if (st) {
        long long uid = 0, gid = 0;
        if (!stat_field(st, "st_uid", &uid) || !stat_field(st, "st_gid", &gid)) return false;
        if (!call_ok(PyObject_CallMethod(os, "fchown", "OLL", fileno.get(), uid, gid))) PyErr_Clear();
        if (!call_ok(PyObject_CallMethod(os, "fchmod", "Oi", fileno.get(), static_cast<int>(mode & 07777)))) return false;
    }
    if (!call_ok(PyObject_CallMethodNoArgs(binary, s.close))) return false;
    return call_ok(PyObject_CallMethod(os, "replace", "OO", out.tmp.get(), target));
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

// Writes the document to `file_path`, gzip-compressed when `gzip` (the module) is given.
bool write_document(PyObject *file_path, const Document &doc, PyObject *gzip) {
    Ref os(module_attr("os"));
    if (!os) return false;
    Ref os_path(PyObject_GetAttrString(os.get(), "path"));
    if (!os_path) return false;
    // Through symlinks, so a linked file is replaced and the link kept.
    Ref target(PyObject_CallMethod(os_path.get(), "realpath", "O", file_path));
    if (!target) return false;
    Ref st(PyObject_CallMethod(os.get(), "stat", "O", target.get()));
    if (!st) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) return false;
        PyErr_Clear();
    }
    long long mode = 0;
    if (st && !stat_field(st.get(), "st_mode", &mode)) return false;
    const bool in_place = st && !S_ISREG(mode);

    Output out;
    bool ok;
    if (in_place) {
        ok = open_in_place(out, file_path, gzip);
    } else {
        // A new file gets the mode open() would give it (0o666 less the umask); a replaced one
        // is created private and given the old file's mode once written.
        if (!create_temp(out, os.get(), os_path.get(), target.get(), st ? 0600 : 0666)) return false;
        ok = open_over_fd(out, file_path, gzip);
    }
    if (ok) ok = write_bytes(out.file.get(), doc);
    if (ok && in_place) ok = call_ok(PyObject_CallMethodNoArgs(out.file.get(), s.close));
    if (ok && !in_place) ok = commit_temp(out, os.get(), target.get(), st.get(), mode, gzip != nullptr);
    if (ok) return true;

    PendingError keep;
    for (PyObject *f : {out.file.get(), out.raw.get()}) {
        if (f && !call_ok(PyObject_CallMethodNoArgs(f, s.close))) PyErr_Clear();
    }
    if (out.fd >= 0 && !call_ok(PyObject_CallMethod(os.get(), "close", "i", out.fd))) PyErr_Clear();
    if (out.tmp && !call_ok(PyObject_CallMethod(os.get(), "unlink", "O", out.tmp.get()))) PyErr_Clear();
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
