// Module frame shared by every extension module: argument binding with the package's exact
// messages, the package's function object type, native exception translation, and the module
// creation steps (one module instance per process, one interpreter).
#include "frame/objects.hpp"

#include <frameobject.h>

#include <ios>
#include <new>
#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <typeinfo>
#include <vector>

namespace tarnis::py {

// ---- arguments -------------------------------------------------------------------------------

void raise_arg_type(const char *param, const char *expected, PyObject *obj, PyTypeObject *builtin) {
    // The TypeError is set first, so a caller that passes no built-in type, or an object outside
    // that type, gets the plain message and nothing more.
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
                 expected, Py_TYPE(obj)->tp_name);
    // check_arg calls this only after the exact-type test has failed. An object that still passes
    // PyObject_TypeCheck is therefore of a strict subclass, such as a str subclass given for an
    // ExactStr parameter, and only then is the note added.
    if (!builtin || !PyObject_TypeCheck(obj, builtin)) return;
    // The TypeError is taken out of the error indicator because add_note is an ordinary Python
    // call, which must not run with an exception pending. This function now owns `exc` until it is
    // restored or released.
    PyObject *exc = PyErr_GetRaisedException();
    Ref note(PyUnicode_FromFormat("Subclasses of built-in types are not accepted here: pass an object of exactly "
                                  "type %s, for example %s(value).",
                                  builtin->tp_name, builtin->tp_name));
    if (note) {
        Ref r(PyObject_CallMethod(exc, "add_note", "O", note.get()));
        // If add_note fails, its own error stays set and the TypeError is dropped.
        if (!r) {
            Py_DECREF(exc);
            return;  // the failure of add_note is what the caller sees
        }
    } else {
        // Building the note failed and left its error set, so the TypeError is released and that
        // error is what the caller sees.
        Py_DECREF(exc);
        return;
    }
    // Puts the TypeError back, now carrying the note, and hands over the reference taken from the
    // indicator.
    PyErr_SetRaisedException(exc);
}

// Check::Any accepts everything, even None. For other checks, None passes only when none_ok is
// set; otherwise it meets the same exact or instance test as any other value.
bool check_arg(const Param &p, PyObject *obj) {
    if (p.check == Check::Any) return true;
    if (obj == Py_None && p.none_ok) return true;
    PyTypeObject *builtin = nullptr;
    switch (p.check) {
        case Check::ExactStr:
            if (PyUnicode_CheckExact(obj)) return true;
            builtin = &PyUnicode_Type;
            break;
        case Check::ExactList:
            if (PyList_CheckExact(obj)) return true;
            builtin = &PyList_Type;
            break;
        case Check::ExactTuple:
            if (PyTuple_CheckExact(obj)) return true;
            builtin = &PyTuple_Type;
            break;
        case Check::ExactDict:
            if (PyDict_CheckExact(obj)) return true;
            builtin = &PyDict_Type;
            break;
        // Instance tests accept subclasses and name the parameter's own type in the message, so no
        // built-in note is added.
        case Check::Instance:
            if (PyObject_TypeCheck(obj, p.type)) return true;
            raise_arg_type(p.name, p.type->tp_name, obj);
            return false;
        case Check::Any:
            return true;
    }
    // Every exact case that falls through has set `builtin` before its break, so it is never null
    // here.
    raise_arg_type(p.name, builtin->tp_name, obj, builtin);
    return false;
}

// The wording depends on which bound was broken. Example: `f(a, b=1)` called with 3 arguments has
// found=3 ≥ nmin=1, which gives "takes at most 2 positional arguments (3 given)". With no defaults
// the bounds are equal, so `exact` switches the word to "exactly".
static void raise_arg_count(const char *fname, bool exact, Py_ssize_t nmin, Py_ssize_t nmax, Py_ssize_t found) {
    Py_ssize_t expected;
    const char *more_or_less;
    if (found < nmin) {
        expected = nmin;
        more_or_less = "at least";
    } else {
        expected = nmax;
        more_or_less = "at most";
    }
    if (exact) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", fname, more_or_less,
                 expected, (expected == 1) ? "" : "s", found);
}

