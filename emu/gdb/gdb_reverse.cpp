/*
 * gdb's reverse execution on the emulator (bs, bc; gdb builds reverse-step,
 * reverse-next and reverse-finish on them): the run goes back by running again
 * from a checkpoint (history.h), its inputs made again where they were made.
 *
 *   bs  the instruction before the current one: a worker from the newest
 *       checkpoint before it runs to the current cycle and tells the first
 *       cycle of the instruction before; a worker goes there and takes over.
 *   bc  the last breakpoint or watchpoint hit before the current cycle: the
 *       intervals between checkpoints are run again, newest first, until one
 *       has a hit; or the start of the history (replaylog:begin).
 *
 * A run again makes gdb's writes at their cycles, and stops where the
 * front-end took outside input while gdb held the target, so that the
 * front-end gives it there again (input taken at a turn's end it gives there).
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "gdb_server.h"

namespace kestrel::emu {

namespace {

// Spans run again at once by reverse-continue: the cores a long run may take.
constexpr std::size_t kParallel = 4;

}  // namespace

History::Debugger GdbServer::debugger_state() const {
    History::Debugger d;
    for (std::uint32_t a : breakpoints_) {
        if (d.breakpoints < History::kMaxBreakpoints) d.bp[d.breakpoints++] = a;
    }
    for (const Watch &w : watches_) {
        if (d.watches < History::kMaxWatches) d.watch[d.watches++] = {w.addr, w.len, w.kind};
    }
    d.ack = ack_;
    return d;
}

void GdbServer::record(History::InputKind kind, std::uint32_t addr, const std::string &data) {
    if (history != nullptr && !replay_.active)
        history->record(emu_.cycles(), emu_.board().now(), kind, addr, data);
}

void GdbServer::reverse(bool step) {
    if (history == nullptr || history->oldest() == UINT64_MAX) {
        send_packet("E01");
        return;
    }
    const std::uint64_t now = emu_.cycles();
    const History::Debugger d = debugger_state();
    const auto older = [this](int slot) { return history->before(history->cycle_of(slot), false); };
    if (step) {
        for (int slot = history->before(now, false); slot >= 0; slot = older(slot)) {
            History::Order ask;
            ask.kind = History::OrderKind::Previous;
            ask.target = now;
            const History::Report r = history->ask(slot, ask, d);
            if (!r.found) continue;
            History::Order go;
            go.target = r.cycle;
            history->hand_over(history->before(r.cycle, true), go, d);
        }
    } else {
        // The spans between checkpoints, newest first, a few at once.
        const std::vector<int> slots = history->slots_before(now);
        for (std::size_t i = 0; i < slots.size(); i += kParallel) {
            const std::size_t n = std::min(kParallel, slots.size() - i);
            std::vector<int> batch(slots.begin() + static_cast<std::ptrdiff_t>(i),
                                   slots.begin() + static_cast<std::ptrdiff_t>(i + n));
            std::vector<History::Order> scans(n);
            for (std::size_t k = 0; k < n; ++k) {
                scans[k].kind = History::OrderKind::Scan;
                scans[k].target = i + k == 0 ? now : history->cycle_of(slots[i + k - 1]);
                scans[k].below = now;
            }
            const std::vector<History::Report> found = history->ask_all(batch, scans, d);
            for (std::size_t k = 0; k < n; ++k) {
                if (!found[k].found) continue;
                History::Order go;
                go.target = found[k].cycle;
                go.watch = found[k].watch;
                go.hit = found[k].hit;
                history->hand_over(batch[k], go, d);
            }
        }
        const int first = history->before(history->oldest(), true);
        if (first >= 0 && history->cycle_of(first) < now) {
            History::Order go;
            go.target = history->cycle_of(first);
            go.begin = true;
            history->hand_over(first, go, d);
        }
    }
    holding_ = true;
    send_packet("T05replaylog:begin;thread:1;");  // nothing further back
}

/* A worker, woken from a checkpoint: gdb's breakpoints and watchpoints of now. */
void GdbServer::become_worker() {
    const History::Debugger &d = history->debugger();
    for (std::uint32_t a : breakpoints_) emu_.remove_breakpoint(a);
    breakpoints_.clear();
    for (const Watch &w : watches_) emu_.remove_watchpoint(w.addr, w.len, w.kind);
    watches_.clear();
    for (unsigned i = 0; i < d.breakpoints; ++i) {
        breakpoints_.insert(d.bp[i]);
        emu_.add_breakpoint(d.bp[i]);
    }
    for (unsigned i = 0; i < d.watches; ++i) {
        watches_.insert(Watch{d.watch[i].addr, d.watch[i].len, d.watch[i].kind});
        emu_.add_watchpoint(d.watch[i].addr, d.watch[i].len, d.watch[i].kind);
    }
    ack_ = d.ack;
    in_.clear();
    holding_ = false;
    watch_stop_ = false;
    replay_ = Replay{};
    replay_.active = true;
    replay_.order = history->order();
    replay_.next = history->first_input();
}

