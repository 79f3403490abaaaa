/*
 * Output files written once however often the run goes over the same stretch
 * of it again. The emulator's reverse execution runs forked copies of the
 * process over time already run, and they make the same bytes again: through
 * a write-once stream each byte goes out at its place in the stream once, by
 * whichever copy gets there first (the copies share how far the file has
 * gone), so a session that went back and forward writes what a run straight
 * through would. A copy that only looks for something and never takes over
 * writes nothing (write_once_quiet). Without copies it is the plain file.
 *
 * When the run, gone back, takes another way than the one written (a
 * debugger's write, a key the first way did not have, or an end before the
 * first way's), write_once_part() cuts the file at this copy's place, and
 * what it writes from there replaces the first way's bytes: the file is the
 * run as it went. A stream that cannot be rewritten (a terminal, a pipe,
 * stdout or stderr) gets the new way's bytes from the parting point after
 * what it has had.
 *
 *   std::FILE *f = write_once(std::fopen(path, "w"), true);   // fclose(f) closes both
 */
#ifndef KESTREL_TOOLS_WRITE_ONCE_H
#define KESTREL_TOOLS_WRITE_ONCE_H

#include <cstdio>
#include <functional>

namespace kestrel::tools {

/* A stream onto `to` (closed with it when `close_to`, else flushed); nullptr,
 * with `to` closed when `close_to`, if none can be made. Made before any copy. */
std::FILE *write_once(std::FILE *to, bool close_to);

/* True in a copy whose output is never the run's (set once by the program). */
void write_once_quiet(std::function<bool()> quiet);

/* This copy's run parts here from what the streams hold: each of this
 * process's streams is cut at its place in it (nothing where it is the
 * furthest written, as in a run that never went back). */
void write_once_part();

}  // namespace kestrel::tools

#endif
