#include "write_once.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace kestrel::tools {

namespace {

std::function<bool()> g_quiet;

bool quiet() {
    return g_quiet && g_quiet();
}

struct Once {
    std::FILE *to = nullptr;
    bool close_to = false;
    // A file of its own from its first byte: written at each byte's place,
    // so another way's bytes can be replaced and the file cut.
    bool placed = false;
    bool cut_failed = false;                        // told at close
    std::uint64_t pos = 0;                          // this copy's place in the stream
    std::atomic<std::uint64_t> *written = nullptr;  // how far the file has gone, shared by the copies
};

// This process's streams, for write_once_part.
std::vector<Once *> g_streams;

bool placed_file(std::FILE *to) {
    if (to == stdout || to == stderr) return false;
    const int fd = ::fileno(to);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_APPEND) == 0 && std::ftell(to) == 0;
}

bool put(Once &o, const char *buf, std::size_t n, std::uint64_t at) {
    if (!o.placed) return std::fwrite(buf, 1, n, o.to) == n && std::fflush(o.to) == 0;
    const int fd = ::fileno(o.to);
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, buf, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        buf += w;
        n -= static_cast<std::size_t>(w);
        at += static_cast<std::uint64_t>(w);
    }
    return true;
}

ssize_t once_write(void *cookie, const char *buf, std::size_t n) {
    Once &o = *static_cast<Once *>(cookie);
    const std::uint64_t start = o.pos, end = start + n;
    o.pos = end;
    if (quiet()) return static_cast<ssize_t>(n);
    std::uint64_t w = o.written->load();
    while (w < end && !o.written->compare_exchange_weak(w, end)) {
    }
    if (w >= end) return static_cast<ssize_t>(n);  // written already, by this copy's past
    const std::size_t skip = w > start ? static_cast<std::size_t>(w - start) : 0;
    if (!put(o, buf + skip, n - skip, start + skip)) {
        if (errno == 0) errno = EIO;
        return -1;
    }
    return static_cast<ssize_t>(n);
}

/* What lies past this copy's place is another way's: this copy's bytes go there. */
bool cut(Once &o) {
    if (o.written->load() <= o.pos) return true;
    o.written->store(o.pos);
    if (!o.placed || ::ftruncate(::fileno(o.to), static_cast<off_t>(o.pos)) == 0) return true;
    o.cut_failed = true;
    return false;
}

int once_close(void *cookie) {
    Once *o = static_cast<Once *>(cookie);
    g_streams.erase(std::remove(g_streams.begin(), g_streams.end(), o), g_streams.end());
    const bool failed = o->cut_failed;
    const int r = o->close_to ? std::fclose(o->to) : std::fflush(o->to);
    ::munmap(o->written, sizeof *o->written);
    delete o;
    if (r == 0 && failed) {
        errno = EIO;
        return -1;
    }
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
    auto *o = new Once;
    o->to = to;
    o->close_to = close_to;
    o->placed = placed_file(to);
    o->written = new (shared) std::atomic<std::uint64_t>(0);
    std::FILE *f = ::fopencookie(o, "w", cookie_io_functions_t{nullptr, once_write, nullptr, once_close});
    if (f == nullptr) {
        once_close(o);
        return nullptr;
    }
    g_streams.push_back(o);
    // A line goes out as it is made: a copy that goes to sleep keeps none back.
    std::setvbuf(f, nullptr, _IOLBF, BUFSIZ);
    return f;
}

void write_once_quiet(std::function<bool()> quiet) {
    g_quiet = std::move(quiet);
}

void write_once_part() {
    if (quiet()) return;
    for (Once *o : g_streams) (void)cut(*o);
}

}  // namespace kestrel::tools
