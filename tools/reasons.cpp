/*
 * Rewrites a script's complaint about its variables or file keys as one about the tool's options.
 * TestScriptNames and RunScriptNames build a ReasonContext that pairs each script name with its
 * option and current value. UserReason splits a line into names and reason, looks the names up in
 * that context and puts the line together again. A line that does not have the expected form, or
 * that names something unknown, comes back unchanged.
 */
#include "reasons.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "vorn_facts.h"

namespace vornctl {
namespace {

struct Names {
    const char *option;
    const char *test_script;
    const char *run_script;
};

// Context matches these rows with OptionValues by index, so a row added, removed or moved here
// needs the same change there. An empty test_script marks a setting that is left out of the test
// script's context.
constexpr Names kNames[] = {
    {"--enable", "", VORN_KEY_ENABLE},
    {"--server", "SYSLOGNG_CLIENT_IP", VORN_KEY_ADDR},
    {"--port", "SYSLOGNG_CLIENT_PORT", VORN_KEY_PORT},
    {"--transport", "SYSLOGNG_CLIENT_TRANS_MODE", VORN_KEY_TRANS},
    {"--tls", "SYSLOGNG_CLIENT_SSL", VORN_KEY_SSL},
    {"--ca", "SYSLOGNG_CLIENT_CA_FILE_PATH", VORN_KEY_CA_PATH},
    {"--facilities", "", VORN_KEY_FACFILTER},
    {"--severities", "", VORN_KEY_SEVFILTER},
};

// Script wordings that read better from the user's side.
const std::pair<const char *, const char *> kRewordings[] = {
    {"no readable file there", "not a readable file"},
};

// Writes the values in the words the options take, such as udp or on, rather than as the stored
// numbers.
std::vector<std::string> OptionValues(VornSyslogSetting &setting) {
    return {setting.ServiceGet() != 0 ? "yes" : "no",
            setting.ServerGet(),
            std::to_string(setting.PortGet()),
            setting.TransModeGet() != 0 ? "udp" : "tcp",
            setting.SSLGet() != 0 ? "on" : "off",
            setting.CertPathGet(),
            setting.FacilityStrGet(),
            setting.SeverityStrGet()};
}

ReasonContext Context(VornSyslogSetting &setting, bool test_script) {
    ReasonContext context;
    const std::vector<std::string> values = OptionValues(setting);
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        const char *name = test_script ? kNames[i].test_script : kNames[i].run_script;
        if (*name != '\0') {
            context.settings.push_back({name, kNames[i].option, values[i]});
        }
    }
    context.server = setting.ServerGet();
    return context;
}

// The pointer leads into context.settings, so it is good only while that vector stays unchanged.
const NamedSetting *Find(const ReasonContext &context, const std::string &name) {
    for (const NamedSetting &setting : context.settings) {
        if (setting.script_name == name) {
            return &setting;
        }
    }
    return nullptr;
}

// Port 514 gives "--port 514" and an empty CA path gives --ca "", so an empty value stays visible.
// Without values only the option is named.
std::string Shown(const NamedSetting &setting, bool values) {
    if (!values) {
        return setting.option;
    }
    return setting.option + " " + (setting.value.empty() ? "\"\"" : setting.value);
}

// "NAME[/NAME...][ refused]: REASON": the names and the reason, or false for any other line.
bool SplitNamed(const std::string &text, std::string *names, std::string *reason) {
    // "SYSLOGNG_CLIENT_PORT refused: not a number" gives the name SYSLOGNG_CLIENT_PORT and the
    // reason "not a number". The outputs are written only on success.
    const std::size_t colon = text.find(": ");
    if (colon == std::string::npos) {
        return false;
    }
    std::string head = text.substr(0, colon);
    const std::string refused = " refused";
    if (head.size() > refused.size() &&
        head.compare(head.size() - refused.size(), refused.size(), refused) == 0) {
        head.erase(head.size() - refused.size());
    }
    // Only letters, underscores and slashes may stand before the colon. A space fails the test, so
    // an ordinary sentence that happens to contain ": " is not taken for a list of names.
    const bool plain = std::all_of(head.begin(), head.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '/';
    });
    if (head.empty() || !plain) {
        return false;
    }
    *names = head;
    *reason = text.substr(colon + 2);
    return true;
}

}  // namespace

ReasonContext TestScriptNames(VornSyslogSetting &setting) {
    return Context(setting, true);
}

// A null setting means the file's values are not known. The defaults then serve only to fill the
// list of names: values turns false so that Shown hides them, and the server is cleared so that a
// default never appears in a reason.
ReasonContext RunScriptNames(VornSyslogSetting *setting, const std::string &file) {
    VornSyslogSetting defaults;
    ReasonContext context = Context(setting != nullptr ? *setting : defaults, false);
    context.values = setting != nullptr;
    if (!context.values) {
        context.server.clear();
    }
    context.where = file;
    return context;
}

std::string UserReason(const std::string &text, const ReasonContext &context) {
    std::string names;
    std::string reason;
    if (!SplitNamed(text, &names, &reason)) {
        return text;
    }
    std::vector<const NamedSetting *> named;
    // For "A/B" the rounds start at 0 and 2, and the next start of 4 ends the loop. The test is <=
    // so that a trailing slash yields an empty last name; Context stores no empty names, so Find
    // fails and the line is left alone.
    for (std::size_t start = 0; start <= names.size();) {
        std::size_t end = names.find('/', start);
        end = end == std::string::npos ? names.size() : end;
        const NamedSetting *setting = Find(context, names.substr(start, end - start));
        if (setting == nullptr) {
            // One unknown name is enough to give the original line back, since a half-translated
            // one would mislead.
            return text;
        }
        named.push_back(setting);
        start = end + 1;
    }
    for (const auto &[from, to] : kRewordings) {
        if (reason == from) {
            reason = to;
        }
    }
    // "no TCP connection to the server": the server is better named, and then its option need
    // not be shown beside the port.
    const std::string server_word = "the server";
    // With server logs and port 514, the names SYSLOGNG_CLIENT_IP/SYSLOGNG_CLIENT_PORT and the
    // reason "no TCP connection to the server" end as "--port 514: no TCP connection to logs".
    if (reason.size() > server_word.size() &&
        reason.compare(reason.size() - server_word.size(), server_word.size(), server_word) == 0 &&
        !context.server.empty()) {
        reason.replace(reason.size() - server_word.size(), server_word.size(), context.server);
        // A single name is kept even if it is --server, so the line still starts with an option.
        if (named.size() > 1) {
            named.erase(
                std::remove_if(named.begin(), named.end(),
                               [](const NamedSetting *s) { return s->option == "--server"; }),
                named.end());
        }
    }
    std::string shown;
    std::string keys;
    for (const NamedSetting *setting : named) {
        shown += (shown.empty() ? "" : " ") + Shown(*setting, context.values);
        keys += (keys.empty() ? "" : ", ") + setting->script_name;
    }
    std::string line = shown + ": " + reason;
    // Only RunScriptNames sets where. The line then ends with the file's own keys, for a reader
    // who has to edit that file.
    if (!context.where.empty()) {
        line += " (" + keys + " in " + context.where + ")";
    }
    return line;
}

}  // namespace vornctl