// Every required parameter has a value, from a position or a keyword.
static bool required_present(const char *fname, std::span<const Param> params, PyObject *defaults, Py_ssize_t nargs,
                             PyObject *const *out) {
    // The first nparams − len(defaults) parameters are required. An unbound slot among them raises
    // the count error with `nargs`, the number of positional arguments, as the count given.
    const auto nparams = static_cast<Py_ssize_t>(params.size());
    const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    const Py_ssize_t nrequired = nparams - ndefaults;
    for (Py_ssize_t i = 0; i < nrequired; ++i) {
        if (!out[i]) {
            raise_arg_count(fname, ndefaults == 0, nrequired, nparams, nargs);
            return false;
        }
    }
    return true;
}

// Checks the required parameters are bound, fills the defaults left unset and checks each value's
// type; a call without keywords comes here straight after its positions are placed.
static bool finish_binding(const char *fname, std::span<const Param> params, PyObject *defaults, Py_ssize_t nargs,
                           PyObject **out, bool run_checks) {
    if (!required_present(fname, params, defaults, nargs, out)) return false;
    const auto nparams = static_cast<Py_ssize_t>(params.size());
    const Py_ssize_t nrequired = nparams - (defaults ? PyTuple_GET_SIZE(defaults) : 0);
    // The defaults tuple lines up with the last parameters. Example: 5 parameters and 2 defaults
    // give nrequired=3, so slot 3 takes defaults[0] and slot 4 takes defaults[1], but only where
    // binding left the slot null.
    for (Py_ssize_t i = nrequired; i < nparams; ++i)
        if (!out[i]) out[i] = PyTuple_GET_ITEM(defaults, i - nrequired);
    // When run_checks is set, defaults are tested as well as caller values. When it is false, the
    // implementation receives unchecked objects.
    if (run_checks) {
        for (Py_ssize_t i = 0; i < nparams; ++i)
            if (!check_arg(params[i], out[i])) return false;
    }
    return true;
}

bool bind_args(const char *fname, std::span<const Param> params, PyObject *defaults, PyObject *const *args,
               Py_ssize_t nargs, PyObject *kwnames, PyObject *kwdict, PyObject **out, bool run_checks) {
    const auto nparams = static_cast<Py_ssize_t>(params.size());
    const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    const Py_ssize_t nrequired = nparams - ndefaults;
    // Too many positional arguments are refused before any slot is written.
    if (nargs > nparams) {
        raise_arg_count(fname, ndefaults == 0, nrequired, nparams, nargs);
        return false;
    }
    // Slots past the positional arguments start null, which marks them as unbound for the keyword
    // pass and required_present.
    for (Py_ssize_t i = 0; i < nparams; ++i) out[i] = i < nargs ? args[i] : nullptr;
    // An empty kwnames tuple counts as no keywords, so such a call takes the short route.
    const bool keywords = kwnames ? PyTuple_GET_SIZE(kwnames) > 0 : kwdict && PyDict_GET_SIZE(kwdict) > 0;
    if (!keywords) return finish_binding(fname, params, defaults, nargs, out, run_checks);

    // Keyword arguments as (name, value) pairs, in the caller's order.
    std::vector<std::pair<PyObject *, PyObject *>> kws;
    if (kwnames) {
        const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
        // In the vectorcall form, keyword values follow the positional arguments in the same
        // array, so the value for kwnames[i] is args[nargs + i].
        for (Py_ssize_t i = 0; i < n; ++i) kws.emplace_back(PyTuple_GET_ITEM(kwnames, i), args[nargs + i]);
    } else if (kwdict) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwdict, &pos, &key, &value)) kws.emplace_back(key, value);
    }
    // All keys are checked to be str before matching, because PyUnicode_EqualToUTF8 compares str
    // objects.
    for (auto &kv : kws) {
        if (!PyUnicode_Check(kv.first)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fname);
            return false;
        }
    }
    std::vector<char> used(kws.size(), 0);
    // Keywords are matched only against the parameters after the positional ones. A keyword naming
    // a parameter that was already filled by position stays unused here and is reported below as
    // "multiple values".
    for (Py_ssize_t i = nargs; i < nparams; ++i) {
        for (size_t k = 0; k < kws.size(); ++k) {
            if (!used[k] && PyUnicode_EqualToUTF8(kws[k].first, params[i].name)) {
                out[i] = kws[k].second;
                used[k] = 1;
                break;
            }
        }
    }
    // A missing required parameter is reported before any unused keyword. So `f(x=1)` with
    // required `a` gets the count error, not "unexpected keyword".
    if (!required_present(fname, params, defaults, nargs, out)) return false;
    // The first unused keyword in the caller's order decides the error. If its name is a
    // parameter, it duplicates a positional value; otherwise it is unknown.
    for (size_t k = 0; k < kws.size(); ++k) {
        if (used[k]) continue;
        bool known = false;
        for (Py_ssize_t i = 0; i < nparams && !known; ++i) known = PyUnicode_EqualToUTF8(kws[k].first, params[i].name);
        if (known)
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", fname, kws[k].first);
        else
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, kws[k].first);
        return false;
    }
    return finish_binding(fname, params, defaults, nargs, out, run_checks);
}

