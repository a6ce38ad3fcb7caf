// The one engine behind the scripts: it decides what they used to decide in shell.
//
//   vornsyslogclient-helper forward start|stop|restart|status
//                                            the run script's verbs, with its exit statuses
//   vornsyslogclient-helper test start|stop ...
//                                            the test script's (connection_test/test_engine.h)
//   vornsyslogclient-helper check KIND VALUE exit 0 when VALUE passes the rule of KIND (server,
//                                            port, transport, ca_path, facilities, severities),
//                                            1 when not; for a server prints ipv4, ipv6 or name
// and, run only by the helper itself:
//   hold --pidfile=FILE --config=CONF --host-log=SOCKET -- PROGRAM ARG...
//   exec-listening HOLDER_PID [--hosts=FILE] -- PROGRAM ARG...
//   with-hosts --hosts=FILE -- PROGRAM ARG...   (syslog-ng's check, with the forwarder's names)
//   note-errors                  (syslog-ng's own trouble on stdin, into the status file)
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connection_test/test_engine.h"
#include "forwarder/forwarder_service.h"
#include "forwarder/forwarder_status.h"
#include "forwarder/log_socket.h"
#include "rules/value_rules.h"
#include "unique_fd.h"
#include "vorn_facts.h"
#include "vornsyslogclient.h"

namespace {

// Whatever the caller left: a closed 0, 1 or 2 opened on /dev/null (else the first socket made
// would become the stdin of every child), descriptors from KEEP up closed, default signal
// dispositions and an empty mask.
void StartClean(int keep) {
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            vorn::UniqueFd null(open("/dev/null", O_RDWR));
            if (null.get() == fd) {
                // The open took the free number itself: it stays.
                null.release();
            } else if (null) {
                dup2(null.get(), fd);
            }
        }
    }
    if (syscall(SYS_close_range, keep, ~0U, 0) != 0) {
        for (int fd = keep; fd < 65536; ++fd) {
            close(fd);
        }
    }
    struct sigaction initial {};
    initial.sa_handler = SIG_DFL;
    sigemptyset(&initial.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) {
            sigaction(signal, &initial, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The scripts' side of the shared table of values: the same rules as everywhere else.
int Check(const std::string &kind, const std::string &value) {
    if (kind == "server") {
        const char *names[] = {nullptr, "ipv4", "ipv6", "name"};
        const char *name = names[static_cast<int>(vorn::ServerKindOf(value))];
        if (name == nullptr) {
            return 1;
        }
        std::printf("%s\n", name);
        return 0;
    }
    bool passes = false;
    if (kind == "port") {
        passes = vorn::IsPort(value);
    } else if (kind == "transport") {
        passes = vorn::IsTransport(value);
    } else if (kind == "ca_path") {
        passes = vorn::IsSafePath(value);
    } else if (kind == "facilities") {
        passes = vorn::IsFilterList(vorn::FilterKind::kFacility, value);
    } else if (kind == "severities") {
        passes = vorn::IsFilterList(vorn::FilterKind::kSeverity, value);
    } else {
        std::fprintf(stderr, "unknown kind \"%s\"\n", kind.c_str());
        return 2;
    }
    return passes ? 0 : 1;
}

bool StartsWith(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && std::strcmp(argv[1], "test") == 0) {
        return vorn::connection_test::TestMain(argc - 2, argv + 2);
    }
    const std::string command = argc >= 2 ? argv[1] : "";
    if (argc == 3 && command == "forward") {
        StartClean(3);
        return vorn::helper::ForwardVerb(argv[2]);
    }
    if (argc == 2 && command == "note-errors") {
        return vorn::helper::NoteErrors();
    }
    if (argc == 4 && command == "check") {
        return Check(argv[2], argv[3]);
    }
    // The holder and its child take the log socket as descriptor 3.
    if (argc >= 7 && command == "hold" && StartsWith(argv[2], "--pidfile=") &&
        StartsWith(argv[3], "--config=") && StartsWith(argv[4], "--host-log=") &&
        std::strcmp(argv[5], "--") == 0) {
        StartClean(4);
        return vorn::helper::Hold(argv[2] + std::strlen("--pidfile="),
                                  argv[3] + std::strlen("--config="),
                                  argv[4] + std::strlen("--host-log="), argv + 6);
    }
    if (argc >= 5 && command == "exec-listening" && std::strcmp(argv[3], "--") == 0) {
        StartClean(4);
        return vorn::helper::ExecListening(static_cast<pid_t>(std::atol(argv[2])), "", argv + 4);
    }
    if (argc >= 5 && command == "with-hosts" && StartsWith(argv[2], "--hosts=") &&
        std::strcmp(argv[3], "--") == 0) {
        StartClean(3);
        return vorn::helper::ExecWithHosts(argv[2] + std::strlen("--hosts="), argv + 4);
    }
    if (argc >= 6 && command == "exec-listening" && StartsWith(argv[3], "--hosts=") &&
        std::strcmp(argv[4], "--") == 0) {
        StartClean(4);
        return vorn::helper::ExecListening(static_cast<pid_t>(std::atol(argv[2])),
                                           argv[3] + std::strlen("--hosts="), argv + 5);
    }
    std::fprintf(stderr,
                 "usage: %s forward start|stop|restart|status | test start|stop | "
                 "check KIND VALUE\n",
                 argv[0]);
    return 2;
}
