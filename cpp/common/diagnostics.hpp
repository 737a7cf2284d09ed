// The cores' diagnostic lines ("[Err] ..."), in one way: straight to the process's stdout, not
// the interpreter's sys.stdout, and flushed at once, so that each line appears before the failure
// it explains is reported.
#pragma once

#include <cstdio>

namespace tarnis::common {

template <typename... Args>
void diag(const char *fmt, Args... args) {
    std::printf(fmt, args...);
    std::fflush(stdout);
}

}  // namespace tarnis::common
