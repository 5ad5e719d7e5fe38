#pragma once
// The async runtime's I/O threads serve every socket and timer of the program, so a disk
// call made on one stalls all of them. A runtime worker marks itself at start; the SQLite
// wrapper and the file-read helpers check the mark before they touch the disk.
//
// Built with QV_IO_THREAD_CHECK, a check that fails writes one line naming the work and
// the call stack to stderr, once per calling site; with QV_IO_THREAD_CHECK=abort in the
// environment it then aborts. Built without it, the check does nothing.
//
// Thread safety: the mark is per thread; the check may be called from any thread.

#include <string_view>

namespace qv {

// Marks the calling thread as one of the runtime's I/O threads, for its whole life.
void mark_io_thread();
bool on_io_thread();

// `what` names the blocking work, for the report.
void assert_not_io_thread(std::string_view what);

}  // namespace qv
