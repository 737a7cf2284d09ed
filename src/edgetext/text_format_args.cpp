/*
 * Converts the eight Python arguments in a (delimiter, header, source, target, weight, directed,
 * default_weight, comment) into a compact::TextFormat. None leaves a field as the caller set it,
 * except comment, which None sets to 0. ascii_char and column do the per-field checks. Every
 * failure returns false with a Python exception set.
 */
#include "edgetext/text_format_args.hpp"

namespace tarnis::py {

namespace {

// One ASCII character from a str of length one; `refusal` formats the error otherwise.
bool ascii_char(PyObject *obj, const char *refusal, char *out) {
    Py_ssize_t len;
    const char *c = PyUnicode_Check(obj) ? PyUnicode_AsUTF8AndSize(obj, &len) : nullptr;
    // len counts UTF-8 bytes, so one byte below 0x80 is exactly one ASCII character. An encoding
    // error raised by PyUnicode_AsUTF8AndSize is kept, not replaced.
    if (!c || len != 1 || static_cast<unsigned char>(c[0]) >= 0x80) {
        // `refusal` is a format string with one %R, which receives the rejected object.
        if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, refusal, obj);
        return false;
    }
    *out = c[0];
    return true;
}

// A column: None keeps the default, False reads none, an int is a place, a str a header name.
bool column(PyObject *obj, compact::Column *out) {
    if (obj == Py_None) return true;
    // This is an identity test for False only, so 0 means column 0. True passes PyLong_Check and
    // becomes column 1.
    if (obj == Py_False) {
        out->kind = compact::Column::None;
        return true;
    }
    if (PyLong_Check(obj)) {
        // Past 2**31 no line of any file the reader takes has the column (an int past a C long long
        // too: its OverflowError becomes this ValueError).
        constexpr long long kMostColumns = 2147483647;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (v == -1 && PyErr_Occurred()) return false;
        // An overflow of -1 means the value is below the C long long range; it is treated as
        // negative.
        if (overflow < 0 || (overflow == 0 && v < 0)) {
            PyErr_SetString(PyExc_ValueError, "a column number must not be negative");
            return false;
        }
        if (overflow > 0 || v > kMostColumns) {
            PyErr_Format(PyExc_ValueError, "column %R: no line has it", obj);
            return false;
        }
        out->kind = compact::Column::Index;
        out->index = v;
        return true;
    }
    if (PyUnicode_Check(obj)) {
        Py_ssize_t len;
        const char *s = PyUnicode_AsUTF8AndSize(obj, &len);
        if (!s) return false;
        out->kind = compact::Column::Name;
        // A header name is stored as its UTF-8 bytes.
        out->name.assign(s, static_cast<size_t>(len));
        return true;
    }
    PyErr_Format(PyExc_TypeError, "a column is a name (str) or a number (int), not %.100s", Py_TYPE(obj)->tp_name);
    return false;
}

}  // namespace

bool text_format(PyObject *const *a, compact::TextFormat *f) {
    PyObject *delimiter = a[0], *header = a[1], *source = a[2], *target = a[3], *weight = a[4], *directed = a[5],
             *default_weight = a[6], *comment = a[7];
    if (comment == Py_None) {
        // A comment character of 0 means lines have no comment character.
        f->comment = 0;
    } else if (!ascii_char(comment, "comment must be one ASCII character or None, not %R", &f->comment)) {
        return false;
    }
    if (delimiter != Py_None && !ascii_char(delimiter, "delimiter must be one ASCII character, not %R", &f->delimiter))
        return false;
    if (header != Py_None) {
        const int h = PyObject_IsTrue(header);
        if (h < 0) return false;
        f->header = h;
    }
    if (!column(source, &f->source) || !column(target, &f->target) || !column(weight, &f->weight)) return false;
    // False is refused for source and target, while weight may read no column.
    if (f->source.kind == compact::Column::None || f->target.kind == compact::Column::None) {
        PyErr_SetString(PyExc_ValueError, "source and target need a column");
        return false;
    }
    const int dir = PyObject_IsTrue(directed);
    if (dir < 0) return false;
    f->directed = dir;
    if (default_weight == Py_None) {
        f->has_default_weight = false;
    } else {
        f->default_weight = PyFloat_AsDouble(default_weight);
        // -1.0 is a valid weight, so only PyErr_Occurred tells a failed conversion apart.
        if (f->default_weight == -1.0 && PyErr_Occurred()) return false;
    }
    return true;
}

}  // namespace tarnis::py
