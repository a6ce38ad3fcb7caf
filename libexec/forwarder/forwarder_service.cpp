#include "forwarder_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "atomic_write.h"
#include "daemon_identity.h"
#include "forwarder_config.h"
#include "forwarder_run_file.h"
#include "forwarder_status.h"
#include "log_socket.h"
#include "name_lookup.h"
#include "process/child_process.h"
#include "reason_log.h"
#include "resent_count.h"
#include "rules/defaults_file.h"
#include "rules/forwarder_state.h"
#include "unique_fd.h"
#include "vorn_facts.h"

namespace vorn::helper {
namespace {

constexpr const char kTag[] = "vorn-syslogclient";
constexpr int kLockWaitMs = 30000;
constexpr int kSyntaxCheckMs = 10000;
constexpr int kLaunchMs = 10000;
constexpr int kReloadMs = 10000;
// The start looks a name up no longer than this (the settings check did so already).
constexpr int kNameLookupMs = 2000;
// How long a launched forwarder may take to show up.
constexpr int kComeUpMs = 2000;
// The forwarder flushes its queue after SIGTERM before it goes.
constexpr int kEndSeconds = 5;
// The holder passes SIGTERM on and ends after syslog-ng.
constexpr int kEndHolderSeconds = 6;

// Loads the settings; refused ones are told to the log and the status file, where the caller
// and the admin read them.
bool LoadTellingWhy(const ForwarderDefaults &defaults, ForwarderSettings *settings) {
    std::vector<Reason> reasons;
    if (LoadForwarderSettings(defaults.settings_file, settings, &reasons)) {
        return true;
    }
    std::string last;
    for (const Reason &reason : reasons) {
        LogReason(kTag, reason.key, reason.text);
        last = reason.key.empty() ? reason.text : reason.key + ": " + reason.text;
    }
    NoteError(last);
    return false;
}

struct Paths {
    std::string run_dir = VORN_FORWARD_STATE_DIR;
    std::string config = run_dir + "/forward.conf";
    std::string new_config = run_dir + "/forward.conf.new";
    std::string old_config = run_dir + "/forward.conf.old";
    // What each configuration runs, beside it.
    std::string run = RunFileOf(config);
    std::string new_run = RunFileOf(new_config);
    std::string old_run = RunFileOf(old_config);
    std::string pid = run_dir + "/forward.pid";
    std::string holder_pid = run_dir + "/holder.pid";
    // The holder's pid alone, for the service manager.
    std::string service_pid = run_dir + "/service.pid";
    std::string control = run_dir + "/forward.ctl";
    std::string queue_dir_file = run_dir + "/forward.queue";
    std::string lock = run_dir + "/" + kLockFileName;
    std::string taken = run_dir + "/" + kTakenFileName;
    std::string host_log = run_dir + "/host-log";
    std::string hosts = run_dir + "/" + kHostsFileName;
};

bool Fail(const std::string &text) {
    LogReason(kTag, "", text);
    return false;
}

constexpr const char kUnit[] = "vorn-syslogclient.service";
// Set by the unit for the run script it runs itself.
constexpr const char kUnitVariable[] = "VORN_SYSLOGCLIENT_UNIT";
constexpr int kServiceManagerMs = 120000;
constexpr const char kQueuePersist[] = "forward.persist";
constexpr const char kJournalSocket[] = "/run/systemd/journal/socket";
constexpr int kJournalctlMs = 10000;
// Beside the persist file, once a forwarder read the journal there: from then on its cursor, not
// the boot, says where reading starts.
constexpr const char kJournalRead[] = "journal.read";

bool IsDirectory(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Where a service manager runs, it runs the forwarder: a verb from anyone else goes through it, so
// that the unit's state and the forwarder agree.
bool ThroughServiceManager() {
    const char *unit = std::getenv(kUnitVariable);
    return IsDirectory("/run/systemd/system") && (unit == nullptr || std::strcmp(unit, "1") != 0);
}

// Where systemd and its journal run, the forwarder reads the journal and leaves the log socket
// to journald.
bool JournalRuns() {
    struct stat info {};
    return IsDirectory("/run/systemd/system") && stat(kJournalSocket, &info) == 0 &&
           S_ISSOCK(info.st_mode);
}

// The current boot's id as the journal keeps it (32 hex digits), or empty: that of its newest
// entry, since journald notes its own start. Under a container's service sandbox
// /proc/sys/kernel/random/boot_id can be the host kernel's, not the one journald writes.
std::string BootId() {
    ChildSpec spec;
    spec.argv = {"journalctl", "--quiet", "--lines=1", "--output=export",
                 "--output-fields=_BOOT_ID"};
    std::string output;
    const ChildResult result = RunChildCapture(spec, kJournalctlMs, 4096, &output);
    const std::string field = "\n_BOOT_ID=";
    const std::size_t at = output.find(field);
    if (result.kind != ChildResult::kExited || result.status != 0 || at == std::string::npos) {
        return std::string();
    }
    const std::string id = output.substr(at + field.size(), 32);
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos
               ? id
               : std::string();
}

class Service {
  public:
    explicit Service(const ForwarderDefaults &defaults)
        : defaults_(defaults),
          syslog_ng_(ResolvedProgramPath("syslog-ng")),
          own_(OwnPath()),
          journal_(JournalRuns()) {}

    bool Lock();
    bool Start(bool restart);
    bool Stop();

  private:
    bool Running();
    bool Up();
    void AwaitHolder();
    bool EndForwarder();
    bool StopForwarder();
    bool BuildConfig(const ForwarderSettings &settings, const std::string &relay,
                     const std::string &digest);
    bool Promote(const std::string &config, const std::string &run, const std::string &to_config,
                 const std::string &to_run);
    bool Launch();
    bool Reload();
    bool Replace(const ForwarderSettings &settings, const std::string &digest);
    bool WriteRunning(const DaemonIdentity &daemon);
    bool MoveQueue(const std::string &from);

    ForwarderDefaults defaults_;
    Paths paths_;
    std::string syslog_ng_;
    std::string own_;
    bool journal_;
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

// Running, and set up: syslog-ng writes its pid file once it has.
bool Service::Up() {
    StatusRecord record;
    return Running() && ReadStatusFile(&record) == StatusRead::kRead &&
           ReadPidFile(paths_.pid) == record.daemon.pid;
}

// A holder runs a syslog-ng that died again at once: a start meanwhile waits for it rather than
// replacing the holder, whose socket holds what senders wrote in between.
void Service::AwaitHolder() {
    DaemonIdentity holder;
    if (!ReadIdentityFile(paths_.holder_pid, &holder)) {
        return;
    }
    for (int waited = 0; waited <= kComeUpMs && IsOurDaemon(holder, own_) && !Up(); waited += 20) {
        usleep(20 * 1000);
    }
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
    unlink(paths_.service_pid.c_str());
    StatusRecord record;
    bool ended_by_stop = false;
    if (ReadStatusFile(&record) == StatusRead::kRead && record.running &&
        !EndDaemon(record.daemon, syslog_ng_, kEndSeconds, SIGTERM, &ended_by_stop)) {
        return Fail("the forwarder (pid " + std::to_string(record.daemon.pid) + ") does not end");
    }
    // A syslog-ng whose holder was gone, ended here as a stop ends it. One found gone already
    // may have been killed: its running mark stays, for the next start to count.
    if (ended_by_stop && !record.queue_dir.empty()) {
        RemoveRunningMark(record.queue_dir);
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

// The service's own files, root's alone; its lock orders their writers. errno tells a failure.
bool WriteFile(const std::string &path, const std::string &text, int mode = 0600) {
    vornhost::ReplaceOptions options;
    options.own_mode = mode;
    options.lock = false;
    const int result = vornhost::WriteFileText(path.c_str(), text, options);
    if (result != 0) {
        errno = -result;
    }
    return result == 0;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

StatusDestination RunDestination(const Destination &destination) {
    return {destination.server, destination.port, destination.udp ? "udp" : "tcp",
            destination.tls ? 1 : 0};
}

// A configuration and its run file move together, so the one that runs always tells its own
// destination; a missing run file moves nothing.
bool Service::Promote(const std::string &config, const std::string &run,
                      const std::string &to_config, const std::string &to_run) {
    struct stat info {};
    if (stat(config.c_str(), &info) != 0) {
        return false;
    }
    return rename(run.c_str(), to_run.c_str()) == 0 &&
           rename(config.c_str(), to_config.c_str()) == 0;
}

// new_config for the checked settings, checked by syslog-ng itself, and its run file.
bool Service::BuildConfig(const ForwarderSettings &settings, const std::string &relay,
                          const std::string &digest) {
    ConfigPlace place;
    place.settings_file = defaults_.settings_file;
    place.log_socket = defaults_.log_socket;
    place.queue_dir = defaults_.queue_dir;
    place.disk_buffer_size = defaults_.disk_buffer_size;
    place.relay = relay;
    place.host_log = paths_.host_log;
    place.helper = own_;
    place.journal = journal_;
    struct stat read {};
    if (journal_ && lstat((defaults_.queue_dir + "/" + kJournalRead).c_str(), &read) != 0) {
        place.only_boot = BootId();
    }
    const std::optional<std::string> text = ConfigText(settings, place);
    if (!text) {
        return Fail("forwarding not started: no configuration can be made from " +
                    defaults_.settings_file);
    }
    RunFile run;
    run.log_socket = journal_ ? std::string(kJournalSource) : defaults_.log_socket;
    run.queue_dir = defaults_.queue_dir;
    run.first = RunDestination(settings.destination);
    if (settings.second_enabled) {
        run.second = RunDestination(settings.second);
    }
    run.settings_digest = digest;
    if (!WriteFile(paths_.new_config, *text)) {
        return Fail("cannot write " + paths_.new_config + ": " + std::strerror(errno));
    }
    if (!WriteRunFile(paths_.new_run, run)) {
        return Fail("cannot write " + paths_.new_run + ": " + std::strerror(errno));
    }
    // The running forwarder's names and the new ones: the check and a reload find them at once.
    WriteNameFiles(paths_.hosts, {paths_.run, paths_.new_run}, kNameLookupMs);
    ChildSpec check;
    check.argv = {"syslog-ng", "--syntax-only", "-f", paths_.new_config};
    struct stat hosts {};
    if (stat(paths_.hosts.c_str(), &hosts) == 0) {
        check.argv.insert(check.argv.begin(),
                          {own_, "with-hosts", "--hosts=" + paths_.hosts, "--"});
    }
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
    RunFile run;
    if (!ReadRunFile(paths_.run, &run)) {
        return false;
    }
    if (!WriteStatusFile(RunningRecord(daemon, run))) {
        return false;
    }
    // Only a hint for a reader: its loss does not undo a start.
    WriteFile(paths_.queue_dir_file, run.queue_dir + "\n", 0644);
    return true;
}

// Launches a forwarder with the current configuration; true once it runs.
bool Service::Launch() {
    RunFile header;
    if (!ReadRunFile(paths_.run, &header) || syslog_ng_.empty()) {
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
    // What the server's name is now, for syslog-ng's own view; the holder looks it up again.
    WriteNameFiles(paths_.hosts, {paths_.run}, kNameLookupMs);
    // The holder binds the socket of this configuration (an older one brought back names its
    // own) and runs syslog-ng on it, again at once whenever it dies: the socket takes what
    // senders write meanwhile.
    // Reading the journal, nothing is handed over.
    const bool journal = header.log_socket == kJournalSource;
    UniqueFd fd(journal ? -1 : BindLogSocket(header.log_socket));
    if (!journal && !fd) {
        return false;
    }
    // What this syslog-ng may send again, from how the last one on this queue ended; from now on
    // one runs there until a stop ends it.
    const LastEnd last = LastEndOf(header.queue_dir);
    CountResent(header, last != LastEnd::kStopped, last != LastEnd::kEarlierBoot);
    PutRunningMark(header.queue_dir);
    ChildSpec spec;
    spec.argv = {own_,
                 "hold",
                 "--pidfile=" + paths_.holder_pid,
                 "--config=" + paths_.config,
                 "--host-log=" + paths_.host_log,
                 "--"};
    spec.argv.insert(spec.argv.end(), run.begin(), run.end());
    spec.argv.push_back("-F");
    if (fd) {
        spec.keep = {fd.get()};
    }
    // It makes a session of its own, which a group leader cannot.
    spec.own_group = false;
    const pid_t pid = SpawnChild(spec);
    fd.reset();
    DaemonIdentity holder;
    if (pid < 0 || !IdentityOf(pid, &holder) || !WriteIdentityFile(paths_.holder_pid, holder) ||
        !WriteFile(paths_.service_pid, std::to_string(pid) + "\n")) {
        return false;
    }
    for (int waited = 0; waited <= kComeUpMs; waited += 20) {
        if (Up()) {
            if (journal) {
                WriteFile(header.queue_dir + "/" + kJournalRead, "");
            }
            return true;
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
        !Promote(paths_.config, paths_.run, paths_.old_config, paths_.old_run)) {
        return false;
    }
    Promote(paths_.new_config, paths_.new_run, paths_.config, paths_.run);
    ChildSpec spec;
    spec.argv = {"syslog-ng-ctl", "reload", "--control=" + paths_.control};
    const ChildResult result = RunChild(spec, kReloadMs);
    if (result.kind == ChildResult::kExited && result.status == 0 && Running() &&
        WriteRunning(record.daemon)) {
        return true;
    }
    Promote(paths_.old_config, paths_.old_run, paths_.config, paths_.run);
    return false;
}

// Runs a forwarder with the checked settings in place of one that may run (whose log socket is
// given back first, so that its old logger has the path in between); if the new one does not
// come up, the old configuration runs again.
bool Service::Replace(const ForwarderSettings &settings, const std::string &digest) {
    const bool had_old = Running();
    if (!StopForwarder()) {
        return false;
    }
    std::string why;
    std::string relay;
    if (!journal_ &&
        !TakeLogSocket(defaults_.log_socket, paths_.taken, paths_.host_log, &relay, &why)) {
        return Fail(why);
    }
    if (!BuildConfig(settings, relay, digest)) {
        GiveBackLogSocket(paths_.taken, paths_.host_log, &why);
        return false;
    }
    Promote(paths_.config, paths_.run, paths_.old_config, paths_.old_run);
    Promote(paths_.new_config, paths_.new_run, paths_.config, paths_.run);
    if (Launch()) {
        return true;
    }
    EndForwarder();
    GiveBackLogSocket(paths_.taken, paths_.host_log, &why);
    if (had_old) {
        Promote(paths_.old_config, paths_.old_run, paths_.config, paths_.run);
        RunFile header;
        if (ReadRunFile(paths_.run, &header) &&
            (header.log_socket == kJournalSource ||
             TakeLogSocket(header.log_socket, paths_.taken, paths_.host_log, &relay, &why)) &&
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

// A copy in pieces, not one text: the queue's record may be larger than a text held in memory.
bool CopyFile(const std::string &from, const std::string &to) {
    const vorn::UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    vorn::UniqueFd out(
        !in ? -1 : open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    bool done = in && out;
    char buffer[65536];
    for (ssize_t size = 0; done && (size = read(in.get(), buffer, sizeof buffer)) != 0;) {
        done = size > 0 && write(out.get(), buffer, static_cast<std::size_t>(size)) == size;
    }
    done = done && fsync(out.get()) == 0;
    return out.close() && done;
}

// What the forwarder queued in FROM goes to the queue directory now named, with the record of it
// (syslog-ng's own tool renames the queue files in it), so that nothing waits where no forwarder
// looks. While it cannot move, the directory does not change.
bool Service::MoveQueue(const std::string &from) {
    const std::string &to = defaults_.queue_dir;
    const std::string persist = from + "/" + kQueuePersist;
    struct stat info {};
    if (lstat(persist.c_str(), &info) != 0) {
        return true;
    }
    const bool was_running = Running();
    if (!EndForwarder()) {
        return false;
    }
    const std::string moved = to + "/" + kQueuePersist;
    ChildSpec relocate;
    relocate.argv = {"dqtool", "relocate", "--all", "--new_path=" + to, "--persist=" + persist};
    const ChildResult result = RunChild(relocate, kLaunchMs);
    const bool relocated = result.kind == ChildResult::kExited && result.status == 0;
    const auto move = [](const std::string &from_file, const std::string &to_file) {
        return rename(from_file.c_str(), to_file.c_str()) == 0 ||
               (errno == EXDEV && CopyFile(from_file, to_file) && unlink(from_file.c_str()) == 0);
    };
    if (relocated && move(persist, moved)) {
        // The count of what may have been sent again, and a running mark that a kill left, go
        // with the queue they count.
        for (const char *name : {kResentFileName, kRunningMarkName}) {
            const std::string file = from + "/" + name;
            if (lstat(file.c_str(), &info) == 0 && !move(file, to + "/" + name)) {
                LogReason(kTag, "", "cannot move " + file + " to " + to);
            }
        }
        return true;
    }
    if (was_running) {
        Launch();
    }
    return Fail("the queue directory stays " + from + ": what waits there cannot move to " + to);
}

bool Service::Start(bool restart) {
    // Before the load: settings saved meanwhile make the status tell of a change, never hide one.
    const std::string digest = SavedSettingsDigest();
    ForwarderSettings settings;
    if (!LoadTellingWhy(defaults_, &settings)) {
        return false;
    }
    if (!settings.enabled) {
        return StopForwarder();
    }
    AwaitHolder();
    RunFile current;
    if (ReadRunFile(paths_.run, &current) && current.queue_dir != defaults_.queue_dir &&
        !MoveQueue(current.queue_dir)) {
        return false;
    }
    TakenRecord taken;
    const bool has_taken = ReadTaken(paths_.taken, &taken);
    // Reading the journal, a running forwarder that reads it too takes the new settings in place.
    const bool same_source = journal_ ? current.log_socket == kJournalSource
                                      : has_taken && taken.path == defaults_.log_socket;
    if (Running() && same_source) {
        if (!BuildConfig(settings, taken.relay, digest)) {
            unlink(paths_.new_config.c_str());
            unlink(paths_.new_run.c_str());
            return false;
        }
        // The same configuration already running needs nothing; "restart" always renews it.
        // Settings that make no difference to it are the running ones from now on.
        StatusRecord record;
        if (!restart && ReadFile(paths_.new_config) == ReadFile(paths_.config) &&
            ReadStatusFile(&record) == StatusRead::kRead &&
            rename(paths_.new_run.c_str(), paths_.run.c_str()) == 0) {
            unlink(paths_.new_config.c_str());
            // A refusal before is no longer the last word.
            record.last_error.clear();
            record.settings_digest = digest;
            WriteStatusFile(record);
            return true;
        }
        // Reading the journal, a reload would read again from the saved cursor while entries
        // past it wait in the queue, uncounted; a stop and a start end first, so that the count
        // before the start sees what waits.
        if (!journal_ && Reload()) {
            return true;
        }
    }
    const bool done = Replace(settings, digest);
    unlink(paths_.new_config.c_str());
    unlink(paths_.new_run.c_str());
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

// The queue is root's alone: the directory and every one above it (as named and as the links
// come to) root's and writable by no one else, or a local user could swap what syslog-ng writes
// for a link to any file. A missing queue directory is made.
// A refused queue is the status file's last error too.
bool Refuse(const std::string &text) {
    NoteError(text);
    return Fail(text);
}

bool CheckChain(const std::string &path) {
    std::string prefix;
    std::size_t at = 0;
    while (at != std::string::npos) {
        const std::size_t next = path.find('/', at + 1);
        prefix = path.substr(0, next);
        if (prefix.empty()) {
            prefix = "/";
        }
        struct stat info {};
        if (stat(prefix.c_str(), &info) != 0) {
            return prefix == path || Refuse("cannot use " + prefix + ": " + std::strerror(errno));
        }
        if (!S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & 022) != 0) {
            return Refuse("forwarding not started: " + prefix + " (above or at the queue " + path +
                          ") must be a directory of root's that no group or other user may write");
        }
        at = next;
    }
    return true;
}

bool SafeQueueDir(const std::string &dir) {
    if (!CheckChain(dir)) {
        return false;
    }
    struct stat info {};
    if (lstat(dir.c_str(), &info) != 0) {
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            return Refuse("cannot make " + dir + ": " + std::strerror(errno));
        }
        if (lstat(dir.c_str(), &info) != 0) {
            return Refuse("cannot make " + dir);
        }
    }
    if (!S_ISDIR(info.st_mode)) {
        return Refuse("forwarding not started: the queue " + dir + " is not a directory");
    }
    char resolved[PATH_MAX];
    if (realpath(dir.c_str(), resolved) == nullptr || !CheckChain(resolved)) {
        return false;
    }
    DIR *entries = opendir(dir.c_str());
    if (entries == nullptr) {
        return Refuse("cannot read " + dir + ": " + std::strerror(errno));
    }
    std::string bad;
    for (const dirent *entry = readdir(entries); entry != nullptr && bad.empty();
         entry = readdir(entries)) {
        const std::string name = entry->d_name;
        struct stat file {};
        if (name == "." || name == ".." ||
            fstatat(dirfd(entries), name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        // A second name of a file elsewhere is a link too.
        if (!S_ISREG(file.st_mode) || file.st_nlink != 1 || file.st_uid != 0) {
            bad = dir + "/" + Shown(name);
        }
    }
    closedir(entries);
    if (!bad.empty()) {
        return Refuse("forwarding not started: " + bad +
                      " in the queue is not a plain file of root's; nothing there is followed "
                      "through a link");
    }
    return true;
}

// The verb as the unit's: start and restart apply the settings, a running unit by its reload,
// which keeps the forwarder running where the settings are refused (a restart of the unit would
// end it first); a start with forwarding off stops it.
int ThroughUnit(const std::string &verb, const ForwarderDefaults &defaults) {
    std::string action = verb == "stop" ? verb : "reload-or-restart";
    // Refused settings are told here, where the caller reads them, and leave the unit alone.
    if (verb != "stop") {
        ForwarderSettings settings;
        if (!LoadTellingWhy(defaults, &settings)) {
            return 1;
        }
        if (!settings.enabled) {
            action = "stop";
        }
    }
    const auto run = [](const std::vector<std::string> &argv) {
        ChildSpec spec;
        spec.argv = argv;
        const ChildResult result = RunChild(spec, kServiceManagerMs);
        return result.kind == ChildResult::kExited && result.status == 0;
    };
    if (run({"systemctl", action, kUnit})) {
        return 0;
    }
    // An admin's start after the unit hit its start limit (a crash loop, or starts in a row)
    // is what "systemctl reset-failed" is for: done here, and the start tried once more.
    bool limit_hit = false;
    if (action != "stop") {
        ChildSpec show;
        show.argv = {"systemctl", "show", "--property=Result", "--value", kUnit};
        std::string result;
        RunChildCapture(show, kServiceManagerMs, 256, &result);
        limit_hit = result.rfind("start-limit-hit", 0) == 0;
        if (limit_hit && run({"systemctl", "reset-failed", kUnit}) &&
            run({"systemctl", action, kUnit})) {
            return 0;
        }
    }
    StatusRecord record;
    const std::string why = ReadStatusFile(&record) == StatusRead::kRead ? record.last_error : "";
    LogReason(kTag, "",
              "systemctl " + action + " " + kUnit + " failed" + (why.empty() ? "" : ": " + why) +
                  (limit_hit ? "; the unit hit its start limit again: see \"journalctl -u " +
                                   std::string(kUnit) + "\", then run \"systemctl reset-failed " +
                                   kUnit + "\""
                             : "; see \"systemctl status " + std::string(kUnit) + "\""));
    return 1;
}

// The unit's condition: 0 where forwarding is on with settings that pass, else 1, which the
// service manager takes as "nothing to run" (inactive, never failed, no boot degraded). Refused
// settings are told to the log and the status file, as a start would.
int ForwardingWanted() {
    ForwarderDefaults defaults = BuiltInDefaults();
    std::string why;
    if (!ReadDefaultsFile(DefaultsFilePath(), &defaults, &why)) {
        LogReason(kTag, "", why);
        NoteError(why);
        return 1;
    }
    struct stat info {};
    if (stat(defaults.settings_file.c_str(), &info) != 0 && errno == ENOENT) {
        return 1;
    }
    ForwarderSettings settings;
    if (!LoadTellingWhy(defaults, &settings)) {
        return 1;
    }
    return settings.enabled ? 0 : 1;
}

}  // namespace

int ForwardVerb(const std::string &verb) {
    if (verb == "status") {
        const Paths paths;
        return ShowStatus();
    }
    if (verb == "condition") {
        return ForwardingWanted();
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
    if (ThroughServiceManager()) {
        return ThroughUnit(verb, defaults);
    }
    const Paths paths;
    // A stop reads no defaults file, so it knows only the built-in queue directory: it must not
    // make that one where the admin moved the queue elsewhere.
    if (!MakeDir(paths.run_dir) || (verb != "stop" && !SafeQueueDir(defaults.queue_dir))) {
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
