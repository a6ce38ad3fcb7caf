// The caller's own settings for the scripts that reach them through the clean environment: which
// defaults file the run script reads, and where the scripts' reason lines are logged (the tool
// listens there). Nothing else of the caller's environment does.
#ifndef VORNSYSLOGCLIENT_SERVICE_SCRIPT_ENVIRONMENT_H
#define VORNSYSLOGCLIENT_SERVICE_SCRIPT_ENVIRONMENT_H

#include <string>
#include <vector>

// Appends NAME=VALUE for each of these variables that the caller has set and not empty.
void AddCallersScriptVariables(std::vector<std::string> *environment);

#endif
