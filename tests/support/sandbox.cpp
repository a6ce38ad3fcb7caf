#include "support/sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vorn::test {
namespace {

bool g_active = false;
std::string g_reason = "the sandbox was not entered";

bool Fail(std::string *why, const std::string &step) {
    *why = step + ": " + std::strerror(errno);
    return false;
}

bool WriteFile(const char *path, const std::string &text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Without root a user namespace maps the caller to root, which mounting needs.
bool EnterNamespaces(std::string *why) {
    if (geteuid() == 0) {
        return unshare(CLONE_NEWNS) == 0 || Fail(why, "unshare(CLONE_NEWNS)");
    }
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return Fail(why, "unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    }
    if (!WriteFile("/proc/self/setgroups", "deny") ||
        !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return Fail(why, "writing the user namespace's id maps");
    }
    return true;
}

bool MountAll(std::string *why) {
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
        return Fail(why, "making / private");
    }
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
        return Fail(why, "tmpfs on /tmp");
    }
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=755") != 0) {
        return Fail(why, "tmpfs on /run");
    }
    struct stat var_run {};
    if (lstat("/var/run", &var_run) == 0 && !S_ISLNK(var_run.st_mode) &&
        mount("tmpfs", "/var/run", "tmpfs", 0, "mode=755") != 0) {
        return Fail(why, "tmpfs on /var/run");
    }
    if (mkdir("/tmp/.sandbox-usr", 0700) != 0 || mkdir("/tmp/.sandbox-usr/upper", 0755) != 0 ||
        mkdir("/tmp/.sandbox-usr/work", 0700) != 0) {
        return Fail(why, "making the overlay's directories");
    }
    if (mount("overlay", "/usr", "overlay", 0,
              "lowerdir=/usr,upperdir=/tmp/.sandbox-usr/upper,workdir=/tmp/.sandbox-usr/work") !=
        0) {
        return Fail(why, "overlay on /usr");
    }
    for (const char *dir :
         {"/usr/vorn", "/usr/vorn/syslogclient", "/usr/vorn/syslogclient/scripts"}) {
        if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
            return Fail(why, std::string("mkdir ") + dir);
        }
    }
    return true;
}

}  // namespace

bool SandboxEnter(std::string *why) {
    if (g_active) {
        return true;
    }
    std::string reason;
    g_active = EnterNamespaces(&reason) && MountAll(&reason);
    g_reason = g_active ? "" : reason;
    if (why != nullptr) {
        *why = g_reason;
    }
    return g_active;
}

bool SandboxActive() {
    return g_active;
}
const std::string &SandboxUnavailableReason() {
    return g_reason;
}

}  // namespace vorn::test
