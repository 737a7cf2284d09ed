// save_to_file and load_from_file: a DiGraph as a GraphML document, and the choice of route.
//
// The document is defined by the element-tree route (graphml_etree.cpp). The native writer and
// reader (graphml_writer.cpp; graphml_load_plain.cpp or graphml_load_scan.cpp, then
// graphml_load_build.cpp) give the same bytes, graphs and errors in a streaming pass, without the
// trees. A load opens its file once: each reader that takes over from another reads it again from
// its start (a pipe's bytes are read whole first, see OpenedFile);
// they are taken when they cover an input exactly and the module still binds the et and minidom
// it was executed with, since they stand in for those modules. A caller who binds others there
// gets the route through those. Files are written by file_replace.cpp.
#include "graphml/file_replace.hpp"
#include "graphml/graphml_io.hpp"
#include "graphml/graphml_load.hpp"

#include <cstring>
#include <memory>

#include <sys/stat.h>

namespace tarnis::py::graphml {

// ---- calls ------------------------------------------------------------------------------------

PyObject *module_attr(const char *name) {
    PyObject *value = nullptr;
    if (PyDict_GetItemStringRef(PyModule_GetDict(state.module), name, &value) != 0) return value;
    if (PyObject_GetOptionalAttrString(builtins(), name, &value) != 0) return value;
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    return nullptr;
}

PyObject *open_to_read(PyObject *file_path, bool zipped) {
    Ref gzip;
    if (zipped && !(gzip = Ref(PyImport_ImportModule("gzip")))) return nullptr;
    return open_path(file_path, gzip.get(), "rb");
}

// ---- values ------------------------------------------------------------------------------------

Conv conv_of(PyObject *attr_type) {
    if (!PyUnicode_Check(attr_type)) return Conv::Text;
    if (PyUnicode_Compare(attr_type, state.int_) == 0) return Conv::Int;
    if (PyUnicode_Compare(attr_type, state.float_) == 0) return Conv::Float;
    return Conv::Text;
}

PyObject *convert_text(Conv conv, PyObject *text) {
    switch (conv) {
        case Conv::Int: return PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyLong_Type), text);
        case Conv::Float: return PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyFloat_Type), text);
        case Conv::Text: break;
    }
    return Py_NewRef(text);
}

