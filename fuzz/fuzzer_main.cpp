// A libFuzzer program around one target of the harness: an input that breaks
// an invariant is a crash, with the invariant on stderr.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string why = kestrel::fuzz::KESTREL_FUZZ_RUN(data, size);
    if (!why.empty()) {
        std::fprintf(stderr, "\nkestrel %s fuzzer: %s\n", KESTREL_FUZZ_NAME, why.c_str());
        std::abort();
    }
    return 0;
}
