/*
 * Reads and replaces the single settings of a VornSyslogSetting. Setters store values unchecked,
 * and SendTestLogMsg later hands the server, port, transport, TLS and certificate values to
 * TestDaemonStart.
 */
#include <utility>

#include "vornsyslogclient.h"

int VornSyslogSetting::ServiceGet() {
    return service;
}
void VornSyslogSetting::ServiceSet(int value) {
    service = value;
}

std::string VornSyslogSetting::ServerGet() {
    return server;
}
void VornSyslogSetting::ServerSet(std::string value) {
    server = std::move(value);
}

int VornSyslogSetting::PortGet() {
    return port;
}
void VornSyslogSetting::PortSet(int value) {
    port = value;
}

int VornSyslogSetting::TransModeGet() {
    return transMode;
}
void VornSyslogSetting::TransModeSet(int value) {
    transMode = value;
}

int VornSyslogSetting::SSLGet() {
    return ssl;
}
void VornSyslogSetting::SSLSet(int value) {
    // The test daemon's start turns TLS on for exactly 1: a 2 is read back as 2 but reaches the
    // script as 0.
    ssl = value;
}

std::string VornSyslogSetting::CertPathGet() {
    return certPath;
}
void VornSyslogSetting::CertPathSet(std::string value) {
    certPath = std::move(value);
}

std::list<std::string> VornSyslogSetting::FacilityFilterGet() {
    return facilityFilter;
}
void VornSyslogSetting::FacilityFilterSet(std::list<std::string> value) {
    // Items are taken as they are: "a,b" stays one item here, while FacilityStrSet splits it at
    // the comma.
    facilityFilter = std::move(value);
}

std::list<std::string> VornSyslogSetting::SeverityFilterGet() {
    return severityFilter;
}
void VornSyslogSetting::SeverityFilterSet(std::list<std::string> value) {
    severityFilter = std::move(value);
}