namespace {

const ModuleState &s = state;

// Whether the module still binds `name` to `original`, found without running Python code.
bool still_bound(const char *name, PyObject *original) {
    PyObject *value = nullptr;
    const int found = PyDict_GetItemStringRef(PyModule_GetDict(state.module), name, &value);
    Py_XDECREF(value);
    if (found < 0) PyErr_Clear();  // then the element-tree route looks the name up and reports
    return found > 0 && value == original;
}

bool ends_with(PyObject *str, PyObject *suffix, bool *out) {
    Py_ssize_t r = PyUnicode_Tailmatch(str, suffix, 0, PY_SSIZE_T_MAX, 1);
    if (r < 0) return false;
    *out = r == 1;
    return true;
}

// ---- saving ------------------------------------------------------------------------------------

PyObject *save_to_file(PyObject *, PyObject **a) {
    PyObject *graph = a[0], *file_path = a[1];
    const int zip = PyObject_IsTrue(a[2]);
    if (zip < 0) return nullptr;
    // The native writer when it covers the whole graph and stands in for the bound modules;
    // otherwise the element-tree route, which also raises whatever that route raises for this graph.
    const bool native = still_bound("et", s.bound_et) && still_bound("minidom", s.bound_minidom);
    std::unique_ptr<RenderedDocument> rendered;
    Ref text;
    Document doc;
    auto make_document = [&]() -> bool {
        if (doc.rendered || doc.text) return true;
        if (native && render_for_save(graph, &rendered) == Fast::Failed) return false;
        if (!rendered) {
            text.reset(etree_document(graph));
            if (!text) return false;
        }
        doc = Document{rendered.get(), text.get()};
        return true;
    };
    bool suffix_ok = false;
    // A plain document the native writer may cover streams into a temporary file as it is
    // rendered; written in place, or where the writer declines, it is made whole first, so that a
    // failure leaves no part of it in the file.
    if (!zip && native) {
        if (!ends_with(file_path, s.graphml_suffix, &suffix_ok)) return nullptr;
        if (suffix_ok) {
            if (!write_document(file_path, doc, nullptr, make_document,
                                [graph](int fd) { return stream_for_save(graph, fd, state.pool); }))
                return nullptr;
            Py_RETURN_NONE;
        }
    }
    if (!make_document()) return nullptr;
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
    if (!write_document(file_path, doc, gzip.get())) return nullptr;
    Py_RETURN_NONE;
}

// ---- loading -----------------------------------------------------------------------------------

// How feeding a file to a parser ended.
enum class Feed : uint8_t {
    Parsed,      // the parser took the whole document
    Refused,     // the parser does not cover the document
    Unreadable,  // reading failed: the element-tree route reports it as it would
    Failed,      // an exception to raise (interrupts and exits while reading, closing failed)
};

// Reads the open file `f` in pieces into `parser`, from where it stands.
Feed feed_file(PyObject *f, LoadParser &parser) {
    Ref size(PyLong_FromSsize_t(kReadChunk));
    if (!size) return Feed::Failed;
    for (;;) {
        Ref chunk(call1(f, s.read, size.get()));
        if (!chunk) {
            // Interrupts and exits go straight up; other errors are the element-tree route's to
            // report.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) return Feed::Failed;
            PyErr_Clear();
            return Feed::Unreadable;
        }
        if (!PyBytes_Check(chunk.get())) return Feed::Unreadable;
        const Py_ssize_t n = PyBytes_GET_SIZE(chunk.get());
        if (n == 0) break;
        if (!parser.feed(PyBytes_AS_STRING(chunk.get()), static_cast<size_t>(n))) return Feed::Refused;
    }
    return parser.finish() ? Feed::Parsed : Feed::Refused;
}

// Whether the file can be read a second time as it was read the first: a regular file, asked
// of the system directly, without calls a caller could observe.
bool rereadable(PyObject *file_path) {
    std::string path;
    if (!guarded(false, [&] { return fs_path(file_path, &path); })) {
        PyErr_Clear();  // no memory for the copy: the file is read once, through expat
        return false;
    }
    struct stat st;
    int rc;
    Py_BEGIN_ALLOW_THREADS
    rc = ::stat(path.c_str(), &st);
    Py_END_ALLOW_THREADS
    return rc == 0 && S_ISREG(st.st_mode);
}

bool close_file(PyObject *f) { return call_ok(PyObject_CallMethodNoArgs(f, s.close)); }

// The file of one load, opened once: `raw` gives its bytes, `reader` what the readers read (raw
// itself, or a gzip reader over it). A regular file is read by each reader from its start again;
// anything else (a pipe, a terminal, a socket) gives its bytes only once, so those are read whole
// first (with the errors the element-tree route's reading raises), and every reader reads them
// from memory.
struct OpenedFile {
    Ref raw, reader, gzip;

    bool open(PyObject *file_path, bool zipped) {
        if (zipped && !(gzip = Ref(PyImport_ImportModule("gzip")))) return false;
        raw.reset(open_path(file_path, nullptr, "rb"));
        if (!raw) return false;
        if (!rereadable(file_path)) {
            Ref content(PyObject_CallMethodNoArgs(raw.get(), s.read));
            if (!content || !close_file(raw.get())) return false;
            Ref io(PyImport_ImportModule("io"));
            if (!io) return false;
            raw.reset(PyObject_CallMethod(io.get(), "BytesIO", "O", content.get()));
            if (!raw) return false;
        }
        return make_reader();
    }

    // A reader from the start again. A gzip reader is made anew: one that failed on the first
    // bytes would not read them again after seek(0).
    bool restart() {
        if (gzip && !close_file(reader.get())) return false;
        Ref start(PyLong_FromLong(0));
        return start && call_ok(call1(raw.get(), s.seek, start.get())) && make_reader();
    }

