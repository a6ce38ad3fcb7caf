#include <string>

#include "commands.h"
#include "settings_file.h"

namespace vornctl {

// A file that is there but does not load is left alone: saving over it would replace the
// settings that could not be read with defaults.
int RunSet(const std::optional<std::string> &file, const SettingOptions &options) {
    std::string path;
    if (!ResolveFile(file, &path)) {
        return kExitFailed;
    }
    VornSyslogSetting setting;
    std::string why;
    if (!LoadSettings(path, Missing::kGivesDefaults, &setting, &why)) {
        Complain(path + ": " + why + "; nothing was changed");
        return kExitFailed;
    }
    ApplySettingOptions(options, &setting);
    const std::string conflict = CheckCombination(setting);
    if (!conflict.empty()) {
        Complain(conflict);
        return kExitUsage;
    }
    if (!SaveSettings(path, &setting, &why)) {
        Complain(path + ": not saved: " + why);
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace vornctl
