/*
 * Renders one settings object from its getters, either as aligned text or as a JSON object under
 * the same names. Row lays out a single line and also serves commands that print lines of their
 * own.
 */
#include "settings_view.h"

#include <string>
#include <utility>
#include <vector>

namespace vornctl {
namespace {

std::string YesNo(int flag) {
    return flag != 0 ? "yes" : "no";
}
std::string OnOff(int flag) {
    return flag != 0 ? "on" : "off";
}
// Any nonzero mode counts as UDP.
std::string Transport(int mode) {
    return mode != 0 ? "udp" : "tcp";
}

}  // namespace

std::string Row(const std::string &name, const std::string &value) {
    std::string text = name + ":";
    if (!value.empty()) {
        // Pads so that values start in one column: "server:" gets 12 - 6 = 6 blanks, "facilities:"
        // gets 2. A name of 12 or more characters gets one blank and pushes its value to the
        // right.
        text += std::string(name.size() < 12 ? 12 - name.size() : 1, ' ') + value;
    }
    return text + "\n";
}

std::string SettingsText(VornSyslogSetting &setting) {
    // A vector of pairs, not a map, so the lines print in this order.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"enable", YesNo(setting.ServiceGet())},
        {"server", setting.ServerGet()},
        {"port", std::to_string(setting.PortGet())},
        {"transport", Transport(setting.TransModeGet())},
        {"tls", OnOff(setting.SSLGet())},
        {"ca", setting.CertPathGet()},
        {"facilities", setting.FacilityStrGet()},
        {"severities", setting.SeverityStrGet()},
    };
    std::string text;
    for (const auto &[name, value] : rows) {
        text += Row(name, value);
    }
    return text;
}

nlohmann::json SettingsJson(VornSyslogSetting &setting) {
    return {{"enable", setting.ServiceGet() != 0},
            {"server", setting.ServerGet()},
            {"port", setting.PortGet()},
            {"transport", Transport(setting.TransModeGet())},
            {"tls", setting.SSLGet() != 0},
            {"ca", setting.CertPathGet()},
            {"facilities", Tokenize(setting.FacilityStrGet(), ",")},
            {"severities", Tokenize(setting.SeverityStrGet(), ",")}};
}

}  // namespace vornctl
