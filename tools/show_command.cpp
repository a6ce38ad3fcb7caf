#include <iostream>
#include <string>

#include "commands.h"
#include "destination_keys.h"
#include "settings_load.h"
#include "settings_view.h"

namespace vornctl {

int RunShow(const std::optional<std::string> &file, const Output &output, int destination) {
    std::string path;
    if (!ResolveFile(file, &path)) {
        if (output.json) {
            PrintJson({{"error", "the service's settings file cannot be found (see stderr)"}});
        }
        return kExitFailed;
    }
    VornSyslogSetting setting;
    Pairs loaded;
    std::string why;
    if (!LoadSettings(path, Missing::kIsError, &setting, &loaded, &why)) {
        Complain(path + ": " + why);
        // A script reading stdout still gets one object that says what went wrong.
        if (output.json) {
            PrintJson({{"file", path}, {"error", why}});
        }
        return kExitFailed;
    }
    const Pairs extension = DestinationPairs(loaded, destination);
    if (destination == 2) {
        nlohmann::json object = {{"file", path}};
        std::string text = Row("file", path);
        for (const auto &[key, value] : extension) {
            object[key] = value;
            text += Row(key, value);
        }
        if (output.json) {
            PrintJson(object);
        } else {
            std::cout << text << std::flush;
        }
        return std::cout ? kExitOk : kExitFailed;
    }
    if (output.json) {
        nlohmann::json object = SettingsJson(setting);
        for (const auto &[key, value] : extension) {
            object[key] = value;
        }
        object["file"] = path;
        PrintJson(object);
    } else {
        std::cout << Row("file", path) << SettingsText(setting);
        for (const auto &[key, value] : extension) {
            std::cout << Row(key, value);
        }
        std::cout << std::flush;
    }
    return std::cout ? kExitOk : kExitFailed;
}

}  // namespace vornctl
