// A child watched while it runs: its stderr collected, a pipe of report lines handed on as they
// come, a cancel descriptor and a time limit that end it with its process group.
#ifndef VORN_PROCESS_WATCHED_CHILD_H
#define VORN_PROCESS_WATCHED_CHILD_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "process/child_process.h"

namespace vorn {

// Reads what the descriptor has now (it is non-blocking) and appends it; false at its end.
bool DrainInto(int fd, std::string *text);

// Complete lines taken off the front of text, without their LF.
std::vector<std::string> TakeLines(std::string *text);

// A pipe whose both ends are close-on-exec; the read end non-blocking.
bool MakePipe(int ends[2]);

// pidfd_open(2): readable once the process has ended; -1 where the kernel has none.
int OpenPidFd(pid_t pid);

// What RunWatched watches besides the child: a pipe of report lines (each handed to on_line as
// it arrives), a descriptor that turns readable when the caller cancels, both optional (-1).
struct Watch {
    int report_fd = -1;
    std::function<void(const std::string &)> on_line;
    int cancel_fd = -1;
    // Asked when cancel_fd turns readable: false leaves the child to end by itself (the cancel
    // no longer applies to it). Unset: every cancel applies.
    std::function<bool()> cancel_applies;
};

// Starts the child with its stderr into a pipe and waits for it for at most timeout_ms: it is
// killed with its group when the time is up or a cancel that applies comes (*cancelled then set);
// the group is killed before the child is reaped, so its number is still the child's. Its stderr,
// at most 64 KiB, goes to *err_text. A child that a grandchild outlives while holding the pipes is
// still seen to end.
ChildResult RunWatched(ChildSpec spec, int timeout_ms, const Watch &watch, std::string *err_text,
                       bool *cancelled);

}  // namespace vorn

#endif
