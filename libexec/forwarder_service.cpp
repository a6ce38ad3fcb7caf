#include "forwarder_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "daemon_identity.h"
#include "forwarder_config.h"
#include "forwarder_status.h"
#include "log_socket.h"
#include "process/child_process.h"
#include "reason_log.h"
#include "rules/defaults_file.h"
#include "vorn_facts.h"

namespace vorn::helper {
namespace {

constexpr const char kTag[] = "vorn-syslogclient";
constexpr int kLockWaitMs = 30000;
constexpr int kSyntaxCheckMs = 10000;
constexpr int kLaunchMs = 10000;
constexpr int kReloadMs = 10000;
// How long a launched forwarder may take to show up.
constexpr int kComeUpMs = 2000;
// The forwarder flushes its queue after SIGTERM before it goes.
constexpr int kEndSeconds = 5;
// The holder passes SIGTERM on and ends after syslog-ng.
constexpr int kEndHolderSeconds = 6;

struct Paths {
    std::string run_dir = VORN_FORWARD_STATE_DIR;
    std::string config = run_dir + "/forward.conf";
    std::string new_config = run_dir + "/forward.conf.new";
    std::string old_config = run_dir + "/forward.conf.old";
    std::string pid = run_dir + "/forward.pid";
    std::string holder_pid = run_dir + "/holder.pid";
    std::string control = run_dir + "/forward.ctl";
    std::string queue_dir_file = run_dir + "/forward.queue";
    std::string lock = run_dir + "/lock";
    std::string taken = run_dir + "/log-socket.taken";
    std::string host_log = run_dir + "/host-log";
};

bool Fail(const std::string &text) {
    LogReason(kTag, "", text);
    return false;
}

// Where syslog-ng can take a socket handed over as a service manager does, the helper holds the
// log socket and runs syslog-ng on it: what senders got accepted survives a crash of syslog-ng,
// which the holder runs again at once.
bool Holding() {
    struct stat info {};
    return stat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

class Service {
  public:
    explicit Service(const ForwarderDefaults &defaults)
        : defaults_(defaults), syslog_ng_(ProgramPath("syslog-ng")), own_(OwnPath()) {}

    bool Lock();
    bool Start(bool restart);
    bool Stop();

  private:
    bool Running();
    bool EndForwarder();
    bool StopForwarder();
    bool BuildConfig(const ForwarderSettings &settings, const std::string &relay);
    bool Launch();
    bool Reload();
    bool Replace(const ForwarderSettings &settings);
    bool WriteRunning(const DaemonIdentity &daemon);

    ForwarderDefaults defaults_;
    Paths paths_;
    std::string syslog_ng_;
    std::string own_;
    int lock_fd_ = -1;
};

bool Service::Lock() {
    lock_fd_ = open(paths_.lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) {
        return Fail("cannot open " + paths_.lock + ": " + std::strerror(errno));
    }
    for (int waited = 0; waited <= kLockWaitMs; waited += 20) {
        if (flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            break;
        }
        usleep(20 * 1000);
    }
    return Fail("another run of the forwarding service holds " + paths_.lock);
}

// In held mode syslog-ng is the holder's; a forwarder whose holder is gone is on its way out.
bool Service::Running() {
    StatusRecord record;
    if (ReadStatusFile(&record) != StatusRead::kRead || !record.running ||
        !IsOurDaemon(record.daemon, syslog_ng_)) {
        return false;
    }
    DaemonIdentity holder;
    if (!ReadIdentityFile(paths_.holder_pid, &holder)) {
        return true;
    }
    pid_t parent = 0;
    unsigned long long start = 0;
    return IsOurDaemon(holder, own_) &&
           ProcessState(record.daemon.pid, &start, &parent) == Liveness::kAlive &&
           parent == holder.pid;
}

bool Service::EndForwarder() {
    DaemonIdentity holder;
    if (ReadIdentityFile(paths_.holder_pid, &holder)) {
        if (!EndDaemon(holder, own_, kEndHolderSeconds, SIGTERM)) {
            return Fail("the forwarder's holder (pid " + std::to_string(holder.pid) +
                        ") does not end");
        }
        unlink(paths_.holder_pid.c_str());
    }
    StatusRecord record;
    if (ReadStatusFile(&record) == StatusRead::kRead && record.running &&
        !EndDaemon(record.daemon, syslog_ng_, kEndSeconds, SIGTERM)) {
        return Fail("the forwarder (pid " + std::to_string(record.daemon.pid) + ") does not end");
    }
    unlink(paths_.pid.c_str());
    unlink(paths_.control.c_str());
    return true;
}

bool Service::StopForwarder() {
    if (!EndForwarder()) {
        return false;
    }
    MarkStopped("");
    std::string why;
    if (!GiveBackLogSocket(paths_.taken, paths_.host_log, &why)) {
        return Fail(why);
    }
    unlink(paths_.queue_dir_file.c_str());
    return true;
}

bool WriteFile(const std::string &path, const std::string &text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && written;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// new_config for the checked settings, checked by syslog-ng itself.
bool Service::BuildConfig(const ForwarderSettings &settings, const std::string &relay) {
    ConfigPlace place;
    place.settings_file = defaults_.settings_file;
    place.log_socket = defaults_.log_socket;
    place.queue_dir = defaults_.queue_dir;
    place.disk_buffer_size = defaults_.disk_buffer_size;
    place.relay = relay;
    place.host_log = paths_.host_log;
    place.held = Holding();
    const std::optional<std::string> text = ConfigText(settings, place);
    if (!text) {
        return Fail("forwarding not started: no configuration can be made from " +
                    defaults_.settings_file);
    }
    if (!WriteFile(paths_.new_config, *text)) {
        return Fail("cannot write " + paths_.new_config + ": " + std::strerror(errno));
    }
    ChildSpec check;
    check.argv = {"syslog-ng", "--syntax-only", "-f", paths_.new_config};
    const ChildResult result = RunChild(check, kSyntaxCheckMs);
    switch (result.kind) {
        case ChildResult::kExited:
            if (result.status == 0) {
                return true;
            }
            return Fail("forwarding not started: syslog-ng refuses the configuration made from " +
                        defaults_.settings_file);
        case ChildResult::kSpawnFailed:
            return Fail("forwarding not started: syslog-ng cannot be run: " +
                        std::string(std::strerror(result.errno_value)));
        case ChildResult::kTimedOut:
            return Fail(
                "forwarding not started: syslog-ng's check of the configuration did not "
                "end within " +
                std::to_string(kSyntaxCheckMs / 1000) + " s");
        case ChildResult::kLost:
            break;
    }
    return Fail("forwarding not started: syslog-ng's check of the configuration was lost");
}

// The status file for the forwarder that runs the current configuration.
bool Service::WriteRunning(const DaemonIdentity &daemon) {
    ConfigHeader header;
    if (!ReadConfigHeader(paths_.config, &header)) {
        return false;
    }
    StatusRecord record;
    record.running = true;
    record.daemon = daemon;
    record.server = header.server;
    record.port = header.port;
    record.transport = header.transport;
    record.tls = header.tls;
    record.server2 = header.server2;
    record.port2 = header.port2;
    record.transport2 = header.transport2;
    record.tls2 = header.tls2;
    if (!WriteStatusFile(record)) {
        return false;
    }
    std::ofstream(paths_.queue_dir_file, std::ios::trunc) << header.queue_dir << "\n";
    return true;
}

// Launches a forwarder with the current configuration; true once it runs.
bool Service::Launch() {
    ConfigHeader header;
    if (!ReadConfigHeader(paths_.config, &header) || syslog_ng_.empty()) {
        return false;
    }
    const std::vector<std::string> run = {
        syslog_ng_,
        "-f",
        paths_.config,
        "--control=" + paths_.control,
        "--pidfile=" + paths_.pid,
        "--persist-file=" + header.queue_dir + "/forward.persist"};
    unlink(paths_.pid.c_str());
    DaemonIdentity holder;
    if (Holding()) {
        // The socket of this configuration: an older one brought back names its own.
        const int fd = BindLogSocket(header.log_socket);
        if (fd < 0) {
            return false;
        }
        ChildSpec spec;
        spec.argv = {own_,
                     "hold",
                     "--pidfile=" + paths_.holder_pid,
                     "--config=" + paths_.config,
                     "--host-log=" + paths_.host_log,
                     "--"};
        spec.argv.insert(spec.argv.end(), run.begin(), run.end());
        spec.argv.push_back("-F");
        spec.keep = {fd};
        // It makes a session of its own, which a group leader cannot.
        spec.own_group = false;
        const pid_t pid = SpawnChild(spec);
        close(fd);
        if (pid < 0 || !IdentityOf(pid, &holder) || !WriteIdentityFile(paths_.holder_pid, holder)) {
            return false;
        }
    } else {
        ChildSpec spec;
        spec.argv = run;
        spec.argv.push_back("--process-mode=background");
        const ChildResult result = RunChild(spec, kLaunchMs);
        if (result.kind != ChildResult::kExited || result.status != 0) {
            return false;
        }
    }
    for (int waited = 0; waited <= kComeUpMs; waited += 20) {
        if (holder.pid != 0) {
            // The holder writes the status of every syslog-ng it runs; syslog-ng writes its pid
            // file once it has set up.
            StatusRecord record;
            if (Running() && ReadStatusFile(&record) == StatusRead::kRead &&
                ReadPidFile(paths_.pid) == record.daemon.pid) {
                return true;
            }
        } else {
            DaemonIdentity daemon;
            if (IdentityOf(ReadPidFile(paths_.pid), &daemon) && IsOurDaemon(daemon, syslog_ng_)) {
                return WriteRunning(daemon) && Running();
            }
        }
        usleep(20 * 1000);
    }
    return false;
}

// A running forwarder reads the new configuration and keeps its socket and queue; syslog-ng
// keeps the old configuration running when it cannot use the new one.
bool Service::Reload() {
    StatusRecord record;
    if (ReadStatusFile(&record) != StatusRead::kRead ||
        rename(paths_.config.c_str(), paths_.old_config.c_str()) != 0) {
        return false;
    }
    rename(paths_.new_config.c_str(), paths_.config.c_str());
    ChildSpec spec;
    spec.argv = {"syslog-ng-ctl", "reload", "--control=" + paths_.control};
    const ChildResult result = RunChild(spec, kReloadMs);
    if (result.kind == ChildResult::kExited && result.status == 0 && Running() &&
        WriteRunning(record.daemon)) {
        return true;
    }
    rename(paths_.old_config.c_str(), paths_.config.c_str());
    return false;
}

// Runs a forwarder with the checked settings in place of one that may run (whose log socket is
// given back first, so that its old logger has the path in between); if the new one does not
// come up, the old configuration runs again.
bool Service::Replace(const ForwarderSettings &settings) {
    const bool had_old = Running();
    if (!StopForwarder()) {
        return false;
    }
    std::string why;
    std::string relay;
    if (!TakeLogSocket(defaults_.log_socket, paths_.taken, paths_.host_log, &relay, &why)) {
        return Fail(why);
    }
    if (!BuildConfig(settings, relay)) {
        GiveBackLogSocket(paths_.taken, paths_.host_log, &why);
        return false;
    }
    struct stat info {};
    if (stat(paths_.config.c_str(), &info) == 0) {
        rename(paths_.config.c_str(), paths_.old_config.c_str());
    }
    rename(paths_.new_config.c_str(), paths_.config.c_str());
    if (Launch()) {
        return true;
    }
    EndForwarder();
    GiveBackLogSocket(paths_.taken, paths_.host_log, &why);
    if (had_old) {
        rename(paths_.old_config.c_str(), paths_.config.c_str());
        ConfigHeader header;
        if (ReadConfigHeader(paths_.config, &header) &&
            TakeLogSocket(header.log_socket, paths_.taken, paths_.host_log, &relay, &why) &&
            Launch()) {
            const std::string reason =
                "forwarding with the new settings failed to start; the previous forwarder runs "
                "again";
            NoteError(reason);
            return Fail(reason);
        }
        EndForwarder();
        GiveBackLogSocket(paths_.taken, paths_.host_log, &why);
        const std::string reason =
            "forwarding with the new settings failed to start, and the previous forwarder did "
            "not come back";
        MarkStopped(reason);
        return Fail(reason);
    }
    const std::string reason =
        "forwarding failed to start: syslog-ng did not come up with the configuration from " +
        defaults_.settings_file;
    MarkStopped(reason);
    return Fail(reason);
}

bool Service::Start(bool restart) {
    ForwarderSettings settings;
    std::vector<Reason> reasons;
    if (!LoadForwarderSettings(defaults_.settings_file, &settings, &reasons)) {
        std::string last;
        for (const Reason &reason : reasons) {
            LogReason(kTag, reason.key, reason.text);
            last = reason.key.empty() ? reason.text : reason.key + ": " + reason.text;
        }
        NoteError(last);
        return false;
    }
    if (!settings.enabled) {
        return StopForwarder();
    }
    TakenRecord taken;
    const bool has_taken = ReadTaken(paths_.taken, &taken);
    if (Running() && has_taken && taken.path == defaults_.log_socket) {
        if (!BuildConfig(settings, taken.relay)) {
            unlink(paths_.new_config.c_str());
            return false;
        }
        // The same configuration already running needs nothing; "restart" always renews it.
        if (!restart && ReadFile(paths_.new_config) == ReadFile(paths_.config)) {
            unlink(paths_.new_config.c_str());
            StatusRecord record;
            // A refusal before is no longer the last word.
            if (ReadStatusFile(&record) == StatusRead::kRead && !record.last_error.empty()) {
                NoteError("");
            }
            return true;
        }
        if (Reload()) {
            return true;
        }
    }
    const bool done = Replace(settings);
    unlink(paths_.new_config.c_str());
    return done;
}

bool Service::Stop() {
    return StopForwarder();
}

bool MakeDir(const std::string &path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        return Fail(path + " is not a directory");
    }
    // Before the lock: a second run may make it at the same moment, which is as good.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return Fail("cannot make " + path + ": " + std::strerror(errno));
    }
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        chmod(path.c_str(), 0700) != 0) {
        return Fail("cannot make " + path);
    }
    return true;
}

}  // namespace

