#include "graph_module.hpp"
namespace kst {
bool add_graphml_functions(PyObject *) { return true; }
}