// The tuple's item array serves as the positional array. With no kwnames, keywords come only from
// the dict, and the type checks always run.
bool bind_init(const char *fname, std::span<const Param> params, PyObject *defaults, PyObject *args,
               PyObject *kwargs, PyObject **out) {
    return bind_args(fname, params, defaults, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr,
                     kwargs, out, true);
}

// ---- docstrings ------------------------------------------------------------------------------

PyObject *make_doc(const char *const *lines, int indent) {
    // Example: lines {"A.", "B.", null} with indent 4 give "\n    A.\n    B.\n    ". The trailing
    // pad mirrors the indent before a docstring's closing quotes. add_function passes 8 for
    // methods and 4 for module functions.
    const std::string pad(static_cast<size_t>(indent), ' ');
    std::string doc = "\n";
    for (; *lines; ++lines) {
        doc += pad;
        doc += *lines;
        doc += "\n";
    }
    doc += pad;
    return PyUnicode_FromStringAndSize(doc.data(), static_cast<Py_ssize_t>(doc.size()));
}

// ---- function objects ------------------------------------------------------------------------

namespace {

// `def` points at the FunctionDef given to add_function, and the other pointers are owned
// references. `dict` stays null until the generic __dict__ getter creates it through
// tp_dictoffset. The vectorcall protocol reads the entry point from `vectorcall` through
// tp_vectorcall_offset.
struct FunctionObject {
    PyObject_HEAD
    const FunctionDef *def;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *annotations;
    PyObject *defaults;
    PyObject *dict;
    vectorcallfunc vectorcall;
};

// This is the size of the fixed slot array in function_vectorcall. add_function refuses any
// definition with more parameters, so binding never writes past it.
constexpr Py_ssize_t kMaxParams = 12;

PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<FunctionObject *>(callable);
    const FunctionDef *d = f->def;
    // PyVectorcall_NARGS strips the offset flag bit from nargsf, which leaves the plain positional
    // count.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *self = nullptr;
    if (d->self_type) {
        // Methods receive their instance first, as bound methods and method calls pass it.
        if (nargs < 1) {
            PyErr_Format(PyExc_TypeError, "unbound method %U() needs an argument", f->qualname);
            return nullptr;
        }
        self = args[0];
        // The instance is tested with subclasses allowed. Then it is removed from the argument
        // array, so the parameter table, which excludes self, lines up with what is left.
        if (!PyObject_TypeCheck(self, d->self_type)) {
            PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%s' object", d->name,
                         d->self_type->tp_name, Py_TYPE(self)->tp_name);
            return nullptr;
        }
        ++args;
        --nargs;
    }
    PyObject *bound[kMaxParams] = {};
    // Slots are borrowed references into the caller's arguments or the defaults tuple. They stay
    // valid for the call because the caller holds its arguments and `f` holds its defaults.
    if (!bind_args(d->name, d->params, f->defaults, args, nargs, kwnames, nullptr, bound, d->run_checks))
        return nullptr;
    // A C++ exception thrown by the implementation becomes a Python exception, and the call
    // returns null.
    return guarded<PyObject *>(nullptr, [&] { return d->impl(self, bound); });
}

// Looked up on the class (obj null or None), the function returns itself. Looked up on an
// instance, it returns a bound method, which passes the instance as args[0] to
// function_vectorcall.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// name and qualname are str and doc is str or None, so they hold no references to traverse. Only
// the members that may refer to arbitrary objects are visited.
int function_traverse(PyObject *o, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(o);
    Py_VISIT(f->annotations);
    Py_VISIT(f->defaults);
    Py_VISIT(f->dict);
    Py_VISIT(f->module);
    return 0;
}

