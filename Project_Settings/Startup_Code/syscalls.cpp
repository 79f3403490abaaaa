/*
 * The system calls newlib-nano may reach on kestrel. The only one with work to
 * do is _sbrk, which feeds malloc from the heap reservation of the linker
 * script. There are no files and no standard streams (the console is UART0,
 * driven directly), and no semihosting: every other call fails harmlessly.
 */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

/* Heap reservation, from the linker script. */
extern "C" char __heap_start[], __heap_end[];

namespace {

/* Current program break; constant-initialised, so valid before any start-up code runs. */
constinit char *heap_break = __heap_start;

}  // namespace

extern "C" {

/*
 * Moves the break by `incr` bytes and returns its old value, or fails with
 * ENOMEM and (void *)-1 when the break would leave the reservation: malloc
 * then returns NULL rather than handing out the stack.
 */
void *_sbrk(ptrdiff_t incr) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(__heap_start);
    const uintptr_t end = reinterpret_cast<uintptr_t>(__heap_end);
    const uintptr_t brk = reinterpret_cast<uintptr_t>(heap_break);
    const bool fits = incr >= 0 ? static_cast<uintptr_t>(incr) <= end - brk
                                : 0u - static_cast<uintptr_t>(incr) <= brk - start;
    if (!fits) {
        errno = ENOMEM;
        return reinterpret_cast<void *>(-1);
    }
    char *const old = heap_break;
    heap_break = reinterpret_cast<char *>(brk + static_cast<uintptr_t>(incr));
    return old;
}

int _write(int fd, const void *buf, size_t count) {
    (void)fd;
    (void)buf;
    (void)count;
    errno = EBADF;
    return -1;
}

int _read(int fd, void *buf, size_t count) {
    (void)fd;
    (void)buf;
    (void)count;
    errno = EBADF;
    return -1;
}

int _close(int fd) {
    (void)fd;
    errno = EBADF;
    return -1;
}

off_t _lseek(int fd, off_t offset, int whence) {
    (void)fd;
    (void)offset;
    (void)whence;
    errno = ESPIPE;
    return -1;
}

/* A character device: stdio then needs no seek and no block size. */
int _fstat(int fd, struct stat *st) {
    (void)fd;
    st->st_mode = S_IFCHR;
    return 0;
}

int _isatty(int fd) {
    (void)fd;
    return 1;
}

pid_t _getpid(void) {
    return 1;
}

int _kill(pid_t pid, int sig) {
    (void)pid;
    (void)sig;
    errno = EINVAL;
    return -1;
}

/* Reached through exit() or abort(): nothing is left to return to. */
[[noreturn]] void _exit(int status) {
    (void)status;
    for (;;) {
        __asm volatile("" ::: "memory");
    }
}

}  // extern "C"
