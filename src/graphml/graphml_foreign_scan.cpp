// The scanner of the reader of other tools' GraphML documents: one expat pass over the file as
// it is read, each event handed to the record filler (graphml_foreign.hpp); then the builder
// (graphml_foreign_build.cpp) makes tuples of the records.
#include "graphml/graphml_foreign.hpp"

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace tarnis::py::graphml {
namespace {

// Runs one expat parser over a Python file object and hands each element start, element end and
// text event to `fill`. What a handler throws is kept in failure_ rather than passed through
// expat, and read() turns it into a Python error once Parse returns.
class Scanner {
  public:
    explicit Scanner(const PyExpat_CAPI *api) : api_(api) {}
    // Frees the parser only when read() created it, so a Scanner that never read, or failed to
    // create its parser, is destroyed without a free.
    ~Scanner() {
        if (parser_) api_->ParserFree(parser_);
    }
    // Copies are deleted because expat's user data points at this object and the destructor frees
    // parser_.
    Scanner(const Scanner &) = delete;
    Scanner &operator=(const Scanner &) = delete;

    ForeignFiller fill;

    // Reads `file` to its end; false with a Python error set.
    bool read(PyObject *file, PyObject *path) {
        path_ = path;
        // With "}" as namespace separator, expat reports namespaced element names as the URI, "}",
        // then the local name; tag_of receives them in that form.
        parser_ = api_->ParserCreate_MM(nullptr, nullptr, "}");
        if (!parser_) {
            PyErr_NoMemory();
            return false;
        }
        // The handlers are static and find this Scanner again through the user data.
        api_->SetUserData(parser_, this);
        api_->SetElementHandler(parser_, on_start, on_end);
        api_->SetCharacterDataHandler(parser_, on_text);
        Ref size(PyLong_FromSsize_t(kReadChunk));
        if (!size) return false;
        for (;;) {
            // Python code runs here, between parser steps; the scanner holds no Python object.
            Ref chunk(PyObject_CallMethod(file, "read", "O", size.get()));
            if (!chunk) return false;
            if (!PyBytes_Check(chunk.get())) {
                PyErr_Format(PyExc_TypeError, "read() gave %.200s, not bytes", Py_TYPE(chunk.get())->tp_name);
                return false;
            }
            const Py_ssize_t n = PyBytes_GET_SIZE(chunk.get());
            // An empty read ends the file: the final Parse call lets expat report a document left
            // unclosed, and a handler may still fail during that call.
            if (n == 0) {
                if (api_->Parse(parser_, "", 0, 1) != XML_STATUS_OK) return parse_error();
                return !failure_ || handler_failure();
            }
            const char *p = PyBytes_AS_STRING(chunk.get());
            for (Py_ssize_t done = 0; done < n;) {
                // Parse takes an int length, so a larger chunk is fed in slices; for n =
                // 3000000000, the slices are 2147483647 and then 852516353 bytes.
                const int step = static_cast<int>(std::min<Py_ssize_t>(n - done, INT_MAX));
                if (api_->Parse(parser_, p + done, step, 0) != XML_STATUS_OK) return parse_error();
                // Checked after every slice, so no further bytes are parsed once a handler has
                // failed.
                if (failure_) return handler_failure();
                done += step;
            }
        }
    }

  private:
    // kTooLarge records a std::length_error from the filler's limits, and kMemory records anything
    // else a handler threw.
    enum Failure : uint8_t { kOk, kMemory, kTooLarge };

    bool parse_error() {
        const XML_Error code = api_->GetErrorCode(parser_);
        PyErr_Format(PyExc_ValueError, "%U: not a well-formed XML document: %s: line %lu, column %lu", path_,
                     api_->ErrorString(code), static_cast<unsigned long>(api_->GetErrorLineNumber(parser_)),
                     static_cast<unsigned long>(api_->GetErrorColumnNumber(parser_)));
        return false;
    }

    bool handler_failure() {
        if (failure_ == kTooLarge) PyErr_SetString(PyExc_ValueError, "document too large to read");
        else PyErr_NoMemory();
        return false;
    }

    // Expat's current line, capped at kAbsent so that it fits in 32 bits; any line beyond the cap
    // is recorded as kAbsent.
    uint32_t line() const { return static_cast<uint32_t>(std::min<XML_Size>(api_->GetErrorLineNumber(parser_), kAbsent)); }

    // A handler's step; what it throws stops the scan at the next check.
    template <class Step>
    static void guard(void *user, Step step) {
        auto *self = static_cast<Scanner *>(user);
        // After the first failure, every later event is skipped until read() returns and reports
        // it.
        if (self->failure_) return;
        try {
            step(*self);
        } catch (const std::length_error &) {
            self->failure_ = kTooLarge;
        } catch (...) {
            self->failure_ = kMemory;
        }
    }

    static void XMLCALL on_start(void *user, const XML_Char *name, const XML_Char **atts) {
        guard(user, [&](Scanner &self) { self.fill.start(tag_of(name, true), ExpatAttrs{atts}, self.line()); });
    }

    static void XMLCALL on_end(void *user, const XML_Char *) {
        guard(user, [](Scanner &self) { self.fill.end(); });
    }

    static void XMLCALL on_text(void *user, const XML_Char *s, int len) {
        guard(user, [&](Scanner &self) { self.fill.text(s, static_cast<size_t>(len)); });
    }

    const PyExpat_CAPI *api_;
    PyObject *path_ = nullptr;  // borrowed from the caller, for messages
    XML_Parser parser_ = nullptr;
    Failure failure_ = kOk;
};

}  // namespace

// The Scanner lives inside the guarded call, so its parser is freed before the records are built
// into Python objects or an error is returned.
PyObject *scan_graphml(const PyExpat_CAPI *api, PyObject *file, PyObject *path) {
    if (!api) {
        PyErr_SetString(PyExc_ImportError, "the interpreter's expat (pyexpat) cannot be used");
        return nullptr;
    }
    return guarded<PyObject *>(nullptr, [&]() -> PyObject * {
        Scanner scanner(api);
        if (!scanner.read(file, path)) return nullptr;
        return build_foreign_records(scanner.fill.r, path);
    });
}

// Scans as scan_graphml does, but moves the raw records into *out instead of building them.
bool scan_foreign_records(const PyExpat_CAPI *api, PyObject *file, PyObject *path, ForeignRecords *out) {
    if (!api) {
        PyErr_SetString(PyExc_ImportError, "the interpreter's expat (pyexpat) cannot be used");
        return false;
    }
    return guarded(false, [&] {
        Scanner scanner(api);
        if (!scanner.read(file, path)) return false;
        *out = std::move(scanner.fill.r);
        return true;
    });
}

}  // namespace tarnis::py::graphml
