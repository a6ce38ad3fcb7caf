#include <iostream>
#include <string>

#include "commands.h"
#include "settings_file.h"
#include "settings_view.h"

namespace vornctl {

int RunShow(const std::optional<std::string> &file, const Output &output) {
    std::string path;
    if (!ResolveFile(file, &path)) {
        if (output.json) {
            PrintJson({{"error", "the service's settings file cannot be found (see stderr)"}});
        }
        return kExitFailed;
    }
    VornSyslogSetting setting;
    std::string why;
    if (!LoadSettings(path, Missing::kIsError, &setting, &why)) {
        Complain(path + ": " + why);
        // A script reading stdout still gets one object that says what went wrong.
        if (output.json) {
            PrintJson({{"file", path}, {"error", why}});
        }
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
