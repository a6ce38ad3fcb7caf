// The log socket's path: taken from the logger that had it, and given back as it was. A logger
// that listened there stays reachable under a second name (or the link it was is followed) and
// gets every message relayed.
#ifndef VORN_LIBEXEC_LOG_SOCKET_H
#define VORN_LIBEXEC_LOG_SOCKET_H

#include <string>

namespace vorn::helper {

// "dgram" or "stream" when a socket at PATH (links followed) takes a connection, else empty. A
// connect() reaches the listener without sending anything, so the probe leaves no trace in that
// logger's log; a socket file whose process is gone refuses it.
std::string ListeningType(const std::string &path);

// What the taken file, which the service alone writes, says.
struct TakenRecord {
    std::string path;
    std::string kind;  // socket, link or none
    std::string relay;
    std::string aside;
    std::string target;
};
bool ReadTaken(const std::string &taken_file, TakenRecord *record);

// Makes PATH free for a forwarder and records how to give it back; *relay is the socket type to
// relay to through HOST_LOG, empty when no logger listened.
bool TakeLogSocket(const std::string &path, const std::string &taken_file,
                   const std::string &host_log, std::string *relay, std::string *why);

// Puts the path back as it was before it was taken; only while no forwarder runs.
bool GiveBackLogSocket(const std::string &taken_file, const std::string &host_log,
                       std::string *why);

// A datagram socket bound at PATH (mode 0666) in place of what is there, or -1.
int BindLogSocket(const std::string &path);

// Passes what senders wrote to the log socket FD and no reader took to the logger at HOST_LOG
// (datagram or stream), as it came, for at most WAIT_MS in all. FD takes no datagram after the
// call begins: a sender is refused (EPIPE) from then on.
// Answers how many it passed on; none without a logger.
int PassOnLeftovers(int fd, const std::string &host_log, int wait_ms);

}  // namespace vorn::helper

#endif
