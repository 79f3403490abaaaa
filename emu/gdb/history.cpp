/*
 * Keeps sleeping forked copies of the process in a table of slots in shared memory, next to a log
 * of inputs. checkpoint() forks a sleeper; ask_all() and hand_over() write an order into its slot
 * and post its semaphore, whereupon the sleeper forks a worker that returns true from
 * checkpoint(). The worker ends in answer(), or stays as the live process and calls arrived() to
 * cut off the future it left. What lies in Shared is common to all these processes, while the
 * other members are each process's own copy from the moment of its fork.
 */
#include "history.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace kestrel::emu {

namespace {

constexpr unsigned kSlots = 96;
constexpr std::size_t kInputs = 4096;
constexpr std::size_t kPool = 1u << 20;
// A checkpoint at most this often in wall time: a run again from the last one
// then costs about as much.
constexpr double kEvery = 0.03;

double wall() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A signal can interrupt the wait; returning then would let a checkpoint act on an order nobody
// gave.
void wait_sem(sem_t *s) {
    while (sem_wait(s) != 0 && errno == EINTR) {
    }
}

/* Dies with its parent, and not before the parent has gone on. */
void die_with_parent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that ended before prctl() took effect sends no signal any more; the changed parent
    // pid shows it.
    if (::getppid() != parent) ::_exit(0);
}

// A zombie still answers signal 0, so its state is read from /proc as well.
bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name stands in parentheses and may hold a ')' itself, so the last one counts: in
    // "42 (a) b) Z 1" the state is two characters after it.
    const auto paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z';
}

pid_t parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto paren = text.rfind(')');
    // An unreadable entry gives 0, which ends the walk in this_and_ancestors().
    if (paren == std::string::npos) return 0;
    int ppid = 0;
    char state = 0;
    std::sscanf(text.c_str() + paren + 1, " %c %d", &state, &ppid);
    return ppid;
}

/* This process and the ones it descends from: checkpoints among them must
 * not be killed (each dies with its parent, and so would this one). */
std::set<pid_t> this_and_ancestors() {
    std::set<pid_t> out;
    for (pid_t p = ::getpid(); p > 1 && out.size() < 4096; p = parent_of(p)) out.insert(p);
    return out;
}

}  // namespace

// Mapped shared, so that a write by one process is seen by the others. Inputs name their bytes by
// offset into `pool`, in fixed arrays: memory that a container allocated after a fork would be
// private to one process.
struct History::Shared {
    struct Slot {
        bool used = false;
        pid_t pid = 0;
        std::uint64_t cycle = 0;
        sim::Nanos time = 0;
        std::size_t inputs = 0;
        sem_t wake;
    };
    Slot slots[kSlots];
    sem_t answered;
    Order orders[kSlots];
    Debugger debugger;
    Report reports[kSlots];
    pid_t live = 0;
    // Set after `status`, so that the first process, which polls it, finds the status in place.
    bool posted = false;
    int status = 0;
    // Console bytes shown so far by whichever run got furthest; each process compares its own
    // shown_ with it.
    std::uint64_t written = 0;
    std::size_t n_inputs = 0, pool_used = 0;
    Input inputs[kInputs];
    char pool[kPool];
};

std::unique_ptr<History> History::open() {
    void *p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    std::unique_ptr<History> h(new History());
    h->sh_ = new (p) Shared();
    // The second argument makes the semaphore usable between processes, not just threads.
    for (auto &s : h->sh_->slots) sem_init(&s.wake, 1, 0);
    sem_init(&h->sh_->answered, 1, 0);
    h->first_ = ::getpid();
    h->sh_->live = h->first_;
    return h;
}

History::~History() {
    // Only the first process gets here: its checkpoints die with it.
    if (sh_ != nullptr && ::getpid() == first_) ::munmap(sh_, sizeof(Shared));
}

const History::Debugger &History::debugger() const {
    return sh_->debugger;
}

// A last_wall_ of 0 makes a checkpoint due at once: before the first one, and after arrived() has
// reset it.
bool History::due(std::uint64_t cycle, sim::Nanos) const {
    if (cycle <= last_cycle_ && last_wall_ != 0) return false;
    return last_wall_ == 0 || wall() - last_wall_ >= kEvery;
}

std::uint64_t History::oldest() const {
    std::uint64_t c = UINT64_MAX;
    for (const auto &s : sh_->slots) {
        if (s.used) c = std::min(c, s.cycle);
    }
    return c;
}

