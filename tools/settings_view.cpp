#include "settings_view.h"

#include <string>
#include <utility>
#include <vector>

#include "json_text.h"

namespace vornctl {
namespace {

std::string YesNo(int flag) {
    return flag != 0 ? "yes" : "no";
}
std::string OnOff(int flag) {
    return flag != 0 ? "on" : "off";
}
std::string Transport(int mode) {
    return mode != 0 ? "udp" : "tcp";
}

}  // namespace

std::string SettingsText(VornSyslogSetting &setting) {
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
        text += name + ":";
        // Aligned values, and no trailing blanks after an empty one.
        if (!value.empty()) {
            text += std::string(12 - name.size(), ' ') + value;
        }
        text += "\n";
    }
    return text;
}

std::string SettingsJson(VornSyslogSetting &setting) {
    const auto boolean = [](int flag) { return std::string(flag != 0 ? "true" : "false"); };
    return "{\"enable\": " + boolean(setting.ServiceGet()) +
           ", \"server\": " + JsonString(setting.ServerGet()) +
           ", \"port\": " + std::to_string(setting.PortGet()) +
           ", \"transport\": " + JsonString(Transport(setting.TransModeGet())) +
           ", \"tls\": " + boolean(setting.SSLGet()) +
           ", \"ca\": " + JsonString(setting.CertPathGet()) +
           ", \"facilities\": " + JsonString(setting.FacilityStrGet()) +
           ", \"severities\": " + JsonString(setting.SeverityStrGet()) + "}\n";
}

}  // namespace vornctl
