#include "write_once.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include <utility>

namespace kestrel::tools {

namespace {

std::function<bool()> g_quiet;

struct Once {
    std::FILE *to = nullptr;
    bool close_to = false;
    std::uint64_t pos = 0;                          // this copy's place in the stream
    std::atomic<std::uint64_t> *written = nullptr;  // how far the file has gone, shared by the copies
};

ssize_t once_write(void *cookie, const char *buf, std::size_t n) {
    Once &o = *static_cast<Once *>(cookie);
    const std::uint64_t start = o.pos, end = start + n;
    o.pos = end;
    if (g_quiet && g_quiet()) return static_cast<ssize_t>(n);
    std::uint64_t w = o.written->load();
    while (w < end && !o.written->compare_exchange_weak(w, end)) {
    }
    if (w >= end) return static_cast<ssize_t>(n);  // written already, by this copy's past
    const std::size_t skip = w > start ? static_cast<std::size_t>(w - start) : 0;
    if (std::fwrite(buf + skip, 1, n - skip, o.to) != n - skip || std::fflush(o.to) != 0) {
        if (errno == 0) errno = EIO;
        return -1;
    }
    return static_cast<ssize_t>(n);
}

int once_close(void *cookie) {
    Once *o = static_cast<Once *>(cookie);
    const int r = o->close_to ? std::fclose(o->to) : std::fflush(o->to);
    ::munmap(o->written, sizeof *o->written);
    delete o;
    return r;
}

}  // namespace

std::FILE *write_once(std::FILE *to, bool close_to) {
    if (to == nullptr) return nullptr;
    void *shared = ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        if (close_to) std::fclose(to);
        return nullptr;
    }
    auto *o = new Once{to, close_to, 0, new (shared) std::atomic<std::uint64_t>(0)};
    std::FILE *f = ::fopencookie(o, "w", cookie_io_functions_t{nullptr, once_write, nullptr, once_close});
    if (f == nullptr) {
        once_close(o);
        return nullptr;
    }
    // A line goes out as it is made: a copy that goes to sleep keeps none back.
    std::setvbuf(f, nullptr, _IOLBF, BUFSIZ);
    return f;
}

void write_once_quiet(std::function<bool()> quiet) {
    g_quiet = std::move(quiet);
}

}  // namespace kestrel::tools
