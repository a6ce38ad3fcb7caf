/*
 * Moves the calling process into its own mount namespace and rebuilds the fixed system paths
 * there. SandboxEnter first gains the right to mount, through a user namespace when not root, then
 * puts tmpfs over the temporary and run directories and an overlay over /usr. Helpers report a
 * failed step by filling a reason and answering false, which stops the steps after it. The outcome
 * is kept in process-wide state that the two query functions read.
 */
#include "support/sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vorn::test {
namespace {

// Shared by the whole process. The initial reason is what a test reports if SandboxEnter was not
// called at all.
bool g_active = false;
std::string g_reason = "the sandbox was not entered";

// The false result lets callers write "call succeeded || Fail(...)". It reads errno, so it has to
// follow the failing call directly.
bool Fail(std::string *why, const std::string &step) {
    *why = step + ": " + std::strerror(errno);
    return false;
}

bool WriteFile(const char *path, const std::string &text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // The id maps accept a single write, so a short one counts as failure and is not continued.
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Without root a user namespace maps the caller to root, which mounting needs.
bool EnterNamespaces(std::string *why) {
    if (geteuid() == 0) {
        return unshare(CLONE_NEWNS) == 0 || Fail(why, "unshare(CLONE_NEWNS)");
    }
    // Read before unshare, because inside the new namespace the ids are unmapped and would come
    // back as the overflow id.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return Fail(why, "unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    }
    // The order matters: without privilege the kernel refuses gid_map until setgroups is denied.
    // For uid 1000 the map line is "0 1000 1", which makes id 0 inside stand for 1000 outside, for
    // a range of one id.
    if (!WriteFile("/proc/self/setgroups", "deny") ||
        !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return Fail(why, "writing the user namespace's id maps");
    }
    return true;
}

bool MakeDirs(const std::string &path) {
    // Searching from index 1 skips the root slash. "/a/b" makes "/a", then "/a/b" once no slash is
    // left, and directories already there are accepted.
    for (std::string::size_type slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
    }
}

bool BindBack(const std::string &path, int fd, std::string *why) {
    if (fd < 0) {
        return Fail(why, "opening " + path);
    }
    if (!MakeDirs(path)) {
        return Fail(why, "mkdir " + path);
    }
    // The path now leads into the new tmpfs, but the descriptor opened earlier still refers to the
    // hidden directory, and /proc/self/fd gives mount a name for it.
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    if (mount(source.c_str(), path.c_str(), "none", MS_BIND | MS_REC, nullptr) != 0) {
        return Fail(why, "binding " + path + " back");
    }
    return true;
}

bool IsUnder(const std::string &path, const std::string &dir) {
    // Comparing with the slash added keeps "/tmpfiles" from counting as under "/tmp".
    return path.compare(0, dir.size() + 1, dir + "/") == 0;
}

// The source and build trees may themselves lie under /tmp (a CI checkout, say); a fresh tmpfs
// there would hide the very binaries and scripts under test, so they are bound back in.
const char *const kKeepVisible[] = {VORN_SANDBOX_SOURCE_DIR, VORN_SANDBOX_BUILD_DIR};

bool FreshTmpfs(const std::string &target, const char *mode, std::string *why) {
    std::vector<std::pair<std::string, int>> kept;
    for (const char *keep : kKeepVisible) {
        // A build tree inside an already kept source tree comes back with it and needs no bind of
        // its own.
        const bool covered = std::any_of(kept.begin(), kept.end(),
                                         [&](const auto &k) { return IsUnder(keep, k.first); });
        if (!covered && IsUnder(keep, target)) {
            // Must be opened before the tmpfs is mounted, after which the path no longer leads
            // there. A failed open is kept as -1, which BindBack refuses.
            kept.emplace_back(keep, open(keep, O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
    }
    bool ok =
        mount("tmpfs", target.c_str(), "tmpfs", 0, mode) == 0 || Fail(why, "tmpfs on " + target);
    for (const auto &[path, fd] : kept) {
        // After a failure the remaining binds are skipped, yet the loop goes on to close the
        // descriptors.
        ok = ok && BindBack(path, fd, why);
        if (fd >= 0) {
            close(fd);
        }
    }
    return ok;
}

bool MountAll(std::string *why) {
    // Comes first so that the mounts below do not propagate back to the host.
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
        return Fail(why, "making / private");
    }
    if (!FreshTmpfs("/tmp", "mode=1777", why) || !FreshTmpfs("/run", "mode=755", why)) {
        return false;
    }
    struct stat var_run {};
    // Where /var/run is a symbolic link it needs no mount of its own; only a real directory gets
    // one.
    if (lstat("/var/run", &var_run) == 0 && !S_ISLNK(var_run.st_mode) &&
        !FreshTmpfs("/var/run", "mode=755", why)) {
        return false;
    }
    // The overlay needs its upper and work directories on one filesystem, so both are made in the
    // new /tmp, which must be mounted by now.
    if (mkdir("/tmp/.sandbox-usr", 0700) != 0 || mkdir("/tmp/.sandbox-usr/upper", 0755) != 0 ||
        mkdir("/tmp/.sandbox-usr/work", 0700) != 0) {
        return Fail(why, "making the overlay's directories");
    }
    if (mount("overlay", "/usr", "overlay", 0,
              "lowerdir=/usr,upperdir=/tmp/.sandbox-usr/upper,workdir=/tmp/.sandbox-usr/work") !=
        0) {
        return Fail(why, "overlay on /usr");
    }
    // Parents come before children, and what is created lands in the overlay's upper layer, not in
    // the host's /usr.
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
    // A repeated call after success returns at once, since entering again would stack new mounts
    // over files already in use.
    if (g_active) {
        return true;
    }
    std::string reason;
    g_active = EnterNamespaces(&reason) && MountAll(&reason);
    // The caller's TMPDIR may name a directory of the host's /tmp, which is gone in here.
    if (g_active) {
        setenv("TMPDIR", "/tmp", 1);
    }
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