    bool make_reader() {
        if (!gzip) {
            reader.reset(Py_NewRef(raw.get()));
            return true;
        }
        Ref gzip_file(PyObject_GetAttrString(gzip.get(), "GzipFile"));
        Ref kwargs(Py_BuildValue("{s:O,s:s}", "fileobj", raw.get(), "mode", "rb"));
        Ref noargs(PyTuple_New(0));
        if (!gzip_file || !kwargs || !noargs) return false;
        reader.reset(PyObject_Call(gzip_file.get(), noargs.get(), kwargs.get()));
        return static_cast<bool>(reader);
    }

    // The gzip reader first, then the file; both closed whatever happens, the first error kept.
    bool close() {
        bool ok = true;
        for (PyObject *f : {gzip ? reader.get() : nullptr, raw.get()}) {
            if (!f) continue;
            if (ok) {
                ok = close_file(f);
            } else {
                PendingError keep;
                if (!close_file(f)) PyErr_Clear();
            }
        }
        return ok;
    }

    // After a failure: closes everything, keeping the error.
    void close_after_error() {
        PendingError keep;
        if (!close()) PyErr_Clear();
    }
};

// Reads the opened file into a native reader and builds the graph into *graph: first the scanner
// of plain documents, then, when that one does not cover the document, expat's from the start.
// Declined when the document needs the element-tree route: the readers do not cover it, or
// reading failed, which that route then reports as it would; the reader stands at the start then.
Fast native_load(OpenedFile &file, Ref *graph) {
    std::unique_ptr<LoadParser> parser = make_plain_load_parser();
    Feed fed = parser ? feed_file(file.reader.get(), *parser) : Feed::Refused;
    if (fed == Feed::Refused) {
        parser.reset();  // its records go before the next reading fills others
        if (!file.restart()) return Fast::Failed;
        if (!(parser = make_load_parser(s.expat))) return Fast::Declined;
        fed = feed_file(file.reader.get(), *parser);
    }
    switch (fed) {
        case Feed::Parsed: break;
        case Feed::Failed: return Fast::Failed;
        case Feed::Refused:
        case Feed::Unreadable: return file.restart() ? Fast::Declined : Fast::Failed;
    }
    graph->reset(build_loaded_graph(parser->records()));
    return *graph ? Fast::Done : Fast::Failed;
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
    if (!still_bound("et", s.bound_et)) return etree_load(file_path, zipped, nullptr);
    OpenedFile file;
    if (!file.open(file_path, zipped)) {
        file.close_after_error();
        return nullptr;
    }
    Ref graph;
    switch (native_load(file, &graph)) {
        case Fast::Done:
            // A graph is returned only from a file that closed cleanly, as the element-tree
            // route returns one.
            return file.close() ? graph.release() : nullptr;
        case Fast::Failed: file.close_after_error(); return nullptr;
        case Fast::Declined: break;
    }
    // That route reads the reader whole and closes it.
    graph.reset(etree_load(file_path, zipped, file.reader.get()));
    if (!graph) {
        file.close_after_error();
        return nullptr;
    }
    return file.close() ? graph.release() : nullptr;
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

const FunctionDef save_def = {"save_to_file", "save_to_file", save_to_file, p_save, d_save, nullptr, nullptr};
const FunctionDef load_def = {"load_from_file", "load_from_file", load_from_file, p_load, d_load, "DiGraph",
                                   nullptr};

}  // namespace
}  // namespace tarnis::py::graphml

namespace tarnis::py {

bool add_graphml_functions(PyObject *module) {
    Ref defaults(PyTuple_Pack(1, Py_False));
    if (!defaults) return false;
    return add_function(module, &graphml::save_def, defaults.get(), state.module_name) &&
           add_function(module, &graphml::load_def, nullptr, state.module_name);
}

}  // namespace tarnis::py
