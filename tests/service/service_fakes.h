// Fakes for the programs around the connection test, as real files and sockets in the sandbox:
// scripts that record how they were called, a syslog-ng-ctl with canned output where the
// library's children find it (/usr/sbin, in the sandbox's own /usr), and sockets bound at fixed
// paths.
#ifndef VORN_TESTS_SERVICE_SERVICE_FAKES_H
#define VORN_TESTS_SERVICE_SERVICE_FAKES_H

#include <map>
#include <string>
#include <vector>

namespace vorn::test {

inline constexpr char kScriptDir[] = "/usr/vorn/syslogclient/scripts";
inline constexpr char kControlSocket[] = "/tmp/syslog-ng-test.ctl";
inline constexpr char kLocalSocket[] = "/var/run/test";
inline constexpr char kLockFile[] = "/run/vorn-syslogclient-test/lock";

std::string ReadFile(const std::string &path);
bool PathExists(const std::string &path);
void WriteExecutable(const std::string &path, const std::string &body);
int OpenDescriptorCount();

// Removes what an earlier test in this process left at the fixed paths: the scripts, both
// sockets and the fakes' records. Each test under CTest has a sandbox of its own anyway.
void ClearFixedPaths();

// One run of a recording script: its arguments joined by blanks, their count, the
// SYSLOGNG_CLIENT_ variables it saw, what its open descriptors lead to, its ignored and blocked
// signal sets (hex, from /proc), a few other variables ("PATH", "VORN_TEST_LOCK_FD", "unset"
// when it had none), its pid, and whether a new open of the test lock could take it ("held"
// when another open file holds it, "free", or "none" when there is no lock file).
struct ScriptCall {
    int argc = 0;
    std::string args;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> all_env;  // its whole environment
    std::map<int, std::string> fds;
    std::string sig_ignored;
    std::string sig_blocked;
    std::map<std::string, std::string> vars;
    int pid = 0;
    std::string lock;
};

// A script at path that appends each call to a log, prints noise on both output streams and
// ends with exit_status; called with "stop" it ends by stop_ending instead when that is given
// (shell code, such as "exit 3" or "kill -TERM $$"), called with "start" by start_ending.
class RecordingScript {
  public:
    RecordingScript(std::string path, int exit_status, const std::string &stop_ending = "",
                    const std::string &start_ending = "");
    std::vector<ScriptCall> Calls() const;
    std::vector<std::string> Args() const;

  private:
    std::string log_;
};

// syslog-ng-ctl in /usr/sbin. Call n prints the n-th output given, or the last one after the
// list has run out; with hang set, each call records its pid in Pids() and then sleeps for a
// minute instead.
class FakeStatsTool {
  public:
    FakeStatsTool();
    void SetOutputs(const std::vector<std::string> &outputs);
    void SetHang();
    std::vector<std::string> Calls() const;
    std::vector<int> Pids() const;
};

// Whether a process of this pid still exists (a zombie counts as gone: it runs no more).
bool ProcessRuns(int pid);

// A unix stream socket bound at path (a file already there is replaced), listening when asked;
// closed by the destructor. The file is left: the code under test is the one that removes it.
class BoundSocket {
  public:
    BoundSocket(const std::string &path, bool listening);
    ~BoundSocket();
    BoundSocket(const BoundSocket &) = delete;
    BoundSocket &operator=(const BoundSocket &) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

}  // namespace vorn::test

#endif
