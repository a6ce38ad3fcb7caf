#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "api/api_common.h"
#include "api/extension_file.h"
#include "rules/defaults_file.h"
#include "vorn_facts.h"
#include "vornsyslogclient.h"

struct vornsc_settings {
    vorn::api::Pairs pairs;
};

namespace vorn::api {
namespace {

// The given path, or the file the forwarding service reads: the defaults file may name another
// one, and a page or tool that saved to the fixed path would then change nothing the service
// sees. Empty when the defaults file cannot be used.
std::string PathOr(const char *path) {
    if (path != nullptr) {
        return path;
    }
    ForwarderDefaults defaults = BuiltInDefaults();
    std::string why;
    return ReadDefaultsFile(DefaultsFilePath(), &defaults, &why) ? defaults.settings_file : "";
}

// The eight values as SettingSave writes them.
Pairs PairsOf(VornSyslogSetting &setting) {
    return {
        {VORN_KEY_ENABLE, setting.ServiceGet() != 0 ? "yes" : "no"},
        {VORN_KEY_ADDR, setting.ServerGet()},
        {VORN_KEY_PORT, std::to_string(setting.PortGet())},
        {VORN_KEY_TRANS, setting.TransModeGet() != 0 ? "udp" : "tcp"},
        {VORN_KEY_SSL, setting.SSLGet() != 0 ? "1" : "0"},
        {VORN_KEY_CA_PATH, setting.CertPathGet()},
        {VORN_KEY_FACFILTER, setting.FacilityStrGet()},
        {VORN_KEY_SEVFILTER, setting.SeverityStrGet()},
    };
}

// Names without the blanks around them, empty items left out.
std::string TidyList(const std::string &text) {
    std::string tidy;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(',', start);
        std::string item = text.substr(start, end == std::string::npos ? end : end - start);
        const std::size_t first = item.find_first_not_of(" \t");
        if (first != std::string::npos) {
            item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
            tidy += tidy.empty() ? "" : ",";
            tidy += item;
        }
        if (end == std::string::npos) {
            return tidy;
        }
        start = end + 1;
    }
}

void Apply(const Pairs &pairs, VornSyslogSetting *setting) {
    for (const auto &[key, value] : pairs) {
        if (key == VORN_KEY_ENABLE) {
            setting->ServiceSet(value == "yes" ? 1 : 0);
        } else if (key == VORN_KEY_ADDR) {
            setting->ServerSet(value);
        } else if (key == VORN_KEY_PORT) {
            // Checked already: empty, or 0 to 65535.
            setting->PortSet(static_cast<int>(std::strtol(value.c_str(), nullptr, 10)));
        } else if (key == VORN_KEY_TRANS) {
            setting->TransModeSet(value == "udp" ? 1 : 0);
        } else if (key == VORN_KEY_SSL) {
            setting->SSLSet(value == "1" ? 1 : 0);
        } else if (key == VORN_KEY_CA_PATH) {
            setting->CertPathSet(value);
        } else if (key == VORN_KEY_FACFILTER) {
            setting->FacilityStrSet(TidyList(value));
        } else if (key == VORN_KEY_SEVFILTER) {
            setting->SeverityStrSet(TidyList(value));
        }
    }
}

bool Missing(const char *path) {
    struct stat status {};
    return lstat(path, &status) != 0 && errno == ENOENT;
}

int Load(const char *path, vornsc_settings **settings) {
    VornSyslogSetting setting;
    if (setting.SettingLoad(path) != 0) {
        return Missing(path) ? VORNSC_E_NOFILE : VORNSC_E_IO;
    }
    auto loaded = std::make_unique<vornsc_settings>();
    loaded->pairs = PairsOf(setting);
    const Pairs extension = ReadExtensionFile(path);
    loaded->pairs.insert(loaded->pairs.end(), extension.begin(), extension.end());
    *settings = loaded.release();
    return VORNSC_OK;
}

bool IsEight(const std::string &key) {
    for (const char *known : vorn_facts::kKeys) {
        if (key == known) {
            return true;
        }
    }
    return false;
}

int Save(const char *path, const Pairs &given, vornsc_problems *problems) {
    VornSyslogSetting setting;
    bool all_given = true;
    bool eight_given = false;
    for (const char *key : vorn_facts::kKeys) {
        bool found = false;
        for (const auto &pair : given) {
            found = found || pair.first == key;
        }
        all_given = all_given && found;
        eight_given = eight_given || found;
    }
    const bool missing = Missing(path);
    if (!all_given && setting.SettingLoad(path) != 0) {
        if (!missing) {
            return VORNSC_E_IO;
        }
        setting = VornSyslogSetting();
    }
    // The check sees the file's values with the caller's over them, so that a change that breaks
    // another key's value (TLS on over a saved UDP, a client certificate over TLS off) is refused
    // too.
    Pairs merged = PairsOf(setting);
    if (!missing) {
        const Pairs extension = ReadExtensionFile(path);
        merged.insert(merged.end(), extension.begin(), extension.end());
    }
    for (const auto &pair : given) {
        bool replaced = false;
        for (auto &old : merged) {
            if (old.first == pair.first) {
                old.second = pair.second;
                replaced = true;
            }
        }
        if (!replaced) {
            merged.push_back(pair);
        }
    }
    // Unknown and repeated keys are only seen in what the caller gave.
    vornsc_problems found;
    CheckPairs(given, 0, &found);
    for (auto &problem : found.items) {
        if (problem.code == VORNSC_CODE_UNKNOWN_KEY || problem.code == VORNSC_CODE_DUPLICATE) {
            problems->items.push_back(problem);
        }
    }
    if (problems->items.empty()) {
        CheckPairs(merged, 0, problems);
    }
    if (!problems->items.empty()) {
        return VORNSC_E_INVALID;
    }
    Pairs extension;
    for (const auto &pair : given) {
        if (!IsEight(pair.first)) {
            extension.push_back(pair);
        }
    }
    // The eight go through the class as before; a change of extension keys alone leaves their
    // lines untouched, unless there is no file yet and the eight must be written for it to load.
    Apply(merged, &setting);
    if ((eight_given || missing) && setting.SettingSave(path) != 0) {
        return VORNSC_E_IO;
    }
    std::string why;
    return WriteFileKeys(path, extension, &why) ? VORNSC_OK : VORNSC_E_IO;
}

}  // namespace
}  // namespace vorn::api

