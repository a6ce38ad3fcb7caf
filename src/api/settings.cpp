#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "api/api_common.h"
#include "rules/defaults_file.h"
#include "rules/settings_record.h"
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
std::string PathOr(const char *path, std::string *why) {
    if (path != nullptr) {
        return path;
    }
    ForwarderDefaults defaults = BuiltInDefaults();
    return ReadDefaultsFile(DefaultsFilePath(), &defaults, why) ? defaults.settings_file : "";
}

std::string PathOr(const char *path) {
    std::string why;
    return PathOr(path, &why);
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

// A checked value of the eight as the settings class saves it.
std::string AsSaved(const std::string &key, const std::string &value) {
    if (key == VORN_KEY_PORT) {
        // Checked already: empty, or 0 to 65535.
        return std::to_string(std::strtol(value.c_str(), nullptr, 10));
    }
    if (key == VORN_KEY_FACFILTER || key == VORN_KEY_SEVFILTER) {
        return TidyList(value);
    }
    return value;
}

bool Missing(const char *path) {
    struct stat status {};
    return lstat(path, &status) != 0 && errno == ENOENT;
}

int Load(const char *path, vornsc_settings **settings, vornsc_problems *problems) {
    SettingsRecord record;
    const int read = ReadSettings(path, &record);
    if (read <= 0 || !record.Loads()) {
        if (read == 0 && Missing(path)) {
            return VORNSC_E_NOFILE;
        }
        if (read > 0) {
            problems->items.push_back({record.unreadable, VORNSC_CODE_REQUIRED,
                                       "no readable " + record.unreadable + " line"});
        } else {
            const int cause = read < 0 ? -read : ENOENT;
            problems->items.push_back({"", 0, std::strerror(cause)});
            errno = cause;
        }
        return VORNSC_E_IO;
    }
    auto loaded = std::make_unique<vornsc_settings>();
    loaded->pairs = record.eight;
    loaded->pairs.insert(loaded->pairs.end(), record.extension.begin(), record.extension.end());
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

// Decides one save on the file as it is under the writers' lock: the file's values with the
// caller's over them are checked, so that a change that breaks another key's value (TLS on over
// a saved UDP, a client certificate over TLS off) is refused too, and a save of other keys that
// came first is seen.
class SaveDecision {
  public:
    SaveDecision(const Pairs &given, unsigned flags, vornsc_problems *problems)
        : given_(given), flags_(flags), problems_(problems) {
        for (const char *key : vorn_facts::kKeys) {
            bool found = false;
            for (const auto &pair : given) {
                found = found || pair.first == key;
            }
            all_given_ = all_given_ && found;
            eight_given_ = eight_given_ || found;
        }
    }

    int result() const { return result_; }

    bool operator()(bool had_file, const SettingsRecord &now, Pairs *changes) {
        problems_->items.clear();
        // A file that does not load is saved only whole: its other values are not known.
        if (had_file && !now.Loads() && !all_given_) {
            result_ = VORNSC_E_IO;
            return false;
        }
        Pairs merged = had_file && now.Loads() ? now.eight : NewRecordValues();
        if (had_file) {
            merged.insert(merged.end(), now.extension.begin(), now.extension.end());
        }
        for (const auto &pair : given_) {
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
        CheckPairs(given_, 0, &found);
        for (auto &problem : found.items) {
            if (problem.code == VORNSC_CODE_UNKNOWN_KEY || problem.code == VORNSC_CODE_DUPLICATE) {
                problems_->items.push_back(problem);
            }
        }
        if (problems_->items.empty()) {
            CheckPairs(merged, 0, problems_);
        }
        if ((flags_ & VORNSC_SAVE_CA_FILE_LATER) != 0) {
            auto &items = problems_->items;
            for (auto it = items.begin(); it != items.end();) {
                it = it->code == VORNSC_CODE_NO_FILE ? items.erase(it) : it + 1;
            }
        }
        if (!problems_->items.empty()) {
            result_ = VORNSC_E_INVALID;
            return false;
        }
        // The eight are written whole, as the class saves them; a change of extension keys
        // alone leaves their lines untouched, unless there is no file yet and the eight must be
        // written for it to load.
        if (eight_given_ || !had_file) {
            for (const auto &[key, value] : merged) {
                if (IsEight(key)) {
                    changes->push_back({key, AsSaved(key, value)});
                }
            }
        }
        for (const auto &pair : given_) {
            if (!IsEight(pair.first)) {
                changes->push_back(pair);
            }
        }
        return true;
    }

  private:
    const Pairs &given_;
    const unsigned flags_;
    vornsc_problems *problems_;
    bool all_given_ = true;
    bool eight_given_ = false;
    int result_ = VORNSC_OK;
};

int Save(const char *path, const Pairs &given, unsigned flags, vornsc_problems *problems) {
    // A link at the path that leads nowhere is no missing file: saving would make a file at its
    // end that the caller never named.
    struct stat status {};
    if (lstat(path, &status) == 0 && S_ISLNK(status.st_mode) && stat(path, &status) != 0 &&
        errno == ENOENT) {
        return VORNSC_E_IO;
    }
    SaveDecision decision(given, flags, problems);
    const int committed =
        CommitSettings(path, [&decision](bool had_file, const SettingsRecord &now, Pairs *changes) {
            return decision(had_file, now, changes);
        });
    if (committed == 1) {
        return decision.result();
    }
    if (committed < 0) {
        // The cause, for a caller that tells the person why.
        errno = -committed;
        return VORNSC_E_IO;
    }
    return VORNSC_OK;
}

}  // namespace
}  // namespace vorn::api

extern "C" {

int vornsc_settings_load(const char *path, vornsc_settings **settings) {
    return vornsc_settings_load_problems(path, settings, nullptr);
}

int vornsc_settings_load_problems(const char *path, vornsc_settings **settings,
                                  vornsc_problems **problems) {
    if (problems != nullptr) {
        *problems = nullptr;
    }
    if (settings == nullptr) {
        return VORNSC_E_ARGUMENT;
    }
    *settings = nullptr;
    try {
        auto found = std::make_unique<vornsc_problems>();
        std::string why;
        const std::string file = vorn::api::PathOr(path, &why);
        int result = VORNSC_E_IO;
        if (file.empty()) {
            found->items.push_back({"", 0, why});
        } else {
            result = vorn::api::Load(file.c_str(), settings, found.get());
        }
        if (problems != nullptr) {
            *problems = found.release();
        }
        return result;
    } catch (...) {
        return VORNSC_E_NOMEM;
    }
}

int vornsc_settings_file(char *path, size_t size, vornsc_problems **problems) {
    if (problems != nullptr) {
        *problems = nullptr;
    }
    if (path == nullptr) {
        return VORNSC_E_ARGUMENT;
    }
    try {
        auto found = std::make_unique<vornsc_problems>();
        std::string why;
        const std::string file = vorn::api::PathOr(nullptr, &why);
        int result = VORNSC_OK;
        if (file.empty()) {
            found->items.push_back({"", 0, why});
            result = VORNSC_E_IO;
        } else if (file.size() >= size) {
            result = VORNSC_E_ARGUMENT;
        } else {
            std::memcpy(path, file.c_str(), file.size() + 1);
        }
        if (problems != nullptr) {
            *problems = found.release();
        }
        return result;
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
    return vornsc_settings_save_flags(path, pairs, count, 0, problems);
}

int vornsc_settings_save_flags(const char *path, const vornsc_pair *pairs, size_t count,
                               unsigned flags, vornsc_problems **problems) {
    if (problems != nullptr) {
        *problems = nullptr;
    }
    try {
        vorn::api::Pairs given;
        if ((flags & ~static_cast<unsigned>(VORNSC_SAVE_CA_FILE_LATER)) != 0 ||
            !vorn::api::CopyPairs(pairs, count, &given)) {
            return VORNSC_E_ARGUMENT;
        }
        auto found = std::make_unique<vornsc_problems>();
        const std::string file = vorn::api::PathOr(path);
        const int result =
            file.empty() ? VORNSC_E_IO : vorn::api::Save(file.c_str(), given, flags, found.get());
        if (problems != nullptr) {
            *problems = found.release();
        }
        return result;
    } catch (...) {
        return VORNSC_E_NOMEM;
    }
}

}  // extern "C"
