// What a fast path reports to its caller, and how the exception in flight is kept while cleanup
// code runs. Every fast path answers in these three words, so no caller needs its own rule for
// telling "not covered" from "failed".
#pragma once

#include "frame/objects.hpp"

#include <cstdint>

namespace tarnis::py {

enum class Fast : uint8_t {
    Done,      // the work is done
    Declined,  // nothing a caller can see happened and no exception is set: take the general route
    Failed,    // an exception is set; the caller passes it on
};

// Keeps the exception in flight while cleanup code runs; cleanup errors are dropped.
class PendingError {
  public:
    PendingError() : exc_(PyErr_GetRaisedException()) {}
    ~PendingError() {
        PyErr_Clear();
        PyErr_SetRaisedException(exc_);
    }
    PendingError(const PendingError &) = delete;
    PendingError &operator=(const PendingError &) = delete;

  private:
    PyObject *exc_;
};

}  // namespace tarnis::py
