#include "service_file.h"

#include <string>

#include "rules/defaults_file.h"

namespace vornctl {

std::string DefaultsFile() {
    return vorn::DefaultsFilePath();
}

// The run script's helper reads the file with this same parser, so a file it refuses is refused
// here too.
bool ServiceSettingsFile(std::string *file, std::string *why) {
    vorn::ForwarderDefaults defaults = vorn::BuiltInDefaults();
    if (!vorn::ReadDefaultsFile(DefaultsFile(), &defaults, why)) {
        return false;
    }
    *file = defaults.settings_file;
    return true;
}

}  // namespace vornctl
