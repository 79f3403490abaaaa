// A libFuzzer program around one target of the harness: an input that breaks
// an invariant is a crash, with the invariant on stderr.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/harness/own_flags.h"
#include "fuzz/harness/targets.h"

/* Allocation stacks two frames deep: recording them in full took a fifth of
 * the time of the bus runs (the board allocates per event). A report of a
 * finding still names the frames of the access; ASAN_OPTIONS overrides this
 * to see the whole allocation stack when replaying it.
 *
 * A quarantine of 4 MB instead of 256: an execution frees 20-90 KB (a
 * board, its devices and the harness's checks), so a block freed in the last
 * 45 executions or more is still poisoned, and a use after free within one
 * execution is caught as before. Cycling through 256 MB made every board's
 * memory cold (a sixth of a decode execution went to page faults), and
 * through 16 MB still cost the decode fuzzer 6 % of its executions: each
 * board came out of memory beyond the caches. */
extern "C" const char *__asan_default_options() {
    return "malloc_context_size=2:quarantine_size_mb=4";
}

/* The fuzzer's own libFuzzer flags (KESTREL_FUZZ_FLAGS, fuzz/CMakeLists.txt),
 * put before those of the command line, which override them: every way of
 * running it (the short runs, the long runs, a service, a replay) has them. */
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    static kestrel::fuzz::OwnFlags line(KESTREL_FUZZ_FLAGS, *argc, *argv);
    *argc = line.argc();
    *argv = line.argv();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string why = kestrel::fuzz::KESTREL_FUZZ_RUN(data, size);
    if (!why.empty()) {
        std::fprintf(stderr, "\nkestrel %s fuzzer: %s\n", KESTREL_FUZZ_NAME, why.c_str());
        std::abort();
    }
    return 0;
}
