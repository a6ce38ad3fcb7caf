#include <syslog.h>

#include <iostream>
#include <string>

#include "commands.h"
#include "settings_file.h"

namespace vornctl {
namespace {

std::string Describe(VornSyslogSetting &setting) {
    std::string text = setting.TransModeGet() != 0 ? "UDP" : "TCP";
    if (setting.SSLGet() != 0) {
        text += " with TLS";
    }
    return text + " to " + setting.ServerGet() + " port " + std::to_string(setting.PortGet());
}

}  // namespace

int RunTest(const std::optional<std::string> &file, const SettingOptions &options) {
    VornSyslogSetting setting;
    if (file) {
        std::string why;
        if (!LoadSettings(*file, Missing::kIsError, &setting, &why)) {
            Complain(*file + ": " + why);
            return kExitFailed;
        }
    } else if (!options.server || !options.port) {
        Complain("test: takes a FILE, or --server and --port");
        return kExitUsage;
    }
    ApplySettingOptions(options, &setting);
    const std::string conflict = CheckCombination(setting);
    if (!conflict.empty()) {
        Complain(conflict);
        return kExitUsage;
    }

    std::cerr << "vornsyslogctl: testing " << Describe(setting) << ", this takes a few seconds"
              << std::endl;
    openlog("vornsyslogctl", LOG_PERROR, LOG_USER);
    const int result = setting.SendTestLogMsg();
    closelog();
    if (result != 0) {
        // The test script's own reasons go to the system log only; its output is discarded.
        std::cout << "connection test failed (the test script's reasons, if any, are in the "
                     "system log under vorn-testscript)"
                  << std::endl;
        return kExitFailed;
    }
    std::cout << (setting.TransModeGet() != 0
                      ? "connection test passed: the message was sent (UDP confirms no delivery)"
                      : "connection test passed: the server took the message")
              << std::endl;
    return kExitOk;
}

}  // namespace vornctl
