#include <string>

#include "commands.h"
#include "settings_file.h"

namespace vornctl {

// A file that is there but does not load is left alone: saving over it would replace the
// settings that could not be read with defaults.
int RunSet(const std::string &file, const SettingOptions &options) {
    VornSyslogSetting setting;
    std::string why;
    if (!LoadSettings(file, Missing::kGivesDefaults, &setting, &why)) {
        Complain(file + ": " + why + "; nothing was changed");
        return kExitFailed;
    }
    ApplySettingOptions(options, &setting);
    const std::string conflict = CheckCombination(setting);
    if (!conflict.empty()) {
        Complain(conflict);
        return kExitUsage;
    }
    if (!SaveSettings(file, &setting, &why)) {
        Complain(file + ": not saved: " + why);
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace vornctl
