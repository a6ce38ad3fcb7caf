/*
 * Builds two network namespaces joined by two switches and a wire filter, then times TCP connects
 * across them to prove the delay is real. SetUp works in a fixed order: namespaces, the pipe that
 * keeps the helpers alive, switches, filter, addresses, and last the round-trip check for IPv4 and
 * then IPv6. Each step stores its descriptors, pids and names in the object, so the destructor can
 * undo a setup that stopped halfway. Namespace membership belongs to the thread, so a move into
 * one side has to be paired with Leave. The functions at the end use this to put a receiver and
 * its certificate on the far side.
 */
#include "kernel_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e_env.h"

namespace vorn::test {

// Near and far share one prefix (/24 for IPv4, /64 for IPv6), so each side reaches the other
// directly and no route is needed.
const char kNearIpv4[] = "198.51.100.1";
const char kFarIpv4[] = "198.51.100.2";
const char kNearIpv6[] = "2001:db8:5::1";
const char kFarIpv6[] = "2001:db8:5::2";

namespace {

namespace fs = std::filesystem;

// Locally administered addresses, fixed in advance so that each side's neighbour entry can name
// the other's before any frame has crossed.
const char kNearMac[] = "02:00:5e:00:00:01";
const char kFarMac[] = "02:00:5e:00:00:02";
const char kDevice[] = "eth0";
// Where the self-check listens on the far side.
const int kCheckPort = 7;
// Enough samples that one slow or retried connect does not decide the result, as only the shortest
// counts.
const int kCheckConnects = 5;

// Seconds on the steady clock, so a change of the system time cannot distort a measured connect.
// Only differences between two values mean anything.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The programs by fixed path, whatever the caller's PATH holds.
std::string FindProgram(const std::string &name) {
    // The first directory with an executable of that name wins; an empty string means there is
    // none, which callers must test before running it.
    for (const char *dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return "";
}

// Condenses the end of a log for an error message: at most the last 300 bytes, with newlines
// turned to spaces so that it stays on one line. A log that cannot be opened gives an empty
// string.
std::string Tail(const std::string &path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > 300) {
        text = text.substr(text.size() - 300);
    }
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// fork and exec argv with stdin from stdin_fd (or /dev/null), stdout and stderr appended to log,
// every other descriptor closed, in the network namespace netns_fd (or this thread's).
pid_t Spawn(const std::vector<std::string> &argv, int netns_fd, int stdin_fd,
            const std::string &log) {
    // Built before the fork, so the child need not allocate. The pointers refer to argv's own
    // strings, which must stay alive until execv.
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    // Done in the child, so the caller's thread never changes namespace. Setup failures end with
    // 126 and a failed execv with 127. It uses _exit because a plain exit would run the parent's
    // exit handlers and flush its copied stdio buffers.
    if (netns_fd >= 0 && setns(netns_fd, CLONE_NEWNET) != 0) {
        _exit(126);
    }
    const int in = stdin_fd >= 0 ? stdin_fd : open("/dev/null", O_RDONLY);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
        _exit(126);
    }
    // Runs after the dup2 calls, which put the needed descriptors at 0 to 2. It also drops the
    // child's copy of the hold pipe's write end; a helper keeping that would never see EOF on its
    // stdin.
    close_range(3, ~0U, 0);
    execv(args[0], args.data());
    _exit(127);
}

// Runs argv to its end; answers its exit status, or -1.
int Run(const std::vector<std::string> &argv, const std::string &log) {
    // The program runs in the calling thread's current namespace; the ip commands choose another
    // one themselves with -n.
    const pid_t pid = Spawn(argv, -1, -1, log);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    // A program ended by a signal has no exit status and counts as -1, so a comparison with 0
    // covers every failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Up to 200 times 10 ms.
template <typename Condition>
bool WaitFor(Condition condition) {
    // The first test comes without a sleep. The time the condition itself takes is added to the 2
    // s of sleeping, which matters when it starts a program.
    for (int i = 0; i < 200; ++i) {
        if (condition()) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

// The delay of one direction as the filter takes it: "LR12.5" is left (near) to right (far).
std::string Milliseconds(const char *direction, double ms) {
    char text[48];
    std::snprintf(text, sizeof text, "%s%g", direction, ms);
    return text;
}

// A descriptor that was never opened is still -1 and gives false, so these moves can be called on
// an object whose SetUp did not get far.
bool EnterNamespace(int fd) {
    return fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
}

// Fills a socket address for either family and sets *size to the matching length for bind and
// connect. The text must be a numeric address of that family; no name is looked up.
sockaddr_storage Address(bool ipv6, const char *text, int port, socklen_t *size) {
    sockaddr_storage storage{};
    if (ipv6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, text, &in6->sin6_addr);
        *size = sizeof(sockaddr_in6);
    } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, text, &in4->sin_addr);
        *size = sizeof(sockaddr_in);
    }
    return storage;
}

// One connect within limit seconds; answers its time, or -1 when it did not finish (a lost SYN
// is tried again by the caller on a new connection rather than waiting for the kernel's 1 s).
double TimedConnect(const sockaddr_storage &to, socklen_t size, double limit) {
    // Non-blocking, so that connect returns at once and poll can apply the limit.
    const int fd = socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const double began = Now();
    double took = -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to), size) == 0) {
        took = Now() - began;
    } else if (errno == EINPROGRESS) {
        pollfd wait{fd, POLLOUT, 0};
        if (poll(&wait, 1, static_cast<int>(limit * 1000)) == 1) {
            // POLLOUT also arrives for a refused connect; only SO_ERROR tells success from
            // failure.
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            took = error == 0 ? Now() - began : -1;
        }
    }
    close(fd);
    return took;
}