int function_clear(PyObject *o) {
    auto *f = reinterpret_cast<FunctionObject *>(o);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject *o) {
    // The object is untracked before clearing, so a collection cannot traverse it half-cleared.
    // function_clear nulls each field, so nothing is released twice.
    PyObject_GC_UnTrack(o);
    function_clear(o);
    PyObject_GC_Del(o);
}

PyObject *function_repr(PyObject *o) {
    auto *f = reinterpret_cast<FunctionObject *>(o);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, o);
}

// A new inspect.Signature is built on every access. Each parameter is POSITIONAL_OR_KEYWORD,
// matching bind_args, which accepts every parameter either way. Methods get a leading "self" with
// no default or annotation.
PyObject *get_signature(PyObject *o, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(o);
    const FunctionDef *d = f->def;
    Ref inspect(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    Ref param_cls(PyObject_GetAttrString(inspect.get(), "Parameter"));
    Ref sig_cls(PyObject_GetAttrString(inspect.get(), "Signature"));
    if (!param_cls || !sig_cls) return nullptr;
    Ref kind(PyObject_GetAttrString(param_cls.get(), "POSITIONAL_OR_KEYWORD"));
    Ref params(PyList_New(0));
    if (!kind || !params) return nullptr;
    auto add = [&](const char *name, PyObject *deflt, const char *annotation) -> bool {
        Ref kwargs(PyDict_New());
        if (!kwargs) return false;
        if (deflt && PyDict_SetItemString(kwargs.get(), "default", deflt) < 0) return false;
        if (annotation) {
            Ref a(PyUnicode_FromString(annotation));
            if (!a || PyDict_SetItemString(kwargs.get(), "annotation", a.get()) < 0) return false;
        }
        Ref pos(Py_BuildValue("(sO)", name, kind.get()));
        if (!pos) return false;
        Ref p(PyObject_Call(param_cls.get(), pos.get(), kwargs.get()));
        return p && PyList_Append(params.get(), p.get()) == 0;
    };
    if (d->self_type && !add("self", nullptr, nullptr)) return nullptr;
    const Py_ssize_t ndefaults = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(d->params.size()); ++i) {
        // This uses the same alignment as finish_binding. Example: 4 parameters and 1 default give
        // only parameter 3 a default, defaults[0].
        PyObject *deflt = i >= static_cast<Py_ssize_t>(d->params.size()) - ndefaults ? PyTuple_GET_ITEM(f->defaults, i - (static_cast<Py_ssize_t>(d->params.size()) - ndefaults)) : nullptr;
        if (!add(d->params[i].name, deflt, d->params[i].annotation)) return nullptr;
    }
    Ref kwargs(PyDict_New());
    if (!kwargs) return nullptr;
    if (d->return_annotation) {
        Ref a(PyUnicode_FromString(d->return_annotation));
        if (!a || PyDict_SetItemString(kwargs.get(), "return_annotation", a.get()) < 0) return nullptr;
    }
    Ref pos(PyTuple_Pack(1, params.get()));
    if (!pos) return nullptr;
    return PyObject_Call(sig_cls.get(), pos.get(), kwargs.get());
}

// Returns the tuple object stored by add_function, or None when the function has none.
PyObject *get_defaults(PyObject *o, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(o);
    return Py_NewRef(f->defaults ? f->defaults : Py_None);
}

// No function of the package has keyword-only parameters.
PyObject *get_kwdefaults(PyObject *, void *) { Py_RETURN_NONE; }

