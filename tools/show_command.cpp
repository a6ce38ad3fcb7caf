#include <iostream>
#include <string>

#include "commands.h"
#include "settings_file.h"
#include "settings_view.h"

namespace vornctl {

int RunShow(const std::optional<std::string> &file, const Output &output) {
    std::string path;
    if (!ResolveFile(file, &path)) {
        return kExitFailed;
    }
    VornSyslogSetting setting;
    std::string why;
    if (!LoadSettings(path, Missing::kIsError, &setting, &why)) {
        Complain(path + ": " + why);
        return kExitFailed;
    }
    if (output.json) {
        nlohmann::json object = SettingsJson(setting);
        object["file"] = path;
        PrintJson(object);
    } else {
        std::cout << Row("file", path) << SettingsText(setting) << std::flush;
    }
    return std::cout ? kExitOk : kExitFailed;
}

}  // namespace vornctl