// Returns false so that callers can fail in one statement. It adds the text for errno when that is
// not 0, so errno must still hold the error of the call being reported.
bool Fail(std::string *why, const std::string &what) {
    *why = what + (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
    return false;
}

}  // namespace

// Success means only that the fork worked. A program that could not be run shows up later, when
// SetUp's waits or its connect check fail. The pid is recorded for the destructor to reap.
bool KernelLink::StartInNamespace(int netns_fd, const std::vector<std::string> &argv,
                                  const std::string &log, std::string *why) {
    const pid_t pid = Spawn(argv, netns_fd, hold_read_fd_, log);
    if (pid < 0) {
        return Fail(why, "fork");
    }
    children_.push_back(pid);
    return true;
}

LinkState KernelLink::SetUp(const std::string &tag, const std::string &dir, const LinkShape &shape,
                            std::string *why) {
    // Cleared so that Fail cannot append an error left over from before this call.
    errno = 0;
    // The tag becomes part of namespace names and file names, so separators such as a slash must
    // stay out, and its length is bounded.
    if (tag.empty() || tag.size() > 16 ||
        !std::all_of(tag.begin(), tag.end(), [](char c) { return std::isalnum(c) != 0; })) {
        *why = "the link's tag must be 1 to 16 letters or digits";
        return LinkState::kBroken;
    }
    const auto usable = [](double value, double most) {
        return std::isfinite(value) && value >= 0 && value <= most;
    };
    // Bad arguments answer kBroken rather than kUnavailable: the caller's mistake should fail a
    // test, not skip it. The finite test also keeps out infinity and NaN.
    if (!usable(shape.near_to_far_ms, 10000) || !usable(shape.far_to_near_ms, 10000) ||
        !usable(shape.loss_percent, 100)) {
        *why = "delays of 0 to 10000 ms and a loss of 0 to 100 %, please";
        return LinkState::kBroken;
    }
    tag_ = tag;
    dir_ = dir;
    shape_ = shape;
    const std::string ip = FindProgram("ip");
    const std::string switch_program = FindProgram("vde_switch");
    const std::string filter = FindProgram("wirefilter");
    if (ip.empty() || switch_program.empty() || filter.empty()) {
        *why = "needs ip (iproute2), vde_switch and wirefilter (Debian's vde2)";
        return LinkState::kUnavailable;
    }
    if (access("/dev/net/tun", R_OK | W_OK) != 0) {
        Fail(why, "no /dev/net/tun for the taps");
        return LinkState::kUnavailable;
    }
    // The path goes through thread-self because setns moves one thread, and another thread of the
    // process may be elsewhere. The open descriptor is the way back for Leave.
    origin_fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (origin_fd_ < 0) {
        Fail(why, "opening this thread's network namespace");
        return LinkState::kUnavailable;
    }

    // Names of this process only: parallel tests each make their own.
    const std::string prefix = "vorn-" + std::to_string(getpid()) + "-" + tag;
    const std::string log = dir_ + "/link-" + tag + ".log";
    // Near comes first, so namespaces_[0] is the near side and namespaces_[1] the far one; the
    // table of sides below relies on it.
    for (const char *side : {"near", "far"}) {
        const std::string name = prefix + "-" + side;
        if (Run({ip, "netns", "add", name}, log) != 0) {
            *why = "cannot make network namespace " + name + ": " + Tail(log);
            return LinkState::kUnavailable;
        }
        // Recorded before the open below, so the destructor removes the namespace even if that
        // open fails.
        namespaces_.push_back(name);
        const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            Fail(why, "opening /run/netns/" + name);
            return LinkState::kUnavailable;
        }
        (std::strcmp(side, "near") == 0 ? near_fd_ : far_fd_) = fd;
    }

    // Nothing is ever written here. The helpers read the pipe as stdin and meet EOF once the write
    // end closes. O_CLOEXEC keeps that end out of other programs this process executes, which
    // would otherwise hold off the EOF.
    int hold[2];
    if (pipe2(hold, O_CLOEXEC) != 0) {
        Fail(why, "pipe2");
        return LinkState::kUnavailable;
    }
    hold_read_fd_ = hold[0];
    hold_fd_ = hold[1];
    // Each switch opens its tap in the namespace it runs in.
    const std::string near_switch = dir_ + "/" + tag + "-near.sw";
    const std::string far_switch = dir_ + "/" + tag + "-far.sw";
    if (!StartInNamespace(near_fd_,
                          {switch_program, "-f", "/dev/null", "-s", near_switch, "-t", kDevice},
                          dir_ + "/" + tag + "-near-switch.log", why) ||
        !StartInNamespace(far_fd_,
                          {switch_program, "-f", "/dev/null", "-s", far_switch, "-t", kDevice},
                          dir_ + "/" + tag + "-far-switch.log", why)) {
        return LinkState::kUnavailable;
    }
    std::error_code error;
    // The ctl entry shows that a switch is ready for the filter to join. The error_code overload
    // turns a failed lookup into false instead of an exception.
    if (!WaitFor([&] {
            return fs::exists(near_switch + "/ctl", error) &&
                   fs::exists(far_switch + "/ctl", error);
        })) {
        *why = "the switches did not start: " + Tail(dir_ + "/" + tag + "-near-switch.log") +
               Tail(dir_ + "/" + tag + "-far-switch.log");
        return LinkState::kUnavailable;
    }
    // The first switch is the filter's left side and the second its right, so LR is near to far.
    // Swapping the two paths would swap the delays.
    std::vector<std::string> filter_argv = {filter,
                                            "-v",
                                            near_switch + ":" + far_switch,
                                            "-d",
                                            Milliseconds("LR", shape.near_to_far_ms),
                                            "-d",
                                            Milliseconds("RL", shape.far_to_near_ms)};
    // Given without a direction, the loss applies to both: 5 becomes "-l 5", and a SYN with its
    // answer then gets through about 0.95 * 0.95 = 90 % of the time.
    if (shape.loss_percent > 0) {
        char loss[32];
        std::snprintf(loss, sizeof loss, "%g", shape.loss_percent);
        filter_argv.insert(filter_argv.end(), {"-l", loss});
    }
    // The filter can stay in this thread's namespace, since it reaches the switches through
    // sockets in the file system.
    if (!StartInNamespace(-1, filter_argv, dir_ + "/" + tag + "-filter.log", why)) {
        return LinkState::kUnavailable;
    }
    // The children have their copies of the read end.
    close(hold_read_fd_);
    // Reset so that the destructor does not close the same number again, which may by then belong
    // to another file.
    hold_read_fd_ = -1;

    // Fixed neighbours: no ARP or neighbour discovery crosses the delay (or is lost) before the
    // first connection, as behind a router whose caches are warm.
    struct Side {
        const std::string &ns;
        const char *mac, *ipv4, *ipv6, *peer_mac, *peer_ipv4, *peer_ipv6;
    };
    const Side sides[] = {
        {namespaces_[0], kNearMac, kNearIpv4, kNearIpv6, kFarMac, kFarIpv4, kFarIpv6},
        {namespaces_[1], kFarMac, kFarIpv4, kFarIpv6, kNearMac, kNearIpv4, kNearIpv6},
    };
    for (const Side &side : sides) {
        // The tap appears once its switch has opened it.
        if (!WaitFor([&] {
                return Run({ip, "-n", side.ns, "link", "show", kDevice}, "/dev/null") == 0;
            })) {
            *why = "no tap " + std::string(kDevice) + " in " + side.ns + ": " +
                   Tail(dir_ + "/" + tag + "-near-switch.log") +
                   Tail(dir_ + "/" + tag + "-far-switch.log");
            return LinkState::kUnavailable;
        }
        // Each side's MAC must equal the one in the peer's permanent entry, because the kernel
        // will not ask for it again. With nodad the IPv6 address is usable at once instead of
        // waiting for duplicate address detection.
        const std::vector<std::vector<std::string>> steps = {
            {ip, "-n", side.ns, "link", "set", "lo", "up"},
            {ip, "-n", side.ns, "link", "set", kDevice, "address", side.mac},
            {ip, "-n", side.ns, "addr", "add", std::string(side.ipv4) + "/24", "dev", kDevice},
            {ip, "-n", side.ns, "-6", "addr", "add", std::string(side.ipv6) + "/64", "dev", kDevice,
             "nodad"},
            {ip, "-n", side.ns, "link", "set", kDevice, "up"},
            {ip, "-n", side.ns, "neigh", "replace", side.peer_ipv4, "lladdr", side.peer_mac, "dev",
             kDevice, "nud", "permanent"},
            {ip, "-n", side.ns, "-6", "neigh", "replace", side.peer_ipv6, "lladdr", side.peer_mac,
             "dev", kDevice, "nud", "permanent"},
        };
        for (const std::vector<std::string> &step : steps) {
            // Words 3 and 4 name the failed step, such as "link set"; for the IPv6 steps they are
            // "-6 addr" or "-6 neigh".
            if (Run(step, log) != 0) {
                *why =
                    "cannot set up " + side.ns + " (" + step[3] + " " + step[4] + "): " + Tail(log);
                return LinkState::kUnavailable;
            }
        }
    }
    const LinkState ipv4 = CheckRoundTrip(false, why);
    return ipv4 != LinkState::kReady ? ipv4 : CheckRoundTrip(true, why);
}

