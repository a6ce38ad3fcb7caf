// Every field of a settings object as its getters show it, to compare objects by value.
#ifndef VORN_TESTS_SETTINGS_SNAPSHOT_H
#define VORN_TESTS_SETTINGS_SNAPSHOT_H

#include <list>
#include <ostream>
#include <string>
#include <tuple>

#include "vornsyslogclient.h"

// Copies a settings object out through its getters and back in through its setters, so that a test
// can write a whole object as one braced list and compare it in one step. Such lists fill the
// members by position, so the declaration order must match Of and the lists in the tests. Equality
// goes through Tie, and the stream operator shows both sides when a comparison fails.
struct SettingsSnapshot {
    int service;
    std::string server;
    int port;
    int transMode;
    int ssl;
    std::string certPath;
    std::list<std::string> facilities;
    std::list<std::string> severities;

    static SettingsSnapshot Of(VornSyslogSetting &s) {
        return {s.ServiceGet(), s.ServerGet(),   s.PortGet(),           s.TransModeGet(),
                s.SSLGet(),     s.CertPathGet(), s.FacilityFilterGet(), s.SeverityFilterGet()};
    }
    void ApplyTo(VornSyslogSetting &s) const {
        s.ServiceSet(service);
        s.ServerSet(server);
        s.PortSet(port);
        s.TransModeSet(transMode);
        s.SSLSet(ssl);
        s.CertPathSet(certPath);
        s.FacilityFilterSet(facilities);
        s.SeverityFilterSet(severities);
    }
    // Holds references, not copies, so the result must not outlive the snapshot. A new field has
    // to be added here too, or comparisons ignore it.
    auto Tie() const {
        return std::tie(service, server, port, transMode, ssl, certPath, facilities, severities);
    }
    bool operator==(const SettingsSnapshot &other) const { return Tie() == other.Tie(); }
};

// GoogleTest uses this for failure messages. The brackets make empty texts, blanks and the borders
// between list items visible.
inline std::ostream &operator<<(std::ostream &out, const SettingsSnapshot &s) {
    out << "{service=" << s.service << " server=[" << s.server << "] port=" << s.port
        << " transMode=" << s.transMode << " ssl=" << s.ssl << " certPath=[" << s.certPath
        << "] facilities=";
    for (const auto &item : s.facilities)
        out << "[" << item << "]";
    out << " severities=";
    for (const auto &item : s.severities)
        out << "[" << item << "]";
    return out << "}";
}

#endif  // VORN_TESTS_SETTINGS_SNAPSHOT_H