// Pickled by reference, as Python functions are: a pickle stores the module and qualified name
// (the reconstruction functions of pickled values rely on this).
PyObject *function_reduce(PyObject *o, PyObject *) {
    // A str returned from __reduce__ makes pickle store the object as a global, found later by
    // __module__ and this name.
    return Py_NewRef(reinterpret_cast<FunctionObject *>(o)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(FunctionObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(FunctionObject, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(FunctionObject, doc), Py_READONLY, nullptr},
    {"__annotations__", Py_T_OBJECT_EX, offsetof(FunctionObject, annotations), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// This static type is made ready on first use in add_function. tp_call routes ordinary calls
// through the vectorcall slot. Py_TPFLAGS_METHOD_DESCRIPTOR lets method calls pass the instance
// directly, without building a bound method.
PyTypeObject FunctionType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnis.function",
    .tp_basicsize = sizeof(FunctionObject),
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(FunctionObject, vectorcall),
    .tp_repr = function_repr,
    .tp_call = PyVectorcall_Call,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_doc = "Function of the tarnis package: binds to instances like a Python function.",
    .tp_traverse = function_traverse,
    .tp_clear = function_clear,
    .tp_methods = function_methods,
    .tp_members = function_members,
    .tp_getset = function_getset,
    .tp_descr_get = function_descr_get,
    .tp_dictoffset = offsetof(FunctionObject, dict),
};

}  // namespace

bool add_function(PyObject *ns, const FunctionDef *def, PyObject *defaults, PyObject *module_name) {
    // SystemError refuses definitions larger than the slot array in function_vectorcall.
    if (static_cast<Py_ssize_t>(def->params.size()) > kMaxParams) {
        PyErr_SetString(PyExc_SystemError, "too many parameters for a tarnis function");
        return false;
    }
    // PyType_Ready runs once, when the first function of this binary is created.
    if (!(FunctionType.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&FunctionType) < 0) return false;
    Ref fobj(reinterpret_cast<PyObject *>(PyObject_GC_New(FunctionObject, &FunctionType)));
    if (!fobj) return false;
    auto *f = reinterpret_cast<FunctionObject *>(fobj.get());
    // Every field is set, even when a call below returned null, before the object is tracked. That
    // way traversal, function_clear and dealloc only ever see null or valid pointers.
    f->def = def;
    f->name = PyUnicode_FromString(def->name);
    f->qualname = PyUnicode_FromString(def->qualname);
    f->module = Py_NewRef(module_name);
    // Methods sit one level deeper in class source, so their docstrings get 8 spaces, while module
    // functions get 4.
    f->doc = def->doc_lines ? make_doc(def->doc_lines, def->self_type ? 8 : 4) : Py_NewRef(Py_None);
    f->annotations = PyDict_New();
    f->defaults = Py_XNewRef(defaults);
    f->dict = nullptr;
    f->vectorcall = function_vectorcall;
    PyObject_GC_Track(fobj.get());
    // On failure, the error from the call that failed stays set, and `fobj` releases the object,
    // whose dealloc clears what was made.
    if (!f->name || !f->qualname || !f->doc || !f->annotations) return false;
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(def->params.size()); ++i) {
        if (!def->params[i].annotation) continue;
        Ref a(PyUnicode_FromString(def->params[i].annotation));
        if (!a || PyDict_SetItemString(f->annotations, def->params[i].name, a.get()) < 0) return false;
    }
    if (def->return_annotation) {
        Ref a(PyUnicode_FromString(def->return_annotation));
        if (!a || PyDict_SetItemString(f->annotations, "return", a.get()) < 0) return false;
    }
    // PyModule_AddObjectRef takes its own reference, and `fobj` drops the one it held.
    if (PyModule_Check(ns)) return PyModule_AddObjectRef(ns, def->name, fobj.get()) == 0;
    // Static types refuse setattr; methods go into the type's dict, as for any built type.
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(ns);
    // PyType_GetDict returns a new reference to the type's dict. PyType_Modified then invalidates
    // the type's attribute cache so the new method is found.
    Ref dict(PyType_GetDict(type));
    if (!dict || PyDict_SetItemString(dict.get(), def->name, fobj.get()) < 0) return false;
    PyType_Modified(type);
    return true;
}

// ---- native exceptions -----------------------------------------------------------------------

void translate_exception() noexcept {
    // An exception already set by Python code during the body takes precedence over the C++ one.
    if (PyErr_Occurred()) return;  // a pending Python exception stays in force
    try {
        // Rethrowing the current exception lets the handlers below pick a type. This only works
        // when called from inside a catch block. Each specific type is caught before
        // std::exception, which would otherwise take every one of them.
        throw;
    } catch (const std::bad_alloc &e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_cast &e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_typeid &e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::domain_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::ios_base::failure &e) {
        PyErr_SetString(PyExc_IOError, e.what());
    } catch (const std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error &e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::range_error &e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::underflow_error &e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    }
}

namespace {
// Keeping the throw in a separate non-inlined function makes it go through a real call, so the
// warm-up unwinds as a later throw would.
[[gnu::noinline]] void throw_one() { throw std::bad_alloc(); }
}  // namespace

void prepare_exceptions() noexcept {
    try {
        throw_one();
    } catch (const std::bad_alloc &) {
    }
}

// ---- module creation -------------------------------------------------------------------------

namespace {

// This works only because `def` is the first member of a standard-layout ModuleFrame, which init()
// checks with a static_assert.
ModuleFrame &frame_of(PyModuleDef *def) { return *reinterpret_cast<ModuleFrame *>(def); }

PyObject *g_builtins = nullptr;  // see builtins()

PyObject *create_module(PyObject *spec, PyModuleDef *def) {
    ModuleFrame &frame = frame_of(def);
    const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return nullptr;
    // The first creation records the interpreter. A later creation in a different interpreter
    // raises ImportError rather than sharing the frame.
    if (frame.interp_id == -1) {
        frame.interp_id = current;
    } else if (frame.interp_id != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    // A repeated import, for example after removal from sys.modules, gets the same module object
    // back. exec_module then sees executed == module and returns at once.
    if (frame.created) return Py_NewRef(frame.created);
    Ref name(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    static const char *const copies[][2] = {{"loader", "__loader__"}, {"origin", "__file__"}, {"parent", "__package__"}};
    for (auto &c : copies) {
        Ref v(PyObject_GetAttrString(spec, c[0]));
        if (!v || PyObject_SetAttrString(module.get(), c[1], v.get()) < 0) return nullptr;
    }
    // Only packages have a non-None submodule_search_locations, so only they get __path__.
    Ref path(PyObject_GetAttrString(spec, "submodule_search_locations"));
    if (!path) return nullptr;
    if (path.get() != Py_None && PyObject_SetAttrString(module.get(), "__path__", path.get()) < 0) return nullptr;
    // The frame keeps one reference and the import system receives the other.
    frame.created = module.newref();
    return module.release();
}

// Py_Version holds the runtime version with the major number in the top byte and the minor in the
// next. For example, 0x030C04F0 gives 3.12. It returns false only when the warning filter turns
// the RuntimeWarning into an error.
bool warn_version(const char *module_name) {
    const int major = static_cast<int>((Py_Version >> 24) & 0xff);
    const int minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                            PY_MAJOR_VERSION, PY_MINOR_VERSION, module_name, "does not match", major, minor) == 0;
}

void add_init_traceback(const char *module_name) {
    Ref funcname(PyUnicode_FromFormat("init %s", module_name));
    // With no error pending, the failed initialisation is reported as ImportError("init <name>").
    if (!PyErr_Occurred()) {
        PyErr_SetObject(PyExc_ImportError, funcname.get());
        return;
    }
    // The pending exception is set aside while a synthetic code object and frame named "init
    // <module>" are built. Any error from building them is cleared at 563, before the original is
    // restored.
    PyObject *exc = PyErr_GetRaisedException();
    Ref globals(PyDict_New());
    PyCodeObject *code = funcname ? PyCode_NewEmpty(module_name, PyUnicode_AsUTF8(funcname.get()), 0) : nullptr;
    PyFrameObject *frame = (code && globals) ? PyFrame_New(PyThreadState_Get(), code, globals.get(), nullptr) : nullptr;
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    // Adds the synthetic frame to the restored exception's traceback, so the report shows which
    // module's initialisation failed.
    if (frame) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

int exec_module(PyObject *module) {
    PyModuleDef *def = PyModule_GetDef(module);
    if (!def) return -1;
    ModuleFrame &frame = frame_of(def);
    // Execution happens once. Running again on the same module object is a no-op, while running on
    // any other object is refused.
    if (frame.executed) {
        if (frame.executed == module) return 0;
        PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     frame.short_name);
        return -1;
    }
    // The exception warm-up runs before the body, so an out-of-memory throw in the body can become
    // MemoryError.
    prepare_exceptions();
    const bool ok = guarded(false, [&] {
#ifdef Py_GIL_DISABLED
        if (PyUnstable_Module_SetGIL(module, Py_MOD_GIL_USED) < 0) return false;
#endif
        // builtins is imported once per binary and kept for the process.
        if (!g_builtins && !(g_builtins = PyImport_ImportModule("builtins"))) return false;
        // The body runs only if the version check did not raise.
        return warn_version(frame.name) && frame.body(module);
    });
    if (!ok) {
        add_init_traceback(frame.name);
        // Dropping `created` makes the next create_module build a fresh object. `forget` empties
        // the module's own state.
        Py_CLEAR(frame.created);  // the failed module is discarded; a later import starts afresh
        if (frame.forget) frame.forget();
        return -1;
    }
    frame.executed = module;
    return 0;
}

}  // namespace

PyObject *builtins() { return g_builtins; }

PyObject *ModuleFrame::init() {
    // frame_of depends on `def` being at offset 0 of a standard-layout struct.
    static_assert(std::is_standard_layout_v<ModuleFrame> && offsetof(ModuleFrame, def) == 0);
    slots[0] = {Py_mod_create, reinterpret_cast<void *>(create_module)};
    slots[1] = {Py_mod_exec, reinterpret_cast<void *>(exec_module)};
    slots[2] = {Py_mod_gil, Py_MOD_GIL_USED};
    slots[3] = {0, nullptr};
    // No per-module state: the package's modules keep one instance per process.
    def = {
        .m_base = PyModuleDef_HEAD_INIT,
        .m_name = short_name,
        .m_doc = doc,
        .m_size = 0,
        .m_methods = methods,
        .m_slots = slots,
        .m_traverse = nullptr,
        .m_clear = nullptr,
        .m_free = free,
    };
    // PyModuleDef_Init returns the definition as an object, which selects multi-phase
    // initialisation through the create and exec slots.
    return PyModuleDef_Init(&def);
}

PyTypeObject *import_type(PyObject *module, const char *module_name, const char *name, Py_ssize_t expected) {
    Ref obj(PyObject_GetAttrString(module, name));
    if (!obj) return nullptr;
    if (!PyType_Check(obj.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, name);
        return nullptr;
    }
    auto *type = reinterpret_cast<PyTypeObject *>(obj.get());
    const Py_ssize_t basic = type->tp_basicsize, item = type->tp_itemsize;
    // Example with expected=48: basic 40 and item 0 raise ValueError; basic 56 only warns; 48
    // passes silently.
    if (basic + item < expected) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got %zd from PyObject",
                     module_name, name, expected, basic + item);
        return nullptr;
    }
    // The warning fails the import only if the warning filter turns it into an exception.
    if (basic > expected &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 0,
                         "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got %zd from PyObject",
                         module_name, name, expected, basic) < 0)
        return nullptr;
    // The new reference from the attribute lookup passes to the caller.
    return reinterpret_cast<PyTypeObject *>(obj.release());
}

