// The caller's own settings for the scripts that reach them through the clean environment: which
// defaults file the run script reads, and where the scripts' reason lines are logged (the tool
// listens there). Nothing else of the caller's environment does.
#ifndef VORNSYSLOGCLIENT_PROCESS_SCRIPT_ENVIRONMENT_H
#define VORNSYSLOGCLIENT_PROCESS_SCRIPT_ENVIRONMENT_H

#include <signal.h>

#include <string>
#include <vector>

// Appends NAME=VALUE for each of these variables that the caller has set and not empty.
void AddCallersScriptVariables(std::vector<std::string> *environment);

// Holds SIGCHLD back from the calling thread while it waits for a child, as system() does: a
// host whose SIGCHLD handler reaps every child would otherwise take the child's status first.
// The mask is the caller's again afterwards, and a SIGCHLD held back is delivered then.
class SigchldHeldBack {
  public:
    SigchldHeldBack();
    ~SigchldHeldBack();
    SigchldHeldBack(const SigchldHeldBack &) = delete;
    SigchldHeldBack &operator=(const SigchldHeldBack &) = delete;

  private:
    sigset_t saved_{};
};

#endif