// With checkpoints at cycles 100, 200 and 300, before(200, true) picks the one at 200 and
// before(200, false) the one at 100.
int History::before(std::uint64_t cycle, bool or_at) const {
    int best = -1;
    for (unsigned i = 0; i < kSlots; ++i) {
        const auto &s = sh_->slots[i];
        if (!s.used || s.cycle > cycle || (!or_at && s.cycle == cycle)) continue;
        if (best < 0 || s.cycle > sh_->slots[best].cycle) best = static_cast<int>(i);
    }
    return best;
}

std::uint64_t History::cycle_of(int slot) const {
    return sh_->slots[slot].cycle;
}

void History::discard(int slot) {
    auto &s = sh_->slots[slot];
    if (!s.used) return;
    s.used = false;
    // The pid is 0 until the fork has succeeded, and kill() with pid 0 would hit the whole process
    // group.
    if (s.pid > 0) {
        ::kill(s.pid, SIGKILL);
        ::waitpid(s.pid, nullptr, WNOHANG);
    }
}

bool History::checkpoint(std::uint64_t cycle, sim::Nanos now) {
    // Noted before a slot is found, so that a failed attempt also waits kEvery before the next.
    last_cycle_ = cycle;
    last_wall_ = wall();
    int slot = -1;
    for (unsigned i = 0; i < kSlots && slot < 0; ++i) {
        if (!sh_->slots[i].used) slot = static_cast<int>(i);
    }
    if (slot < 0) {
        // Full: the one whose neighbours lie closest together goes (never the oldest,
        // nor one this process descends from).
        const std::set<pid_t> mine = this_and_ancestors();
        std::vector<int> order;
        for (unsigned i = 0; i < kSlots; ++i) order.push_back(static_cast<int>(i));
        // Slots are reused, so their numbers say nothing about age; the neighbours are found by
        // cycle.
        std::sort(order.begin(), order.end(),
                  [&](int a, int b) { return sh_->slots[a].cycle < sh_->slots[b].cycle; });
        std::uint64_t gap = UINT64_MAX;
        // Both ends are left out, so the oldest and the newest stay. With cycles 100, 200, 250 and
        // 900, the gap around 200 is 150 and around 250 it is 700: the one at 200 goes.
        for (std::size_t i = 1; i + 1 < order.size(); ++i) {
            if (mine.count(sh_->slots[order[i]].pid) != 0) continue;
            const std::uint64_t g = sh_->slots[order[i + 1]].cycle - sh_->slots[order[i - 1]].cycle;
            if (g < gap) {
                gap = g;
                slot = order[i];
            }
        }
        if (slot < 0) return false;
        discard(slot);
    }
    auto &s = sh_->slots[slot];
    s.cycle = cycle;
    s.time = now;
    // The inputs before this index are already part of the copied state; a worker makes again
    // those from here on.
    s.inputs = sh_->n_inputs;
    s.pid = 0;
    s.used = true;
    // Text still buffered at the fork would be copied and could be printed by both processes.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        s.used = false;
        return false;
    }
    if (pid > 0) {
        s.pid = pid;
        return false;
    }
    // The checkpoint: asleep until an order comes; each is carried out by a worker.
    die_with_parent(parent);
    for (;;) {
        wait_sem(&sh_->slots[slot].wake);
        // Collects workers that have ended since the last order, which would otherwise remain as
        // zombies.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        const pid_t me = ::getpid();
        // The worker runs on in place of the checkpoint, whose own state stays at this cycle and
        // can serve further orders.
        const pid_t worker = ::fork();
        if (worker == 0) {
            die_with_parent(me);
            order_ = sh_->orders[slot];
            slot_ = slot;
            first_input_ = outside_next_ = sh_->slots[slot].inputs;
            // Scan and Previous workers just report, so `live` stays with the process that asked
            // them.
            if (order_.kind == OrderKind::Go) sh_->live = ::getpid();
            last_cycle_ = cycle;
            last_wall_ = wall();
            return true;
        }
    }
}

History::Report History::ask(int slot, const Order &order, const Debugger &d) {
    return ask_all({slot}, {order}, d).front();
}

// Slots and orders go in pairs, and a slot may be named once, as it holds a single order and a
// single report. The orders, the cleared reports and the debugger's settings are all written
// before the first semaphore is posted, because a worker reads them as soon as it wakes.
std::vector<History::Report> History::ask_all(const std::vector<int> &slots, const std::vector<Order> &orders,
                                              const Debugger &d) {
    sh_->debugger = d;
    for (std::size_t k = 0; k < slots.size(); ++k) {
        sh_->orders[slots[k]] = orders[k];
        sh_->reports[slots[k]] = Report{};
    }
    for (int slot : slots) sem_post(&sh_->slots[slot].wake);
    timespec until{};
    // sem_timedwait() measures its deadline on this clock. One deadline covers all the workers
    // together.
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 120;  // a worker that died gives no answer: nothing waits for ever
    // Each worker posts once, in whatever order they finish, so the posts are counted and the
    // reports then read by slot. At the deadline every report comes back as not found, including
    // those that did arrive.
    for (std::size_t k = 0; k < slots.size(); ++k) {
        while (sem_timedwait(&sh_->answered, &until) != 0) {
            if (errno != EINTR) return std::vector<Report>(slots.size());
        }
    }
    std::vector<Report> out;
    for (int slot : slots) out.push_back(sh_->reports[slot]);
    return out;
}

