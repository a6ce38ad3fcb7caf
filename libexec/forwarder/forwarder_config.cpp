#include "forwarder_config.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "name_lookup.h"
#include "reason_log.h"
#include "rules/extension_keys.h"
#include "rules/port_text.h"
#include "rules/same_server.h"
#include "rules/settings_record.h"
#include "rules/value_rules.h"
#include "vorn_facts.h"

namespace vorn::helper {
namespace {

// The start waits this long at most for a name server; a name found later is the holder's.
constexpr int kResolveTimeoutMs = 2000;
constexpr unsigned long long kMostMemoryBuffer = 16777216;
constexpr int kLongestMessage = 262144;

std::string Joined(const std::vector<std::string> &names) {
    std::string text;
    for (const std::string &name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

bool CheckFilter(const char *key, FilterKind kind, const std::string &text,
                 std::vector<std::string> *names, std::vector<Reason> *reasons) {
    std::string unknown;
    if (FilterNamesOf(kind, text, names, &unknown)) {
        return true;
    }
    reasons->push_back({key, text.size() > VORN_LONGEST_VALUE
                                 ? "longer than " + std::to_string(VORN_LONGEST_VALUE) + " bytes"
                                 : "unknown name \"" + Shown(unknown) + "\""});
    return false;
}

bool IsBootId(const std::string &id) {
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The journal as syslog-ng reads it, with the attribution the journal itself keeps: facility
// from SYSLOG_FACILITY (none: user; the kernel's: kern), severity from PRIORITY, the program
// from SYSLOG_IDENTIFIER (else the command's name), the pid from _PID. Each wake-up takes up to
// 1,000 entries.
std::string JournalSource(const std::string &only_boot) {
    std::string text =
        "source s_vorn_local { systemd-journal(prefix(\".journald.\") default-facility(user) "
        "default-level(notice) max-field-size(65536) log-fetch-limit(1000) log-iw-size(" +
        std::to_string(kJournalWindow) + ")); };\n";
    text +=
        "rewrite r_vorn_journal { "
        "set-facility(\"kern\" condition(\"${.journald._TRANSPORT}\" eq \"kernel\" and "
        "\"${.journald.SYSLOG_FACILITY}\" eq \"\")); "
        "set(\"${.journald._COMM}\" value(\"PROGRAM\") "
        "condition(\"${.journald.SYSLOG_IDENTIFIER}\" "
        "eq \"\")); "
        "set(\"${.journald._PID}\" value(\"PID\")); };\n";
    if (!only_boot.empty()) {
        // No cursor yet: what earlier boots left in the journal was never this forwarder's.
        text += "filter f_vorn_boot { \"${.journald._BOOT_ID}\" eq \"" + only_boot + "\"; };\n";
    }
    return text;
}

}  // namespace

bool LoadForwarderSettings(const std::string &file, ForwarderSettings *settings,
                           std::vector<Reason> *reasons) {
    struct stat info {};
    if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        access(file.c_str(), R_OK) != 0) {
        reasons->push_back({"", "settings file " + file + " is missing or not readable"});
        return false;
    }
    // One read: every key comes from one version of the file.
    SettingsRecord record;
    if (ReadSettings(file, &record) <= 0 || !record.Loads()) {
        reasons->push_back(
            {"", "settings file " + file + " does not load: a setting is missing or unreadable"});
        return false;
    }
    const auto value = [&record](const char *key) { return *record.Find(key); };
    ForwarderSettings read;
    read.enabled = value(VORN_KEY_ENABLE) == "yes";
    if (!read.enabled) {
        *settings = read;
        return true;
    }
    const std::size_t before = reasons->size();
    Destination &destination = read.destination;
    destination.server = value(VORN_KEY_ADDR);
    destination.port = PortFromText(value(VORN_KEY_PORT).c_str());
    destination.udp = value(VORN_KEY_TRANS) == "udp";
    destination.tls = value(VORN_KEY_SSL) == "1";
    const ServerKind kind = ServerKindOf(destination.server);
    // The rules judge the values as read here, where a transport other than udp is tcp and a TLS
    // flag other than 1 is off: the forwarder refuses no file for what it reads leniently.
    DestinationValues first;
    first.addr = destination.server;
    first.port = std::to_string(destination.port);
    first.trans = destination.udp ? "udp" : "tcp";
    first.ssl = destination.tls ? "1" : "0";
    first.ca_path = value(VORN_KEY_CA_PATH);
    const auto tell = [reasons](const std::vector<KeyReason> &found) {
        for (const KeyReason &reason : found) {
            reasons->push_back({reason.key, reason.text});
        }
    };
    std::vector<KeyReason> server_reasons;
    CheckServerValues(1, first, &server_reasons);
    if (destination.tls) {
        destination.ca_path = first.ca_path;
        const bool ca_refused =
            std::any_of(server_reasons.begin(), server_reasons.end(),
                        [](const KeyReason &reason) { return reason.key == VORN_KEY_CA_PATH; });
        if (!ca_refused) {
            CheckCaFile(1, destination.ca_path, &server_reasons);
        }
    }
    tell(server_reasons);
    const KeyReader reader = [&record](const std::string &key, std::string *found) {
        const std::string *held = record.Find(key);
        if (held != nullptr) {
            *found = *held;
        }
        return held != nullptr;
    };
    std::vector<KeyReason> key_reasons;
    ReadExtensionKeys(1, reader, &first);
    Destination extension;
    if (CheckDestinationValues(1, first, &extension, &key_reasons)) {
        destination.rfc5424 = extension.rfc5424;
        destination.cert_path = extension.cert_path;
        destination.key_path = extension.key_path;
        CheckClientPair(1, first.cert_path, first.key_path, &key_reasons);
    }
    DestinationValues second;
    ReadExtensionKeys(2, reader, &second);
    if (CheckDestinationValues(2, second, &read.second, &key_reasons) && second.enabled) {
        read.second_enabled = true;
        if (read.second.tls) {
            std::vector<KeyReason> ca_reasons;
            CheckCaFile(2, read.second.ca_path, &ca_reasons);
            tell(ca_reasons);
        }
        CheckClientPair(2, second.cert_path, second.key_path, &key_reasons);
        if (IsSameServer(destination.server, destination.port, destination.udp, read.second.server,
                         read.second.port, read.second.udp)) {
            key_reasons.push_back({KeyOf(2, VORN_KEY_ADDR), kSameServerTwice});
        }
    }
    tell(key_reasons);
    CheckFilter(VORN_KEY_FACFILTER, FilterKind::kFacility, value(VORN_KEY_FACFILTER),
                &read.facilities, reasons);
    CheckFilter(VORN_KEY_SEVFILTER, FilterKind::kSeverity, value(VORN_KEY_SEVFILTER),
                &read.severities, reasons);
    if (reasons->size() != before) {
        return false;
    }
    destination.ip_family = kind == ServerKind::kIpv6   ? 6
                            : kind == ServerKind::kName ? FamilyOfName(destination.server)
                                                        : 4;
    if (read.second_enabled && ServerKindOf(read.second.server) == ServerKind::kName) {
        read.second.ip_family = FamilyOfName(read.second.server);
    }
    *settings = read;
    return true;
}

int FamilyOfName(const std::string &name) {
    bool v4 = false;
    bool v6 = false;
    for (const std::string &address : LookUpName(name, kResolveTimeoutMs)) {
        const bool six = address.find(':') != std::string::npos;
        v4 = v4 || !six;
        v6 = v6 || six;
    }
    return v6 && !v4 ? 6 : 4;
}

std::optional<std::string> ConfigText(const ForwarderSettings &settings, const ConfigPlace &place) {
    const Destination &destination = settings.destination;
    std::string queue;
    // Over TCP and TLS nothing the socket took is lost while the server is away, across restarts
    // and settings changes: the queue is on disk, under one name whatever the server. A reload
    // would otherwise keep the connection to the old server under that name. Messages already on
    // disk are also kept in memory, up to 16 MiB, for sending: a third faster intake.
    const auto queue_of = [&place](const Destination &to, const char *name) {
        if (to.udp) {
            return std::string();
        }
        const unsigned long long memory =
            place.disk_buffer_size < kMostMemoryBuffer ? place.disk_buffer_size : kMostMemoryBuffer;
        return " keep-alive(no) persist-name(\"" + std::string(name) +
               "\") disk-buffer(reliable(yes) "
               "disk-buf-size(" +
               std::to_string(place.disk_buffer_size) + ") mem-buf-size(" + std::to_string(memory) +
               ") dir(\"" + place.queue_dir + "\"))";
    };
    queue = queue_of(destination, "d_vorn_forward");
    const std::optional<std::string> network = NetworkDriver(destination, queue);
    // Its own queue under its own name: a destination that is down fills only its own.
    std::optional<std::string> second;
    if (settings.second_enabled) {
        second = NetworkDriver(settings.second, queue_of(settings.second, "d_vorn_forward2"));
    }
    if (!network || (settings.second_enabled && !second) ||
        (!place.journal && !IsSafePath(place.log_socket)) ||
        (!place.only_boot.empty() && !IsBootId(place.only_boot)) || !IsSafePath(place.queue_dir) ||
        !IsSafePath(place.settings_file) || !IsSafePath(place.helper) ||
        (!place.relay.empty() && !IsSafePath(place.host_log))) {
        return std::nullopt;
    }
    std::string filter;
    if (!settings.facilities.empty()) {
        filter = "facility(" + Joined(settings.facilities) + ")";
    }
    if (!settings.severities.empty()) {
        filter += (filter.empty() ? "" : " and ") + std::string("level(") +
                  Joined(settings.severities) + ")";
    }
    std::string text = "@version: 3.38\n";
    text += "# Made by the forwarding service from " + place.settings_file +
            "; rewritten on every start.\n";
    text +=
        "# Log socket: " + (place.journal ? std::string(kJournalSource) : place.log_socket) + "\n";
    text += "# Destination: server=" + destination.server +
            " port=" + std::to_string(destination.port) +
            " transport=" + (destination.udp ? "udp" : "tcp") +
            " tls=" + (destination.tls ? "1" : "0") + "\n";
    if (settings.second_enabled) {
        text += "# Destination 2: server=" + settings.second.server +
                " port=" + std::to_string(settings.second.port) +
                " transport=" + (settings.second.udp ? "udp" : "tcp") +
                " tls=" + (settings.second.tls ? "1" : "0") + "\n";
    }
    text += "# Queue: " + place.queue_dir + "\n";
    // One thread: the reliable queue takes a lock and wakes the sender for every message, and
    // with the reader and the sender on two threads that hand-off costs more than the work.
    text +=
        "options { keep-hostname(no); chain-hostnames(no); use-dns(no); "
        "pass-unix-credentials(no); time-reopen(2); threaded(no); };\n";
    if (place.journal) {
        text += JournalSource(place.only_boot);
    } else {
        // The holder binds the socket and hands it over as a service manager does, so the
        // socket outlives every syslog-ng that reads it. A sender blocks while the socket's
        // short queue is full, so the reader's pace is that of every program that logs. Asking
        // the kernel who sent each message makes syslog-ng read four files under /proc per
        // message (six times slower); each wake-up takes up to 1,000 messages.
        text +=
            "source s_vorn_local { systemd-syslog(log-fetch-limit(1000) log-iw-size(10000)); };\n";
    }
    std::string log_filter;
    if (!filter.empty()) {
        text += "filter f_vorn_forward { " + filter + "; };\n";
        log_filter = " filter(f_vorn_forward);";
    }
    // A long message goes whole over TCP and TLS: up to 256 KiB, more than a program can write
    // to the log socket with the kernel's default send buffer (syslog-ng's default cut it at 64
    // KiB, unseen). UDP carries at most 65,507 bytes; syslog-ng cuts there and counts it.
    text += "options { log-msg-size(" + std::to_string(kLongestMessage) + "); };\n";
    // One message, one record. The BSD format over TCP ends a record at a line break, so there
    // each CR and LF of the text is written as the receivers' own escape, #015 and #012; RFC 5424
    // counts octets and UDP sends a datagram a message, which keep the text as it is. A plain
    // string search, not a regular expression: it runs for every message.
    const auto one_line = [](const Destination &to) { return !to.udp && !to.rfc5424; };
    if (one_line(destination) || (settings.second_enabled && one_line(settings.second))) {
        text +=
            "rewrite r_vorn_one_line { subst(\"\\r\", \"#015\", value(\"MESSAGE\") "
            "type(\"string\") flags(substring, global)); subst(\"\\n\", \"#012\", "
            "value(\"MESSAGE\") "
            "type(\"string\") flags(substring, global)); };\n";
    }
    text += "destination d_vorn_forward { " + *network + "; };\n";
    // From the journal, the cursor passes an entry once the destination has it (its disk buffer
    // over TCP and TLS): a kill then resends at most what was in flight, and loses nothing.
    std::string source = "source(s_vorn_local);";
    if (place.journal) {
        source += place.only_boot.empty() ? "" : " filter(f_vorn_boot);";
        source += " rewrite(r_vorn_journal);";
    }
    const std::string flags = place.journal ? " flags(flow-control);" : "";
    const auto log_to = [&](const Destination &to, const char *name) {
        return "log { " + source + log_filter + (one_line(to) ? " rewrite(r_vorn_one_line);" : "") +
               " destination(" + name + ");" + flags + " };\n";
    };
    text += log_to(destination, "d_vorn_forward");
    if (second) {
        text += "destination d_vorn_forward2 { " + *second + "; };\n";
        text += log_to(settings.second, "d_vorn_forward2");
    }
    // syslog-ng's own word on trouble (connection lost or refused, TLS, a full disk buffer):
    // noted in the status file and told to the old logger, at most a few a second.
    text += "source s_vorn_internal { internal(); };\n";
    text +=
        "filter f_vorn_trouble { level(warning..emerg) or (level(notice..emerg) and "
        "message(\"connection|tls|ssl|certificate|disk-buffer|queue\" flags(ignore-case)) and "
        "not message(\"established|accepted|reload\" flags(ignore-case))); };\n";
    text += "destination d_vorn_note { program(\"" + place.helper +
            " note-errors\" template(\"${MSG}\\n\") throttle(5) log-fifo-size(100)); };\n";
    text += "log { source(s_vorn_internal); filter(f_vorn_trouble); destination(d_vorn_note); };\n";
    // TLS shakes hands at the first write: syslog-ng's own line of each start and reload goes to
    // a TLS server, so that a server the CA does not trust is told at once, not at the first
    // message the host logs.
    std::string started;
    if (destination.tls) {
        started += " destination(d_vorn_forward);";
    }
    if (second && settings.second.tls) {
        started += " destination(d_vorn_forward2);";
    }
    if (!started.empty()) {
        text +=
            "filter f_vorn_started { message(\"^syslog-ng starting up;|^Configuration reload "
            "finished;\"); };\n";
        text += "log { source(s_vorn_internal); filter(f_vorn_started);" + started + " };\n";
    }
    if (!place.journal && (place.relay == "dgram" || place.relay == "stream")) {
        // The old logger gets every message as a local sender would have written it, without a
        // host name (a local logger would take it for the program). No flow control: a logger
        // that is slow or gone loses what its queue cannot hold (syslog-ng counts it as
        // dropped), and never holds the senders or the forwarding.
        // Its send buffer holds the longest message: one it cannot send would stop the relay.
        const std::string driver = "unix-" + place.relay + "(\"" + place.host_log +
                                   "\" so-sndbuf(" + std::to_string(kLongestMessage) + ")";
        text += "destination d_vorn_host { " + driver +
                " template(\"<${PRI}>${S_DATE} ${MSGHDR}${MSG}\") log-fifo-size(10000)); };\n";
        text += "log { source(s_vorn_local); destination(d_vorn_host); };\n";
        text += "destination d_vorn_host_trouble { " + driver +
                " persist-name(\"d_vorn_host_trouble\") template(\"<${PRI}>${S_DATE} "
                "vorn-syslogclient: ${MSG}\") throttle(5) "
                "log-fifo-size(100)); };\n";
        text +=
            "log { source(s_vorn_internal); filter(f_vorn_trouble); "
            "destination(d_vorn_host_trouble); };\n";
    }
    return text;
}

}  // namespace vorn::helper
