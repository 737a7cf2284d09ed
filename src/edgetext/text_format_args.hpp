// How an edge list is read (compact::TextFormat) from the arguments a Python caller gives, shared
// by every module that reads edge text: _compact's Reader and _blocks' read_text take the same
// eight arguments in the same order and so refuse the same values with the same errors.
#pragma once

#include "frame/objects.hpp"

#include "edge_text.hpp"

namespace tarnis::py {

// args: delimiter, header, source, target, weight, directed, default_weight, comment (None keeps
// the format's default for delimiter and header, reads no weight default, and no comment lines).
// False with a Python error set when a value is refused.
bool text_format(PyObject *const *args, compact::TextFormat *out);

}  // namespace tarnis::py