// A listener on the far side, connects from the near side: the shortest of a few connects must
// take one round trip. Shorter means a direction is not delayed; much longer, that something
// more than the handshake crosses the link first.
LinkState KernelLink::CheckRoundTrip(bool ipv6, std::string *why) {
    const char *family = ipv6 ? "IPv6" : "IPv4";
    socklen_t size = 0;
    const sockaddr_storage far = Address(ipv6, ipv6 ? kFarIpv6 : kFarIpv4, kCheckPort, &size);
    if (!EnterFar()) {
        Fail(why, "entering the far namespace");
        return LinkState::kBroken;
    }
    const int listener = socket(far.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Nobody calls accept: the kernel completes handshakes by itself, and the backlog of 64 holds
    // more than the 20 connects tried below.
    const bool listening = listener >= 0 &&
                           setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                           bind(listener, reinterpret_cast<const sockaddr *>(&far), size) == 0 &&
                           listen(listener, 64) == 0;
    // Leave makes a system call that may change errno, so the listener's error is kept for the
    // message.
    const int saved = errno;
    Leave();
    if (!listening) {
        errno = saved;
        Fail(why, std::string("listening on the far side over ") + family);
        if (listener >= 0) {
            close(listener);
        }
        return LinkState::kBroken;
    }
    // A socket stays in the namespace it was created in, so the listener remains on the far side
    // while this thread connects from the near one.
    EnterNear();
    const double rtt = shape_.RoundTripSeconds();
    // For a round trip of 100 ms this allows 0.5 s per attempt, well under the kernel's first SYN
    // retry at 1 s.
    const double limit = 2 * rtt + 0.3;
    std::vector<double> connects;
    // Stops at five successes or twenty attempts, so a lossy link gets spare tries and a dead one
    // still ends.
    for (int i = 0; i < 20 && static_cast<int>(connects.size()) < kCheckConnects; ++i) {
        const double took = TimedConnect(far, size, limit);
        if (took >= 0) {
            connects.push_back(took);
        }
    }
    Leave();
    close(listener);
    if (connects.empty()) {
        *why = std::string("no TCP connect crossed the link over ") + family + ": " +
               Tail(dir_ + "/" + tag_ + "-filter.log");
        return LinkState::kBroken;
    }
    // Load and scheduling only lengthen a connect, so the shortest is the closest to the link's
    // own delay.
    const double shortest = *std::min_element(connects.begin(), connects.end());
    if (!ipv6) {
        measured_connect_ = shortest;
    }
    // For 100 ms the accepted range is 94 to 200 ms; for 25 ms it is 22.75 to 87.5 ms. The fixed
    // parts leave room for timer error and for overhead when the round trip is near zero.
    if (shortest < 0.95 * rtt - 0.001 || shortest > 1.5 * rtt + 0.05) {
        std::ostringstream text;
        text << "a TCP connect over " << family << " took " << shortest * 1000
             << " ms at the shortest, for a round trip of " << rtt * 1000 << " ms";
        *why = text.str();
        return LinkState::kBroken;
    }
    return LinkState::kReady;
}

bool KernelLink::EnterNear() const {
    return EnterNamespace(near_fd_);
}

bool KernelLink::EnterFar() const {
    return EnterNamespace(far_fd_);
}

bool KernelLink::Leave() const {
    return EnterNamespace(origin_fd_);
}

KernelLink::~KernelLink() {
    // First, so that the thread is not left in a namespace about to be removed, and the ip
    // commands below run from the original one.
    Leave();
    // At EOF on their stdin the switches and the filter clean up and end.
    for (int fd : {hold_read_fd_, hold_fd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    for (pid_t pid : children_) {
        // Each helper gets about 2 s to end by itself and as long again after SIGTERM. SIGKILL
        // cannot be ignored, so the last wait may block. Reaping here leaves no zombies.
        bool ended = WaitFor([&] { return waitpid(pid, nullptr, WNOHANG) == pid; });
        if (!ended && kill(pid, SIGTERM) == 0) {
            ended = WaitFor([&] { return waitpid(pid, nullptr, WNOHANG) == pid; });
        }
        if (!ended && kill(pid, SIGKILL) == 0) {
            waitpid(pid, nullptr, 0);
        }
    }
    const std::string ip = FindProgram("ip");
    // Only after the helpers have ended, as they hold the taps. Deleting removes the name; the
    // namespace itself lasts until the descriptors closed below are gone too.
    for (const std::string &name : namespaces_) {
        Run({ip, "netns", "delete", name}, "/dev/null");
    }
    for (int fd : {origin_fd_, near_fd_, far_fd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Needs ca.pem and ca.key in the environment's directory, so the environment's certificates must
// be made first.
bool MakeLinkCertificate(const E2eEnv &env) {
    const std::string dir = env.Dir();
    const std::string openssl = FindProgram("openssl");
    const std::string log = dir + "/link-certificate.log";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it. Both far addresses are listed because clients connect by IP and check the
    // certificate against these entries.
    std::ofstream(dir + "/link-server.ext")
        << "subjectAltName=IP:" << kFarIpv4 << ",IP:" << kFarIpv6 << "\n";
    // The steps depend on each other: the first writes the key and the request, the second signs
    // that request. A failure stops the chain.
    return !openssl.empty() &&
           Run({openssl, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-subj", "/CN=vorn link server", "-keyout", dir + "/link-server.key",
                "-out", dir + "/link-server.csr"},
               log) == 0 &&
           Run({openssl, "x509", "-req", "-in", dir + "/link-server.csr", "-CA", dir + "/ca.pem",
                "-CAkey", dir + "/ca.key", "-CAcreateserial", "-days", "2", "-sha256", "-extfile",
                dir + "/link-server.ext", "-out", dir + "/link-server.pem"},
               log) == 0;
}

bool StartFarReceiver(E2eEnv &env, const KernelLink &link, const std::string &name,
                      const std::string &proto, bool ipv6, int port) {
    if (!link.EnterFar()) {
        return false;
    }
    // The receiver's process inherits the namespace this thread is in when it is started, which is
    // what places it on the far side.
    const bool started =
        env.StartReceiver(name, proto, ipv6 ? kFarIpv6 : kFarIpv4, port, "link-server");
    // Leave stands first in the condition so that it runs even when the receiver failed to start;
    // the other order would strand the thread on the far side.
    return link.Leave() && started;
}

}  // namespace vorn::test