int ForwardVerb(const std::string &verb) {
    if (verb == "status") {
        const Paths paths;
        return ShowStatus(paths.control, paths.queue_dir_file);
    }
    if (verb != "start" && verb != "stop" && verb != "restart") {
        LogReason(kTag, "",
                  "unknown command \"" + Shown(verb) + "\"; use start, stop, restart or status");
        return 2;
    }
    // Configs, sockets and state are root's alone, whatever the caller's umask.
    umask(077);
    ForwarderDefaults defaults = BuiltInDefaults();
    std::string why;
    // A broken defaults file must not keep a forwarder from being stopped.
    if (verb != "stop" && !ReadDefaultsFile(DefaultsFilePath(), &defaults, &why)) {
        LogReason(kTag, "", why);
        NoteError(why);
        return 1;
    }
    const Paths paths;
    // A stop reads no defaults file, so it knows only the built-in queue directory: it must not
    // make that one where the admin moved the queue elsewhere.
    if (!MakeDir(paths.run_dir) || (verb != "stop" && !MakeDir(defaults.queue_dir))) {
        return 1;
    }
    Service service(defaults);
    if (!service.Lock()) {
        return 1;
    }
    const bool done = verb == "stop" ? service.Stop() : service.Start(verb == "restart");
    return done ? 0 : 1;
}

}  // namespace vorn::helper