void GdbServer::apply_input(std::size_t i) {
    const History::Input in = history->input(i);
    const std::string data = history->input_data(i);
    switch (in.kind) {
        case History::InputKind::Memory:
            write_bytes(in.addr, data);
            break;
        case History::InputKind::Register: {
            std::uint32_t v = 0;
            std::memcpy(&v, data.data(), std::min<std::size_t>(4, data.size()));
            emu_.set_register(in.addr, v);
            break;
        }
        case History::InputKind::Monitor:
            (void)monitor_text(data);
            break;
        case History::InputKind::Flash:
            emu_.write_memory(in.addr, {reinterpret_cast<const std::uint8_t *>(data.data()), data.size()});
            break;
        case History::InputKind::Outside:
            break;  // the front-end gives it (replay_stop leaves the run to it)
    }
}

/* After a run of a replay: true to go on running; *leave to return to the
 * front-end (the end of its turn). */
bool GdbServer::replay_stop(StopReason r, sim::Nanos end, sim::Nanos t, bool *leave) {
    const History::Order &o = replay_.order;
    switch (r) {
        case StopReason::CycleReached: {
            replay_.stop = UINT64_MAX;
            const std::uint64_t c = emu_.cycles();
            while (replay_.next < history->inputs() && history->input(replay_.next).cycle <= c)
                apply_input(replay_.next++);
            if (c >= o.target && replay_.previous == 0) replay_.previous = emu_.previous_instruction_cycle();
            // Outside input taken here (gdb held the target): the front-end
            // gives it now. One taken at a turn's end (the board's time past
            // this) comes at that end, where the run returns to the front-end.
            if (const std::size_t k = history->next_outside();
                k < history->inputs() && history->input(k).cycle <= c) {
                if (history->input(k).time <= emu_.board().now()) {
                    *leave = true;
                    return false;
                }
                replay_.turn_end_input = k;
            }
            if (c >= o.target) end_replay();
            return true;
        }
        case StopReason::Breakpoint: {
            const std::uint32_t pc = emu_.pc();
            if (on_breakpoint) on_breakpoint(pc);
            if (o.kind == History::OrderKind::Scan && breakpoints_.count(pc) != 0 && emu_.cycles() < o.below)
                replay_.found = History::Report{true, emu_.cycles(), false, {}};
            return true;
        }
        case StopReason::Watchpoint: {
            if (o.kind != History::OrderKind::Scan || !emu_.watch_hit()) return true;
            // Where the access is done, as a forward run shows it: gdb, going
            // backwards, steps back over the instruction itself.
            const WatchHit hit = *emu_.watch_hit();
            emu_.run_until(emu_.now());
            if (emu_.cycles() < o.below) replay_.found = History::Report{true, emu_.cycles(), true, hit};
            return true;
        }
        case StopReason::StopRequested:
            *leave = true;
            return false;
        case StopReason::TimeReached:
            *leave = end >= t;
            return !*leave;
        case StopReason::Halted:
            return false;
    }
    return false;
}

std::uint64_t GdbServer::replay_stop_cycle() const {
    std::uint64_t stop = replay_.order.target;
    const std::size_t n = history->inputs();
    std::size_t g = replay_.next;
    while (g < n && history->input(g).kind == History::InputKind::Outside) ++g;
    if (g < n) stop = std::min(stop, history->input(g).cycle);
    if (const std::size_t k = history->next_outside(); k < n && k != replay_.turn_end_input)
        stop = std::min(stop, history->input(k).cycle);
    return stop;
}

void GdbServer::end_replay() {
    const std::uint64_t previous = replay_.previous;
    emu_.set_stop_cycle(UINT64_MAX);
    const History::Order o = replay_.order;
    if (o.kind == History::OrderKind::Scan) {
        // A breakpoint just where the interval ends: its last hit.
        if (breakpoints_.count(emu_.pc()) != 0 && emu_.cycles() < o.below)
            replay_.found = History::Report{true, emu_.cycles(), false, {}};
        history->answer(replay_.found);
    }
    if (o.kind == History::OrderKind::Previous) {
        history->answer(History::Report{previous != 0, previous, false, {}});
    }
    replay_.active = false;
    history->arrived(emu_.cycles());
    holding_ = true;
    last_signal_ = 5;
    std::string reply = "T05";
    if (o.watch) reply += watch_field(o.hit);
    if (o.begin) reply += "replaylog:begin;";
    send_packet(reply + "thread:1;");
}

}  // namespace kestrel::emu