bool as_int32(PyObject *obj, int32_t *out) {
    Ref num;
    // An int or int subclass is used as it is. Other objects go through __int__ via PyNumber_Long,
    // which returns a new reference that `num` owns.
    if (PyLong_Check(obj)) {
        num = Ref::borrow(obj);
    } else if (Py_TYPE(obj)->tp_as_number && Py_TYPE(obj)->tp_as_number->nb_int) {
        num.reset(PyNumber_Long(obj));
        if (!num) return false;
    } else {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(num.get(), &overflow);
    // A result of -1 is an error only when an exception is set; otherwise it is the value -1.
    if (v == -1 && PyErr_Occurred()) return false;
    // `overflow` covers values beyond long long, and the comparison covers the rest. For example,
    // 2**31 gives v=2147483648 > INT32_MAX, which raises OverflowError.
    if (overflow || v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

void raise_none_not_subscriptable() { PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable"); }

void raise_none_not_iterable() { PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable"); }

void raise_none_no_attribute(const char *name) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", name);
}

void raise_no_store() {
    PyErr_SetString(PyExc_RuntimeError, "DiGraph has no native graph store: DiGraph.__init__() was never called");
}

// Calls obj's __format__ with an empty spec, as the built-in format(obj, "") does.
PyObject *format_plain(PyObject *obj) {
    Ref empty(PyUnicode_FromStringAndSize("", 0));
    if (!empty) return nullptr;
    return PyObject_Format(obj, empty.get());
}

}  // namespace tarnis::py