std::vector<int> History::slots_before(std::uint64_t cycle) const {
    std::vector<int> out;
    for (unsigned i = 0; i < kSlots; ++i) {
        if (sh_->slots[i].used && sh_->slots[i].cycle < cycle) out.push_back(static_cast<int>(i));
    }
    std::sort(out.begin(), out.end(),
              [this](int a, int b) { return sh_->slots[a].cycle > sh_->slots[b].cycle; });
    return out;
}

// The report is stored before the post, since ask_all() may read it right after. _exit() leaves
// the exit handlers and buffers copied by the fork alone.
void History::answer(const Report &r) {
    sh_->reports[slot_] = r;
    sem_post(&sh_->answered);
    ::_exit(0);
}

void History::hand_over(int slot, const Order &go, const Debugger &d) {
    sh_->orders[slot] = go;
    // Forced, because a worker becomes the live process by this kind alone.
    sh_->orders[slot].kind = OrderKind::Go;
    sh_->debugger = d;
    sem_post(&sh_->slots[slot].wake);
    sleep_obsolete();
}

// A replaced process must not exit: the checkpoints it forked, and the workers under them, would
// die with it.
void History::sleep_obsolete() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (;;) {
        if (::getpid() != first_) {
            ::pause();
            continue;
        }
        // The first process: the end's status, or the end of the process that had it coming.
        if (sh_->posted) ::_exit(sh_->status);
        // Looked at twice, 20 ms apart, so that a status or a new live process appearing in
        // between is not taken for a crash.
        if (gone(sh_->live)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!sh_->posted && gone(sh_->live)) ::_exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void History::arrived(std::uint64_t cycle) {
    // Kept: what this process has made again. gdb's inputs up to the cycle
    // are; outside input is once given (one at a turn's end past the cycle is not).
    const auto made = [&](std::size_t i) {
        const Input &in = sh_->inputs[i];
        return i < first_input_ || (in.kind == InputKind::Outside ? i < outside_next_ : in.cycle <= cycle);
    };
    // Inputs below this index keep their places, so the counts stored in the remaining checkpoints
    // still hold.
    std::size_t first_undone = sh_->n_inputs;
    for (std::size_t i = first_input_; i < sh_->n_inputs && first_undone == sh_->n_inputs; ++i) {
        if (!made(i)) first_undone = i;
    }
    // Without what it undid the run goes on another way from here.
    if (first_undone < sh_->n_inputs) part(false);
    // A checkpoint past the cycle, or one that has seen an input undone, is of that future.
    for (unsigned i = 0; i < kSlots; ++i) {
        // `inputs` is a count: with input 4 the first undone, a checkpoint with 4 has seen inputs
        // 0 to 3 and stays, one with 5 goes.
        const auto &s = sh_->slots[i];
        if (s.used && (s.cycle > cycle || s.inputs > first_undone)) discard(static_cast<int>(i));
    }
    // Closes the gaps in the log in place; `kept` does not overtake `i`. The bytes in the pool
    // stay where they are, so the pool's new end is the furthest end of a kept input, not the sum
    // of the sizes.
    std::size_t kept = first_undone, pool = 0;
    for (std::size_t i = 0; i < first_undone; ++i)
        pool = std::max(pool, sh_->inputs[i].data + sh_->inputs[i].size);
    for (std::size_t i = first_undone; i < sh_->n_inputs; ++i) {
        const Input in = sh_->inputs[i];
        if (!made(i)) {
            // Copied out now, as later inputs may overwrite these bytes in the pool.
            if (in.kind == InputKind::Outside) undone_.push_back(Outside{in.addr, input_data(i)});
            continue;
        }
        sh_->inputs[kept++] = in;
        pool = std::max(pool, in.data + in.size);
    }
    sh_->n_inputs = kept;
    sh_->pool_used = pool;
    outside_next_ = kept;
    last_cycle_ = cycle;
    last_wall_ = 0;  // a checkpoint here, at the next run
}

void History::record(std::uint64_t cycle, sim::Nanos time, InputKind kind, std::uint32_t addr,
                     const std::string &data) {
    // Before the input is logged, as `parted` is to act on the run up to this point.
    part(true);
    // The input that does not fit is not logged either: with no checkpoint left, no worker would
    // need it.
    if (sh_->n_inputs >= kInputs || sh_->pool_used + data.size() > kPool) {
        clear();  // more than can be kept: the history starts again here
        return;
    }
    Input &in = sh_->inputs[sh_->n_inputs++];
    in = Input{cycle, time, kind, addr, static_cast<std::uint32_t>(data.size()), sh_->pool_used};
    std::memcpy(sh_->pool + sh_->pool_used, data.data(), data.size());
    sh_->pool_used += data.size();
    if (kind == InputKind::Outside) outside_next_ = sh_->n_inputs;  // given as it came
}

std::size_t History::next_outside() const {
    std::size_t i = outside_next_;
    while (i < sh_->n_inputs && sh_->inputs[i].kind != InputKind::Outside) ++i;
    return i;
}

std::vector<History::Outside> History::take_outside(std::uint64_t cycle, sim::Nanos time) {
    std::vector<Outside> out;
    std::size_t i = next_outside();
    for (; i < sh_->n_inputs; i = next_outside()) {
        const Input &in = sh_->inputs[i];
        // Ordered by cycle, then by board time: at cycle 500 and time 40, an input logged at 500
        // and 60 waits, one at 500 and 40 is given.
        if (in.cycle > cycle || (in.cycle == cycle && in.time > time)) break;
        out.push_back(Outside{in.addr, input_data(i)});
        outside_next_ = i + 1;
    }
    if (i == sh_->n_inputs) outside_next_ = i;  // none left: the next look starts past gdb's inputs
    return out;
}

std::vector<History::Outside> History::take_undone() {
    return std::exchange(undone_, {});
}

std::size_t History::inputs() const {
    return sh_->n_inputs;
}
History::Input History::input(std::size_t i) const {
    return sh_->inputs[i];
}
std::string History::input_data(std::size_t i) const {
    const Input &in = sh_->inputs[i];
    return std::string(sh_->pool + in.data, in.size);
}

// With 100 bytes written and 90 made by this run, 25 more bring it to 115: the first 10 are
// dropped, 15 remain in `out`, and `written` becomes 115.
void History::console_output(std::string &out) {
    const std::uint64_t before = shown_;
    shown_ += out.size();
    if (shown_ <= sh_->written) {
        out.clear();
    } else {
        if (before < sh_->written) out.erase(0, sh_->written - before);
        sh_->written = shown_;
    }
}

void History::part(bool show_again) {
    // Lowering the mark from 100 to this run's 90 lets its next bytes through console_output()
    // whole.
    if (show_again) sh_->written = std::min(sh_->written, shown_);
    if (parted) parted();
}

int History::finish(int status) {
    if (::getpid() == first_) return status;
    // Flushed here because this process then sleeps until it is killed, and its buffers would be
    // lost.
    std::fflush(stdout);
    std::fflush(stderr);
    sh_->status = status;
    sh_->posted = true;
    for (;;) ::pause();
}

std::string History::summary() const {
    unsigned n = 0;
    const Shared::Slot *first = nullptr, *last = nullptr;
    for (const auto &s : sh_->slots) {
        if (!s.used) continue;
        ++n;
        if (first == nullptr || s.cycle < first->cycle) first = &s;
        if (last == nullptr || s.cycle > last->cycle) last = &s;
    }
    // Past this point `first` and `last` are set, perhaps to the same slot.
    if (n == 0) return "no history yet: checkpoints are taken while the target runs under gdb\n";
    char buf[200];
    std::snprintf(
        buf, sizeof buf,
        "%u checkpoints, from %.6f s (cycle %llu) to %.6f s (cycle %llu): the run can go back to the "
        "first; %zu inputs (gdb's, keys) since\n",
        n, first->time / 1e9, static_cast<unsigned long long>(first->cycle), last->time / 1e9,
        static_cast<unsigned long long>(last->cycle), sh_->n_inputs);
    return buf;
}

void History::clear() {
    // Checkpoints that this process descends from sleep on unused (killing one would end this one).
    const std::set<pid_t> ancestors = this_and_ancestors();
    for (unsigned i = 0; i < kSlots; ++i) {
        auto &s = sh_->slots[i];
        if (!s.used) continue;
        // The slot becomes free while its process sleeps on, out of reach of further orders.
        if (ancestors.count(s.pid) != 0) {
            s.used = false;
        } else {
            discard(static_cast<int>(i));
        }
    }
    // Indexes into the log start again at 0, which is sound as no slot in use refers to the old
    // ones.
    sh_->n_inputs = 0;
    sh_->pool_used = 0;
    first_input_ = 0;
    outside_next_ = 0;
}

}  // namespace kestrel::emu
