// The failure report and the throw that carries it to the call guard.
#include "runtime/failure.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

namespace lumeno::runtime {

void fail(std::string message, std::source_location where) {
    // One fprintf, so the report stays one piece when threads interleave.
    // The thread id comes through syscall(): glibc before 2.30 has no
    // gettid wrapper.
    std::fprintf(stderr, "_lumeno_core: unrecoverable failure on thread %ld at %s:%u in %s: %s\n",
                 syscall(SYS_gettid), where.file_name(), static_cast<unsigned>(where.line()),
                 where.function_name(), message.c_str());
    std::fflush(stderr);
    throw UnrecoverableFailure(std::move(message));
}

void resume(std::string message) {
    throw UnrecoverableFailure(std::move(message));
}

}  // namespace lumeno::runtime
