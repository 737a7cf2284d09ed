/*
 * Defines two kst hooks; each returns true and ignores its argument.
 */
#include "graph_module.hpp"
namespace kst {
bool add_pickling_methods() { return true; }
bool add_unpickle_functions(PyObject *) { return true; }
}
