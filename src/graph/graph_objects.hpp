// The object structs of the graph module's three classes. The modules that read a DiGraph's
// fields directly (tarnis.pagerank, tarnis._graphio, tarnis._compact's from_digraph) include this
// header and check the sizes at import (import_type in frame/objects.hpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "kestrum.hpp"

namespace tarnis::py {

struct DiNodeObject {
    PyObject_HEAD
    PyObject *name;
    PyObject *attr;
};

struct DiEdgeObject {
    PyObject_HEAD
    PyObject *src;
    PyObject *dst;
    PyObject *attr;
};

struct DiGraphObject {
    PyObject_HEAD
    store::CDiGraph *graph;
    PyObject *node_name2idx_map;
    PyObject *edge_name2idx_map;
    PyObject *name2attr_map;
};

}  // namespace tarnis::py
