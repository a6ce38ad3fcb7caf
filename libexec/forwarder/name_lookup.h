// The server's name, looked up by the helper and never by syslog-ng itself: syslog-ng resolves on
// the thread that reads the log socket, so a name server that does not answer would hold every
// program that logs, and the start. Its view of /etc/hosts is a file the helper keeps (the
// addresses found), and its name service reads only that file.
#ifndef VORN_LIBEXEC_NAME_LOOKUP_H
#define VORN_LIBEXEC_NAME_LOOKUP_H

#include <memory>
#include <string>
#include <vector>

namespace vorn::helper {

// The addresses NAME has now (numeric, IPv4 and IPv6), within TIMEOUT_MS; empty when it does not
// resolve (yet) or the name server does not answer in time. The last answer is kept for the
// process, so the settings check and the start look a name up once.
std::vector<std::string> LookUpName(const std::string &name, int timeout_ms);

// The hosts file's text for NAMES and the addresses found for each ("ADDRESS NAME" lines).
std::string HostsText(const std::vector<std::string> &names,
                      const std::vector<std::vector<std::string>> &addresses);

// Replaces the text of the file at PATH in place (a bind mount keeps the file, not the name).
bool RewriteInPlace(const std::string &path, const std::string &text);

// The server names among a run file's destinations (addresses need no look-up).
std::vector<std::string> NamesToLookUp(const std::string &run_file);

// The file beside HOSTS_FILE that makes syslog-ng's name service read only its hosts file.
std::string NameServiceFileOf(const std::string &hosts_file);

// Writes HOSTS_FILE with the addresses each name of the RUN_FILES has now (looked up within
// TIMEOUT_MS), and the name service file beside it; removes both when there is no name.
bool WriteNameFiles(const std::string &hosts_file, const std::vector<std::string> &run_files,
                    int timeout_ms);

// Looks the names up again, without ever waiting: Poll from the holder's loop. The names are
// those the run file names at each look-up, so a reload to another server is followed.
class NameRefresher {
  public:
    NameRefresher(std::string hosts_file, std::string run_file);
    ~NameRefresher();
    NameRefresher(const NameRefresher &) = delete;
    NameRefresher &operator=(const NameRefresher &) = delete;
    // Starts a look-up when one is due, collects one that has ended, and rewrites the hosts file
    // when the addresses changed.
    void Poll();

  private:
    void Collect();
    void Cancel();

    std::string hosts_file_;
    std::string run_file_;
    std::vector<std::string> names_;
    std::string last_text_;
    double next_ = 0;
    double started_ = 0;
    bool running_ = false;
    struct Requests;
    std::unique_ptr<Requests> requests_;
};

}  // namespace vorn::helper

#endif
