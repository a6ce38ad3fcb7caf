// The forwarder's settings, read through the library and checked by the shared value rules, and
// the syslog-ng configuration made of them. Nothing of the settings is pasted into the text but
// what the destination generator takes and the filter names of the fixed tables.
#ifndef VORN_LIBEXEC_FORWARDER_CONFIG_H
#define VORN_LIBEXEC_FORWARDER_CONFIG_H

#include <optional>
#include <string>
#include <vector>

#include "rules/destination_text.h"

namespace vorn::helper {

struct Reason {
    std::string key;  // the settings file's key at fault, or empty
    std::string text;
};

struct ForwarderSettings {
    bool enabled = false;
    Destination destination;
    // A second destination, with its own disk buffer; the filters apply to both.
    bool second_enabled = false;
    Destination second;
    std::vector<std::string> facilities;
    std::vector<std::string> severities;
};

// Loads FILE as the library does and checks every value; false with one reason per refused
// value (or why the file does not load). Off needs no other value to pass.
bool LoadForwarderSettings(const std::string &file, ForwarderSettings *settings,
                           std::vector<Reason> *reasons);

// 6 when NAME resolves to IPv6 addresses only, else 4; a name that does not resolve (yet) is
// left to syslog-ng, as IPv4. The look-up is bounded.
int FamilyOfName(const std::string &name);

// What the log socket line of a configuration says when it reads the journal.
constexpr const char kJournalSource[] = "journal";
// The journal source's window: at most this many entries are read and not yet acknowledged by
// every destination, which the saved cursor has therefore not passed.
constexpr long long kJournalWindow = 10000;

struct ConfigPlace {
    std::string settings_file;
    std::string log_socket;
    std::string queue_dir;
    unsigned long long disk_buffer_size = 0;
    // The socket type of a logger that had the log socket before (dgram or stream), or empty;
    // it is relayed to through host_log.
    std::string relay;
    std::string host_log;
    // The program that notes syslog-ng's own errors in the status file (its "note-errors").
    std::string helper;
    // Where systemd runs: the source is the local journal, read from the cursor that syslog-ng
    // keeps in its persist file, and no log socket is taken (log_socket and relay unused).
    bool journal = false;
    // With the journal, when no cursor was kept yet: only this boot's entries are forwarded.
    std::string only_boot;
};

std::optional<std::string> ConfigText(const ForwarderSettings &settings, const ConfigPlace &place);

}  // namespace vorn::helper

#endif
