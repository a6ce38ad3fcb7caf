#include <iostream>
#include <string>
#include <vector>

#include "api_view.h"
#include "commands.h"
#include "extension_file.h"
#include "rules/extension_keys.h"
#include "settings_file.h"
#include "vorn_facts.h"
#include "vornsc.h"

namespace vornctl {
namespace {

// The reasons the forwarder would refuse these values for, by the rules it and the test use;
// "" when there are none. A CA file that is not there yet is no reason here: it may be put in
// place after the setting, and the test and the start say so then.
std::string RuleProblems(const Pairs &pairs) {
    std::vector<vornsc_pair> api_pairs;
    for (const auto &[key, value] : pairs) {
        api_pairs.push_back({key.c_str(), value.c_str()});
    }
    vornsc_problems *problems = nullptr;
    const int answer = vornsc_check(api_pairs.data(), api_pairs.size(), 0, &problems);
    std::string text;
    if (answer == VORNSC_E_NOMEM) {
        text = "out of memory";
    }
    for (std::size_t i = 0; i < vornsc_problems_count(problems); ++i) {
        if (vornsc_problem_code(problems, i) == VORNSC_CODE_NO_FILE) {
            continue;
        }
        text += (text.empty() ? "" : "; ") + ReasonText(vornsc_problem_key(problems, i),
                                                        vornsc_problem_message(problems, i), pairs);
    }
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
            key == vorn::KeyOf(2, VORN_KEY_ENABLE) || key == vorn::KeyOf(2, VORN_KEY_ADDR) ||
            key == vorn::KeyOf(2, VORN_KEY_PORT) || key == vorn::KeyOf(2, VORN_KEY_TRANS)) {
            kept.push_back(pair);
        }
    }
    return kept;
}

Pairs With(Pairs pairs, const Pairs &more) {
    pairs.insert(pairs.end(), more.begin(), more.end());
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
    std::string why;
    if (!LoadSettings(path, Missing::kGivesDefaults, &setting, &why)) {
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
        Pairs second = ReadExtensionPairs(path, 2);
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
        if (!WritePairs(path, second, &why)) {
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
    Pairs extension = ReadExtensionPairs(path, 1);
    ApplyExtensionOptions(options, 1, &extension);
    Pairs all = PairsOf(setting);
    all.insert(all.end(), extension.begin(), extension.end());
    const std::string problems = RuleProblems(With(all, ServerKeys(ReadExtensionPairs(path, 2))));
    if (!problems.empty()) {
        Complain(path + ": not saved: " + problems);
        return kExitFailed;
    }
    if (!SaveSettings(path, &setting, &why)) {
        Complain(path + ": not saved: " + why);
        return kExitFailed;
    }
    // Only what was given: a file without the extension keys stays without them.
    Pairs given;
    if (options.cert || options.key || options.format) {
        given = extension;
    }
    if (!WritePairs(path, given, &why)) {
        Complain(path +
                 ": the eight settings were saved, the client certificate and format not: " + why);
        return kExitFailed;
    }
    TellWhatApplies(path);
    return kExitOk;
}

}  // namespace vornctl
