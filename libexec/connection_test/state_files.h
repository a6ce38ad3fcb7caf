// The test's files: its private state directory with the lock and the daemon's record, and the
// control socket's place in /tmp, where any local user may have put something first.
#ifndef VORN_LIBEXEC_CONNECTION_TEST_STATE_FILES_H
#define VORN_LIBEXEC_CONNECTION_TEST_STATE_FILES_H

#include <sys/types.h>

#include <map>
#include <string>

#include "rules/connection_test_lock.h"

namespace vorn::connection_test {

// The state directory, root's and 0700 whoever made it first; false with *why.
bool MakeStateDir(std::string *why);

// The caller's lock when VORN_TEST_LOCK_FD names a descriptor of the lock file (*handed true),
// else the lock taken here, waiting up to wait_seconds, in *lock. 0 when held, -1 when another
// test holds it all that time, -2 on an error (*why).
int TakeTestLock(int wait_seconds, TestLock *lock, bool *handed, std::string *why);

// KEY=VALUE lines, written to a temp file and renamed into place, so a reader never sees half.
// TEXT as the whole of PATH (root's alone): a new file beside it, never followed through a link,
// renamed over it, so a reader sees the old text or the new.
bool WriteFileAtomically(const std::string &path, const std::string &text);
bool WriteRecord(const std::string &path, const std::map<std::string, std::string> &record);
// An empty map when there is none or it cannot be read.
std::map<std::string, std::string> ReadRecord(const std::string &path);

// Removes what is at name in directory dirfd, a directory tree too, without following links or
// leaving the file system; at most max_entries entries, so that a huge tree cannot hold us.
bool RemoveTree(int dirfd, const char *name, long max_entries);

// Moves the socket at made to the fixed control path. Whatever is at that path is swapped out
// into made's place in one step and then removed, so no loop of another user's can keep the
// path from us.
bool PlaceControlSocket(const std::string &made, std::string *why);

// Removes what an earlier test left at the control path (root's socket only: anything else is
// swapped away at the next placement) and its control directories in /tmp.
void RemoveControlLeftovers();

// A fresh root-only directory in /tmp for the daemon to make its control socket in.
bool MakeControlDir(std::string *dir, std::string *why);

}  // namespace vorn::connection_test

#endif
