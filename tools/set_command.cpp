#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "api_view.h"
#include "commands.h"
#include "destination_keys.h"
#include "settings_load.h"
#include "vorn_facts.h"
#include "vornsc.h"

namespace vornctl {
namespace {

std::vector<vornsc_pair> ApiPairs(const Pairs &pairs) {
    std::vector<vornsc_pair> api_pairs;
    for (const auto &[key, value] : pairs) {
        api_pairs.push_back({key.c_str(), value.c_str()});
    }
    return api_pairs;
}

// The problems as one line; those of a CA file that is not there yet are no reason here: it may
// be put in place after the setting, and the test and the start say so then.
std::string ProblemText(const vornsc_problems *problems, const Pairs &pairs) {
    std::string text;
    for (std::size_t i = 0; i < vornsc_problems_count(problems); ++i) {
        if (vornsc_problem_code(problems, i) == VORNSC_CODE_NO_FILE) {
            continue;
        }
        text += (text.empty() ? "" : "; ") + ReasonText(vornsc_problem_key(problems, i),
                                                        vornsc_problem_message(problems, i), pairs);
    }
    return text;
}

// The reasons the forwarder would refuse these values for, by the rules it and the test use;
// "" when there are none.
std::string RuleProblems(const Pairs &pairs) {
    const std::vector<vornsc_pair> api_pairs = ApiPairs(pairs);
    vornsc_problems *problems = nullptr;
    const int answer = vornsc_check(api_pairs.data(), api_pairs.size(), 0, &problems);
    const std::string text =
        answer == VORNSC_E_NOMEM ? "out of memory" : ProblemText(problems, pairs);
    vornsc_problems_free(problems);
    return text;
}

// Saved settings reach a running forwarder at its next start or restart: said when the file is
// the forwarder's and it runs with other settings.
void TellWhatApplies(const std::string &path) {
    std::string forwarders;
    std::string why;
    if (!ResolveFile(std::nullopt, &forwarders, &why) || forwarders != path) {
        return;
    }
    vornsc_status *status = nullptr;
    if (vornsc_status_read(&status) != VORNSC_OK) {
        return;
    }
    if (vornsc_status_state(status) == VORNSC_STATE_RUNNING &&
        vornsc_status_saved_differ(status) == 1) {
        std::cout << path << ": saved; the forwarder runs with the previous settings until `"
                  << kRestartCommand << "` applies them\n";
    }
    vornsc_status_free(status);
}

// The keys of the other destination that the rule of one server twice needs.
Pairs ServerKeys(const Pairs &pairs) {
    Pairs kept;
    for (const auto &pair : pairs) {
        const std::string &key = pair.first;
        if (key == VORN_KEY_ADDR || key == VORN_KEY_PORT || key == VORN_KEY_TRANS ||
            key == KeyOf(2, VORN_KEY_ENABLE) || key == KeyOf(2, VORN_KEY_ADDR) ||
            key == KeyOf(2, VORN_KEY_PORT) || key == KeyOf(2, VORN_KEY_TRANS)) {
            kept.push_back(pair);
        }
    }
    return kept;
}

Pairs With(Pairs pairs, const Pairs &more) {
    pairs.insert(pairs.end(), more.begin(), more.end());
    return pairs;
}

// Saves only the keys GIVEN, in one commit over the file as it is then, so that a save of other
// keys by another writer at the same time is kept; "" when saved, else why not.
std::string SaveGiven(const std::string &path, const Pairs &given) {
    const std::vector<vornsc_pair> api_pairs = ApiPairs(given);
    vornsc_problems *problems = nullptr;
    errno = 0;
    const int answer = vornsc_settings_save_flags(path.c_str(), api_pairs.data(), api_pairs.size(),
                                                  VORNSC_SAVE_CA_FILE_LATER, &problems);
    const int error = errno;
    std::string text;
    if (answer == VORNSC_E_INVALID) {
        text = ProblemText(problems, given);
    } else if (answer == VORNSC_E_NOMEM) {
        text = "out of memory";
    } else if (answer != VORNSC_OK) {
        text = error != 0 ? std::strerror(error) : "the settings writer refused it";
    }
    vornsc_problems_free(problems);
    return text;
}

// The keys of the eight that the options set, with the values the object now holds.
Pairs GivenEight(const SettingOptions &options, VornSyslogSetting &setting) {
    const std::pair<bool, const char *> given[] = {
        {options.enable || options.disable, VORN_KEY_ENABLE},
        {options.server.has_value(), VORN_KEY_ADDR},
        {options.port.has_value(), VORN_KEY_PORT},
        {options.transport.has_value(), VORN_KEY_TRANS},
        {options.tls.has_value(), VORN_KEY_SSL},
        {options.ca.has_value(), VORN_KEY_CA_PATH},
        {options.facilities.has_value(), VORN_KEY_FACFILTER},
        {options.severities || options.min_severity, VORN_KEY_SEVFILTER}};
    Pairs pairs;
    for (const auto &[key, value] : PairsOf(setting)) {
        for (const auto &[set, name] : given) {
            if (set && key == name) {
                pairs.push_back({key, value});
            }
        }
    }
    return pairs;
}

}  // namespace

// A file that is there but does not load is left alone: saving over it would replace the
// settings that could not be read with defaults.
int RunSet(const std::optional<std::string> &file, const SettingOptions &options) {
    std::string path;
    if (!ResolveFile(file, &path)) {
        return kExitFailed;
    }
    VornSyslogSetting setting;
    Pairs loaded;
    std::string why;
    if (!LoadSettings(path, Missing::kGivesDefaults, &setting, &loaded, &why)) {
        Complain(path + ": " + why + "; nothing was changed");
        return kExitFailed;
    }
    if (options.destination == 2) {
        // The filters are the first destination's and apply to both.
        if (options.facilities || options.severities || options.min_severity) {
            Complain(
                "--destination 2: the filters apply to both destinations; set them without it");
            return kExitUsage;
        }
        const Pairs before = DestinationPairs(loaded, 2);
        Pairs second = before;
        ApplyExtensionOptions(options, 2, &second);
        VornSyslogSetting described;
        DescribeSecond(second, &described);
        const std::string conflict = CheckCombination(described);
        if (!conflict.empty()) {
            Complain(conflict);
            return kExitUsage;
        }
        const std::string problems = RuleProblems(With(second, ServerKeys(PairsOf(setting))));
        if (!problems.empty()) {
            Complain(path + ": not saved: " + problems);
            return kExitFailed;
        }
        Pairs given;
        for (const auto &pair : second) {
            bool kept = false;
            for (const auto &old : before) {
                kept = kept || old == pair;
            }
            if (!kept) {
                given.push_back(pair);
            }
        }
        why = SaveGiven(path, given);
        if (!why.empty()) {
            Complain(path + ": not saved: " + why);
            return kExitFailed;
        }
        TellWhatApplies(path);
        return kExitOk;
    }
    ApplySettingOptions(options, &setting);
    const std::string conflict = CheckCombination(setting);
    if (!conflict.empty()) {
        Complain(conflict);
        return kExitUsage;
    }
    Pairs extension = DestinationPairs(loaded, 1);
    ApplyExtensionOptions(options, 1, &extension);
    Pairs all = PairsOf(setting);
    all.insert(all.end(), extension.begin(), extension.end());
    const std::string problems = RuleProblems(With(all, ServerKeys(DestinationPairs(loaded, 2))));
    if (!problems.empty()) {
        Complain(path + ": not saved: " + problems);
        return kExitFailed;
    }
    // Only what was given: a file without the extension keys stays without them.
    Pairs given = GivenEight(options, setting);
    if (options.cert || options.key || options.format) {
        given.insert(given.end(), extension.begin(), extension.end());
    }
    why = SaveGiven(path, given);
    if (!why.empty()) {
        Complain(path + ": not saved: " + why);
        return kExitFailed;
    }
    TellWhatApplies(path);
    return kExitOk;
}

}  // namespace vornctl
