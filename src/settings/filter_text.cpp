#include <utility>

#include "vornsyslogclient.h"

namespace {
const char kSeparator[] = ",";
}

std::string VornSyslogSetting::FacilityStrGet() {
    return List2String(facilityFilter, kSeparator);
}

// The list is replaced only once the split is complete, so a failed split keeps the old items.
void VornSyslogSetting::FacilityStrSet(std::string text) {
    facilityFilter = Tokenize(text, kSeparator);
}

std::string VornSyslogSetting::SeverityStrGet() {
    return List2String(severityFilter, kSeparator);
}

void VornSyslogSetting::SeverityStrSet(std::string text) {
    severityFilter = Tokenize(text, kSeparator);
}
