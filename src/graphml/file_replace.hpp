// Putting written files in place, the one rule that save_to_file and the writers of tarnis.io
// (through tarnis._graphio) follow; file_replace.cpp.
#pragma once

#include "frame/fast_path.hpp"
#include "frame/objects.hpp"

#include <functional>
#include <span>
#include <string>

namespace tarnis::py::graphml {

// One file to write: its path (a str, as the caller gave it, which errors name), the gzip module
// when its bytes are compressed, at `level` (gzip's own default when negative), and `body`, which
// hands every byte to the binary file it is given. `body` is asked again, for a file written in
// place, when a file system refuses to put a written temporary file in place.
//
// Optional: `prepare`, run before `body` is first asked (before the file is opened when written in
// place), makes what body writes, so that a failure there leaves the target untouched; `stream`,
// for an uncompressed output written to a temporary file, is offered that file's descriptor first
// and writes the bytes straight to it as they are made. When it declines, possibly part-way, the
// temporary file is emptied and `body` writes it afresh.
struct FileOutput {
    PyObject *path = nullptr;
    PyObject *gzip = nullptr;
    int level = -1;
    std::function<bool(PyObject *file)> body;
    std::function<bool()> prepare = {};
    std::function<Fast(int fd)> stream = {};
};

// Writes the outputs. An output goes to a temporary file in its target's directory where that
// cannot be told from writing the target itself (the path names nothing yet, or a regular file
// with one name whose owner, group, mode and extended attributes the new file takes on); every
// other one is written in place. Only when every temporary file has been written and synced, and
// every in-place output written, are the temporary files renamed over their targets, in order:
// a failure before that leaves each replaced target byte for byte as it was and no temporary
// file behind. False with the error set.
bool write_files(std::span<const FileOutput> outputs);

// file_path (a str) as the bytes system calls take; false, with no error set, where it has none
// (it does not encode, or holds a NUL byte): the caller then leaves the path to Python's own calls,
// which report it as they would.
bool fs_path(PyObject *file_path, std::string *out);

}  // namespace tarnis::py::graphml
