#include <iostream>
#include <string>

#include "commands.h"
#include "settings_file.h"
#include "settings_view.h"

namespace vornctl {

int RunShow(const std::string &file, bool json) {
    VornSyslogSetting setting;
    std::string why;
    if (!LoadSettings(file, Missing::kIsError, &setting, &why)) {
        Complain(file + ": " + why);
        return kExitFailed;
    }
    std::cout << (json ? SettingsJson(setting) : SettingsText(setting)) << std::flush;
    return std::cout ? kExitOk : kExitFailed;
}

}  // namespace vornctl