extern "C" {

int vornsc_settings_load(const char *path, vornsc_settings **settings) {
    if (settings == nullptr) {
        return VORNSC_E_ARGUMENT;
    }
    *settings = nullptr;
    try {
        const std::string file = vorn::api::PathOr(path);
        return file.empty() ? VORNSC_E_IO : vorn::api::Load(file.c_str(), settings);
    } catch (...) {
        return VORNSC_E_NOMEM;
    }
}

size_t vornsc_settings_count(const vornsc_settings *settings) {
    return settings == nullptr ? 0 : settings->pairs.size();
}

const char *vornsc_settings_key(const vornsc_settings *settings, size_t index) {
    if (settings == nullptr || index >= settings->pairs.size()) {
        return "";
    }
    return settings->pairs[index].first.c_str();
}

const char *vornsc_settings_value(const vornsc_settings *settings, size_t index) {
    if (settings == nullptr || index >= settings->pairs.size()) {
        return "";
    }
    return settings->pairs[index].second.c_str();
}

const char *vornsc_settings_get(const vornsc_settings *settings, const char *key) {
    if (settings == nullptr || key == nullptr) {
        return nullptr;
    }
    for (const auto &pair : settings->pairs) {
        if (pair.first == key) {
            return pair.second.c_str();
        }
    }
    return nullptr;
}

void vornsc_settings_free(vornsc_settings *settings) {
    delete settings;
}

int vornsc_settings_save(const char *path, const vornsc_pair *pairs, size_t count,
                         vornsc_problems **problems) {
    if (problems != nullptr) {
        *problems = nullptr;
    }
    try {
        vorn::api::Pairs given;
        if (!vorn::api::CopyPairs(pairs, count, &given)) {
            return VORNSC_E_ARGUMENT;
        }
        auto found = std::make_unique<vornsc_problems>();
        const std::string file = vorn::api::PathOr(path);
        const int result =
            file.empty() ? VORNSC_E_IO : vorn::api::Save(file.c_str(), given, found.get());
        if (problems != nullptr) {
            *problems = found.release();
        }
        return result;
    } catch (...) {
        return VORNSC_E_NOMEM;
    }
}

}  // extern "C"
