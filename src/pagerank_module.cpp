/*
 * Provides the pagerank extension module's initialisation entry point, which returns nullptr.
 */
#include "objects.hpp"
PyMODINIT_FUNC PyInit_pagerank(void) { return nullptr; }
