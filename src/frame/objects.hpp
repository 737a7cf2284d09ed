// Declarations shared by every extension module: the reference handle, the parameter tables and
// function objects, the module frame and its helpers (frame.cpp), linked into each module from
// the frame library. The graph module's object structs are in graph/graph_objects.hpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>
#include <utility>

namespace tarnis::py {

// One owner per reference: a strong reference released on scope exit.
class Ref {
  public:
    Ref() noexcept : p_(nullptr) {}
    explicit Ref(PyObject *steal) noexcept : p_(steal) {}
    static Ref borrow(PyObject *p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref &operator=(Ref &&o) noexcept {
        if (this != &o) {
            PyObject *old = p_;
            p_ = o.p_;
            o.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject *get() const noexcept { return p_; }
    PyObject *release() noexcept { return std::exchange(p_, nullptr); }
    // A new strong reference for a caller that returns it.
    PyObject *newref() const noexcept {
        Py_XINCREF(p_);
        return p_;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void reset(PyObject *steal = nullptr) noexcept {
        PyObject *old = p_;
        p_ = steal;
        Py_XDECREF(old);
    }

  private:
    PyObject *p_;
};

// ---- argument conventions -------------------------------------------------------------------

// How a parameter's type is tested after binding.
enum class Check : uint8_t {
    Any,         // no test
    ExactStr,    // exactly str (a subclass is refused with a note)
    ExactList,   // exactly list
    ExactTuple,  // exactly tuple
    ExactDict,   // exactly dict
    Instance,    // an instance of `type` or a subclass
};

struct Param {
    const char *name;
    Check check = Check::Any;
    PyTypeObject *type = nullptr;  // for Check::Instance
    const char *annotation = nullptr;
    bool none_ok = false;  // None passes the test (parameters whose default is None)
};

// Raises the standard "Argument ... has incorrect type" TypeError for `obj`, adding the note about
// built-in subclasses when `obj` is an instance of a subclass of the expected built-in type.
void raise_arg_type(const char *param, const char *expected, PyObject *obj, PyTypeObject *builtin = nullptr);

// Tests one bound argument; returns false with the TypeError set.
bool check_arg(const Param &p, PyObject *obj);

// Binds positional and keyword arguments to one slot of `out` per parameter (borrowed references),
// filling defaults from `defaults` (the last len(defaults) parameters), then runs the checks.
// kwnames/kwvalues is the vectorcall form; kwdict the tp_init form (either may be null).
bool bind_args(const char *fname, std::span<const Param> params, PyObject *defaults,
               PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject *kwdict,
               PyObject **out, bool run_checks = true);

// tp_init helper: the same binding from an args tuple and a kwargs dict.
bool bind_init(const char *fname, std::span<const Param> params, PyObject *defaults, PyObject *args,
               PyObject *kwargs, PyObject **out);

// ---- function objects ----------------------------------------------------------------------

using Impl = PyObject *(*)(PyObject *self, PyObject **args);

struct FunctionDef {
    const char *name;      // short name, used in argument messages
    const char *qualname;  // "DiGraph.add_node" or the plain name for module functions
    Impl impl;
    std::span<const Param> params;  // without self; the table's length is the parameter count
    const char *const *doc_lines;  // null-terminated; null for a function without a docstring
    const char *return_annotation = nullptr;
    PyTypeObject *self_type = nullptr;  // methods: the class whose instances they take
    bool run_checks = true;             // false: the implementation tests its own arguments
};

// Creates a function object for `def` (kept alive for the process) with `defaults` (borrowed,
// may be null) and sets it as `name` in `ns` (a module or a type's dict). Returns false on error.
bool add_function(PyObject *ns, const FunctionDef *def, PyObject *defaults, PyObject *module_name);

// Builds the docstring layout used across the package: "\n" + indent + line + "\n" ... + indent.
PyObject *make_doc(const char *const *lines, int indent);

// ---- native exceptions ---------------------------------------------------------------------

// Inside a catch block: turns the exception in flight into a Python exception, unless one is
// already pending.
void translate_exception() noexcept;

// Throws and catches one exception, for the module's execution step: the C++ runtime sets up its
// exception handling for a thread on the first throw, which allocates, so a first throw out of
// memory would end the process instead of becoming MemoryError.
void prepare_exceptions() noexcept;

// One extension module's frame, shared by every module of the package: one module instance per
// process, in one interpreter, executed once, with the GIL declaration, the version warning and
// the exception warm-up. A module declares its frame and returns frame.init() from its PyInit
// function; what it keeps between calls lives in one state struct of its own, filled by `body`.
struct ModuleFrame {
    PyModuleDef def{};  // first, so that the frame is found from the definition
    PyModuleDef_Slot slots[4]{};
    const char *name;        // "tarnis.kestrum"
    const char *short_name;  // "kestrum": the definition's name and the re-initialisation message's
    // Binds what the module holds and fills its state; false with an exception set.
    bool (*body)(PyObject *module);
    // Drops what a failed body left in the module's state, so that a later import starts afresh.
    void (*forget)() = nullptr;
    PyObject *created = nullptr;   // the module object, once created
    PyObject *executed = nullptr;  // the module object, once executed
    int64_t interp_id = -1;
    freefunc free = nullptr;  // runs when the module goes
    const char *doc = nullptr;           // the module's docstring, if any
    PyMethodDef *methods = nullptr;      // plain C functions the module binds, if any

    ModuleFrame(const char *name, const char *short_name, bool (*body)(PyObject *), void (*forget)() = nullptr,
                freefunc free = nullptr, const char *doc = nullptr, PyMethodDef *methods = nullptr)
        : name(name), short_name(short_name), body(body), forget(forget), free(free), doc(doc), methods(methods) {}
    // The module definition, with multi-phase initialisation through this frame.
    PyObject *init();
};

// The builtins module, taken once while the first module of this binary executed (borrowed; it
// lives for the process): the one place a module's native code finds open(), sum() and the names
// its globals lack.
PyObject *builtins();

// For a module that reads another module's objects directly: module_name.name (`module` is that
// module, imported), checked to be a type whose instances have the layout this module was built
// with (`expected` bytes; fewer raise ValueError, more warn). A new reference, or null with an
// exception set.
PyTypeObject *import_type(PyObject *module, const char *module_name, const char *name, Py_ssize_t expected);

// obj as a 32-bit C int: an int as it is, another object through its __int__ (TypeError "an
// integer is required" without one); OverflowError "value too large to convert to int" outside
// the range.
bool as_int32(PyObject *obj, int32_t *out);

// The errors Python code meets on None where a graph's dictionary is expected (a field set to
// None), raised with the interpreter's messages.
void raise_none_not_subscriptable();
void raise_none_not_iterable();
void raise_none_no_attribute(const char *name);
// RuntimeError for a DiGraph whose __init__ never ran, so that it has no store.
void raise_no_store();

// Exact-str helper: the str form of an object, as format(obj, "") does.
PyObject *format_plain(PyObject *obj);

// Runs `body` (returning R) with C++ exceptions turned into Python ones and `fail` returned.
template <typename R, typename F>
R guarded(R fail, F &&body) noexcept {
    try {
        return body();
    } catch (...) {
        translate_exception();
        return fail;
    }
}

}  // namespace tarnis::py
