/*
 * Declares the setting options of the command line, checks each value as it is parsed, and applies
 * the accepted ones to a settings object. Most checks ask the library about the settings key
 * behind the option, so the tool accepts what the library's rule accepts, and add the tool's own
 * wording for a refusal. Applying relies on those checks having run first. CheckCombination then
 * judges values that depend on one another, which no check of a single value can see.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <cstddef>
#include <string>

#include "vorn_facts.h"
#include "vornsc.h"

namespace vornctl {
namespace {

// Whether the value passes the rule of its key, checked alone by the library (the rules the
// forwarder and the test use).
bool Passes(const char *key, const std::string &value) {
    // The pair only points into key and value, so it must not be used after this call.
    const vornsc_pair pair = {key, value.c_str()};
    vornsc_problems *problems = nullptr;
    const int answer = vornsc_check(&pair, 1, 0, &problems);
    // Freed whatever the answer was; the library's reasons are dropped because each caller has its
    // own text.
    vornsc_problems_free(problems);
    return answer == VORNSC_OK;
}

// Both array sizes are deduced from the tables, so a name or alias added there shows up in the
// text by itself. Aliases follow the names as alias=name.
template <std::size_t N, std::size_t M>
std::string NameListHelp(const char *what, const char *const (&names)[N],
                         const vorn_facts::Alias (&aliases)[M]) {
    std::string text = std::string("takes a comma-separated list of ") + what + " names (";
    for (std::size_t i = 0; i < N; ++i) {
        text += (i == 0 ? "" : " ") + std::string(names[i]);
    }
    for (const vorn_facts::Alias &alias : aliases) {
        text += std::string(" ") + alias.alias + "=" + alias.name;
    }
    return text + "; any case), or \"\" to clear the list";
}

// CLI11 hands a validator a string it may change; the wrapper passes it on as read-only. The empty
// description adds nothing to the help text.
CLI::Validator Check(std::string (*check)(const std::string &)) {
    return CLI::Validator([check](std::string &value) { return check(value); }, "");
}

}  // namespace

std::string CheckServer(const std::string &value) {
    // Alone, an empty server is no problem to the library: it is needed only when forwarding
    // is on.
    if (!value.empty() && Passes(VORN_KEY_ADDR, value)) {
        return "";
    }
    return "takes a host name or an IPv4 or IPv6 address";
}

std::string CheckPort(const std::string &value) {
    // As for the server: no port (0) passes alone.
    return !value.empty() && value != "0" && Passes(VORN_KEY_PORT, value)
               ? ""
               : "takes a port number from " + std::to_string(vorn_facts::kPortMin) + " to " +
                     std::to_string(vorn_facts::kPortMax);
}

std::string CheckTransport(const std::string &value) {
    return Passes(VORN_KEY_TRANS, value) ? "" : "takes udp or tcp";
}

// on and off are words of the option only. The setting is stored as a number, so the library's
// rule for the key does not fit here.
std::string CheckTls(const std::string &value) {
    return value == "on" || value == "off" ? "" : "takes on or off";
}

// The same paths that the scripts take: anything else could change the daemon configuration
// that the path ends up in.
std::string CheckCaPath(const std::string &value) {
    // --ca, --cert and --key all come through here and are judged by the rule of the CA path key.
    if (Passes(VORN_KEY_CA_PATH, value)) {
        return "";
    }
    return "takes an absolute file path of letters, digits and . _ - + /, or \"\" to clear it";
}

std::string CheckFacilities(const std::string &value) {
    return Passes(VORN_KEY_FACFILTER, value)
               ? ""
               : NameListHelp("facility", vorn_facts::kFacilityNames, vorn_facts::kFacilityAliases);
}

std::string CheckSeverities(const std::string &value) {
    return Passes(VORN_KEY_SEVFILTER, value)
               ? ""
               : NameListHelp("severity", vorn_facts::kSeverityNames, vorn_facts::kSeverityAliases);
}

// Every severity from the top of the table down to the level, as a comma-separated list. With a
// table that starts emerg, alert, crit, the level "CRIT" becomes "crit" and gives
// "emerg,alert,crit". The result depends on the table running from most to least severe.
std::string SeveritiesDownTo(const std::string &level) {
    std::string name;
    for (char c : level) {
        // Lowers ASCII letters only, so the result does not depend on the locale.
        name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    for (const vorn_facts::Alias &alias : vorn_facts::kSeverityAliases) {
        if (name == alias.alias) {
            // Aliases become the table's name, since the loop below compares with those names
            // only.
            name = alias.name;
        }
    }
    std::string list;
    for (const char *severity : vorn_facts::kSeverityNames) {
        list += (list.empty() ? "" : ",") + std::string(severity);
        if (name == severity) {
            return list;
        }
    }
    // An unknown level. A match holds at least its own name, so the empty text cannot mean
    // anything else, and CheckMinSeverity relies on that.
    return "";
}

std::string CheckMinSeverity(const std::string &value) {
    if (!SeveritiesDownTo(value).empty()) {
        return "";
    }
    std::string names;
    for (const char *severity : vorn_facts::kSeverityNames) {
        names += (names.empty() ? "" : " ") + std::string(severity);
    }
    return "takes one severity level (" + names + "; any case)";
}

// An empty format is refused here before the library is asked; unlike the paths and lists, this
// option has no empty value that clears it.
std::string CheckFormat(const std::string &value) {
    return !value.empty() && Passes(VORN_KEY_FORMAT, value) ? "" : "takes rfc3164 or rfc5424";
}

std::string CheckDestination(const std::string &value) {
    return value == "1" || value == "2" ? "" : "takes 1 or 2";
}

// The check sees the text before it is converted, so the int ends up as 1 or 2, or keeps the
// caller's default when the option is not given.
void AddDestinationOption(CLI::App *command, int *destination) {
    command->add_option("--destination", *destination, "Which destination, 1 (default) or 2")
        ->type_name("1|2")
        ->check(Check(CheckDestination));
}

// The parser writes into *options later, so it has to outlive the parse. An option not given
// leaves its member unset, and that is how the apply functions know to keep the old value.
void AddSettingOptions(CLI::App *command, SettingOptions *options) {
    CLI::Option *enable = command->add_flag("--enable", options->enable, "Turn forwarding on");
    CLI::Option *disable = command->add_flag("--disable", options->disable, "Turn forwarding off");
    // An exclusion works in both directions, so it is declared on one of the two only.
    enable->excludes(disable);
    command->add_option("--server", options->server, "Remote server: host name or IP address")
        ->type_name("HOST")
        ->check(Check(CheckServer));
    command
        ->add_option("--port", options->port,
                     "Remote server port, " + std::to_string(vorn_facts::kPortMin) + " to " +
                         std::to_string(vorn_facts::kPortMax))
        ->type_name("N")
        ->check(Check(CheckPort));
    command->add_option("--transport", options->transport, "udp or tcp")
        ->type_name("udp|tcp")
        ->check(Check(CheckTransport));
    command->add_option("--tls", options->tls, "TLS on or off (needs tcp)")
        ->type_name("on|off")
        ->check(Check(CheckTls));
    command->add_option("--ca", options->ca, "CA certificate for TLS, absolute path")
        ->type_name("PATH")
        ->check(Check(CheckCaPath));
    command
        ->add_option("--facilities", options->facilities,
                     "Facility names, comma-separated (\"\" clears the list)")
        ->type_name("LIST")
        ->check(Check(CheckFacilities));
    // Kept in a variable because --min-severity excludes it: both options write the same severity
    // list.
    CLI::Option *severities =
        command
            ->add_option("--severities", options->severities,
                         "Exactly these severities, comma-separated (\"\" clears the list)")
            ->type_name("LIST")
            ->check(Check(CheckSeverities));
    command
        ->add_option("--min-severity", options->min_severity,
                     "LEVEL and every more severe one (warning: emerg to warning)")
        ->type_name("LEVEL")
        ->check(Check(CheckMinSeverity))
        ->excludes(severities);
    command
        ->add_option("--cert", options->cert,
                     "Client certificate for TLS, absolute path (\"\" clears it)")
        ->type_name("PATH")
        ->check(Check(CheckCaPath));
    command
        ->add_option("--key", options->key,
                     "Private key of the client certificate, root's and mode 600 (\"\" clears it)")
        ->type_name("PATH")
        ->check(Check(CheckCaPath));
    command->add_option("--format", options->format, "Message format: rfc3164 or rfc5424")
        ->type_name("rfc3164|rfc5424")
        ->check(Check(CheckFormat));
    AddDestinationOption(command, &options->destination);
}

// Covers only the keys that the settings class holds. The client certificate, its key and the
// format are left to ApplyExtensionOptions, and the destination is not looked at here.
void ApplySettingOptions(const SettingOptions &options, VornSyslogSetting *setting) {
    if (options.enable) {
        setting->ServiceSet(1);
    }
    if (options.disable) {
        setting->ServiceSet(0);
    }
    if (options.server) {
        setting->ServerSet(*options.server);
    }
    if (options.port) {
        // stoi throws on text that is no number, so the value must have passed CheckPort.
        setting->PortSet(std::stoi(*options.port));
    }
    if (options.transport) {
        // The class holds udp as 1 and tcp as 0, which is why CheckCombination reads a nonzero
        // mode as not tcp.
        setting->TransModeSet(*options.transport == "udp" ? 1 : 0);
    }
    if (options.tls) {
        setting->SSLSet(*options.tls == "on" ? 1 : 0);
    }
    if (options.ca) {
        setting->CertPathSet(*options.ca);
    }
    if (options.facilities) {
        setting->FacilityStrSet(*options.facilities);
    }
    if (options.severities) {
        setting->SeverityStrSet(*options.severities);
    }
    if (options.min_severity) {
        // CheckMinSeverity has refused unknown levels by now, so the list is not empty and cannot
        // clear the setting by accident.
        setting->SeverityStrSet(SeveritiesDownTo(*options.min_severity));
    }
}

// TLS runs over TCP only and needs a CA file; the scripts refuse either at start-up.
std::string CheckCombination(VornSyslogSetting &setting) {
    // Looks at the settings object and not at the options, so a value that was already there
    // counts as well: with TLS on in the object, applying --transport udp ends here although --tls
    // was not typed.
    if (setting.SSLGet() != 0 && setting.TransModeGet() != 0) {
        return "--tls: on needs --transport tcp";
    }
    if (setting.SSLGet() != 0 &&
        (setting.CertPathGet().empty() || !Passes(VORN_KEY_CA_PATH, setting.CertPathGet()))) {
        return "--tls: on needs --ca";
    }
    return "";
}

}  // namespace vornctl
