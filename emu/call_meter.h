/*
 * The length of the next call of a function as its caller sees it: from the
 * start of the call instruction to the start of the instruction after it. The
 * meter follows a run through breakpoints of its own, so that the run goes on
 * as usual meanwhile (keys and scenarios reach the firmware): whoever runs the
 * emulator tells it of every stop at a breakpoint.
 *
 * A direct BL is timed from the call that enters the function; a call through
 * a veneer or BLX is timed at the next call from the same site, from its first
 * cycle. A function entered by a tail branch has no caller's view (failed()).
 */
#ifndef KESTREL_EMU_CALL_METER_H
#define KESTREL_EMU_CALL_METER_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator.h"

namespace kestrel::emu {

class CallMeter {
  public:
    /* Throws std::invalid_argument when the image has no such symbol. */
    CallMeter(Emulator &emu, std::string_view function);
    ~CallMeter();
    CallMeter(const CallMeter &) = delete;
    CallMeter &operator=(const CallMeter &) = delete;

    const std::string &function() const { return function_; }
    /* Each stop of the run at a breakpoint (its own or anyone's). */
    void on_breakpoint(std::uint32_t pc);

    bool finished() const { return state_ == State::Done || state_ == State::Failed; }
    bool failed() const { return state_ == State::Failed; }
    const std::optional<CallTiming> &result() const { return result_; }

  private:
    enum class State { Entry, Site, Return, Done, Failed };

    void watch(std::uint32_t a);
    void finish(State s);
    std::uint16_t half(std::uint32_t a) const;

    Emulator &emu_;
    std::string function_;
    std::uint32_t entry_ = 0;
    State state_ = State::Entry;
    std::uint32_t ret_ = 0, site_ = 0, sp_ = 0;
    std::uint64_t start_ = 0;
    std::optional<CallTiming> result_;
    std::vector<std::uint32_t> watched_;
};

}  // namespace kestrel::emu

#endif
