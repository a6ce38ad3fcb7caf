#include "settings_load.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorn_facts.h"
#include "vornsc.h"

namespace vornctl {
namespace {

bool IsEight(const std::string &key) {
    for (const char *known : vorn_facts::kKeys) {
        if (key == known) {
            return true;
        }
    }
    return false;
}

// The eight values as the host API answers them, through the object's setters.
void Apply(const std::string &key, const std::string &value, VornSyslogSetting *setting) {
    if (key == VORN_KEY_ENABLE) {
        setting->ServiceSet(value == "yes" ? 1 : 0);
    } else if (key == VORN_KEY_ADDR) {
        setting->ServerSet(value);
    } else if (key == VORN_KEY_PORT) {
        setting->PortSet(std::atoi(value.c_str()));
    } else if (key == VORN_KEY_TRANS) {
        setting->TransModeSet(value == "udp" ? 1 : 0);
    } else if (key == VORN_KEY_SSL) {
        setting->SSLSet(value == "1" ? 1 : 0);
    } else if (key == VORN_KEY_CA_PATH) {
        setting->CertPathSet(value);
    } else if (key == VORN_KEY_FACFILTER) {
        setting->FacilityStrSet(value);
    } else if (key == VORN_KEY_SEVFILTER) {
        setting->SeverityStrSet(value);
    }
}

}  // namespace

bool LoadSettings(const std::string &path, Missing missing, VornSyslogSetting *setting,
                  Pairs *extension, std::string *why) {
    vornsc_settings *settings = nullptr;
    vornsc_problems *problems = nullptr;
    const int answer = vornsc_settings_load_problems(path.c_str(), &settings, &problems);
    bool loaded = answer == VORNSC_OK;
    if (loaded) {
        for (std::size_t i = 0; i < vornsc_settings_count(settings); ++i) {
            const std::string key = vornsc_settings_key(settings, i);
            const std::string value = vornsc_settings_value(settings, i);
            if (IsEight(key)) {
                Apply(key, value, setting);
            } else {
                extension->push_back({key, value});
            }
        }
    } else if (answer == VORNSC_E_NOFILE) {
        loaded = missing == Missing::kGivesDefaults;
        *why = std::strerror(ENOENT);
    } else if (vornsc_problems_count(problems) > 0) {
        const std::string key = vornsc_problem_key(problems, 0);
        *why = key.empty() ? vornsc_problem_message(problems, 0)
                           : "not a complete settings file: " +
                                 std::string(vornsc_problem_message(problems, 0));
    } else {
        *why = vornsc_strerror(answer);
    }
    vornsc_problems_free(problems);
    vornsc_settings_free(settings);
    return loaded;
}

}  // namespace vornctl
