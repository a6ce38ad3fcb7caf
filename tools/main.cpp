// vornsyslogctl: shows and changes the remote-syslog settings file, runs a connection test and
// controls the forwarding service.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "options.h"
#include "service_file.h"
#include "vorn_facts.h"

namespace vornctl {

void Complain(const std::string &text) {
    std::cerr << "vornsyslogctl: " << text << std::endl;
}

// An indent of -1 keeps the object on one line. The replace handler matters because dump throws on
// malformed UTF-8 by default, and settings can hold any bytes.
void PrintJson(const nlohmann::json &object) {
    std::cout << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

// A FILE given by the admin is taken as it is and leaves *why alone; only without one is the
// service's file looked up, which can fail.
bool ResolveFile(const std::optional<std::string> &file, std::string *path, std::string *why) {
    if (file) {
        *path = *file;
        return true;
    }
    return ServiceSettingsFile(path, why);
}

bool ResolveFile(const std::optional<std::string> &file, std::string *path) {
    std::string why;
    if (!ResolveFile(file, path, &why)) {
        Complain(why);
        return false;
    }
    return true;
}

namespace {

constexpr const char *kFileHelp =
    "Settings file; without it the forwarding service's own (" VORN_SETTINGS_FILE
    ", or what the defaults file names)";

// A CLI11 validator: the empty text accepts the value, and any other text is the reason shown to
// the admin.
std::string CheckAction(const std::string &value) {
    if (value == "status") {
        return "status is a subcommand of its own: vornsyslogctl status";
    }
    return value == "start" || value == "stop" || value == "restart"
               ? ""
               : "takes start, stop or restart";
}

// A FILE that follows an option's value is most often a word of a list typed with a blank after
// a comma (--facilities auth, daemon), and would make a settings file the admin never named.
std::string MisplacedFile(int argc, char **argv, const std::string &command,
                          const std::optional<std::string> &file) {
    if (!file) {
        return "";
    }
    // Finds the subcommand's own place first, since the words after it are what counts.
    int position = 1;
    while (position < argc && argv[position] != command) {
        ++position;
    }
    // Starts two words after the subcommand, because a FILE directly behind it is where it
    // belongs. In "set --facilities auth, daemon" the subcommand is word 1, so the loop starts at
    // word 3, and at word 4 it finds "daemon" behind "auth,".
    for (int i = position + 2; i < argc; ++i) {
        const std::string before = argv[i - 1];
        // A word behind one that starts with "-" passes, so "show --json FILE" is accepted: that
        // FILE follows a flag, not an option's value. An empty word before it, as in --ca "",
        // passes too.
        if (argv[i] != *file || before.empty() || before[0] == '-') {
            continue;
        }
        const std::string text = "\"" + *file + "\": FILE comes before the options";
        // A comma at the end of the word before points to a split list, so the text offers the
        // joined form; otherwise it only says where FILE goes.
        if (before.back() == ',') {
            return text + ": is \"" + before + " " + *file +
                   "\" one list? Write it without blanks (auth,daemon) or quote it";
        }
        return text;
    }
    return "";
}

// CLI11's own words for a missing value, in the tool's.
std::string UsageText(const CLI::Error &error) {
    const std::string what = error.what();
    if (dynamic_cast<const CLI::RequiredError *>(&error) != nullptr) {
        // These tests match the wording of CLI11's messages. A message worded otherwise falls
        // through to the end and is shown as the library wrote it.
        if (what.rfind("A subcommand", 0) == 0) {
            return "needs a subcommand: show, set, test, service, status or help";
        }
        // The action may be named by its option name or by its type name, so both are looked for.
        // They have to stay the same as those given to add_option in Run.
        if (what.find("ACTION") != std::string::npos ||
            what.find("start|stop|restart") != std::string::npos) {
            return "service needs an action: start, stop or restart";
        }
    }
    if (dynamic_cast<const CLI::ExtrasError *>(&error) != nullptr) {
        return what + "; a list takes no blank after its commas (auth,daemon), or quote it";
    }
    return what;
}

// The least number of single-letter insertions, deletions and replacements that turn a into b. One
// row is enough: before step i it holds the distances from the first i - 1 letters of a to each
// prefix of b. "stats" to "status" gives 1, and two swapped letters, as in "sevrice", count as 2.
std::size_t EditDistance(const std::string &a, const std::string &b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Kept before row[j] is overwritten, since the next column needs the old value as its
            // diagonal.
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The one line for a first word that is no subcommand, or the empty text when it is one. Only
// the top level has no positional arguments, so its first word that is no option is meant as
// a subcommand.
std::string UnknownSubcommand(int argc, char **argv, const std::vector<std::string> &names) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (!word.empty() && word[0] == '-') {
            continue;
        }
        if (std::find(names.begin(), names.end(), word) != names.end()) {
            return "";
        }
        std::string best;
        // The comparison below is strict, so a name is suggested only within two edits, and of
        // equally near names the first one stays.
        std::size_t best_distance = 3;
        for (const std::string &name : names) {
            const std::size_t distance = EditDistance(word, name);
            if (distance < best_distance) {
                best = name;
                best_distance = distance;
            }
        }
        std::string text = "unknown subcommand \"" + word + "\"";
        if (!best.empty()) {
            return text + "; did you mean \"" + best + "\"? (see --help)";
        }
        text += "; the subcommands are";
        for (const std::string &name : names) {
            text += " " + name;
        }
        return text + " (see --help)";
    }
    // Only options or nothing at all, such as "--help" alone: the parser deals with that.
    return "";
}

// Declares the command line, parses it and hands over to the one subcommand chosen. The options
// are bound to the local variables here, so these have to live until the parse and the command are
// done.
int Run(int argc, char **argv) {
    CLI::App app(
        "Shows and changes the remote-syslog forwarding settings, tests the connection\n"
        "and controls the forwarding service.",
        "vornsyslogctl");
    app.set_version_flag("--version", "vornsyslogctl " VORNSYSLOGCTL_VERSION);
    app.footer(
        "Exit status: 0 done, 1 failed, 2 usage error; status: 3 when not running, 4 when "
        "unknown.");
    // Exactly one subcommand per call. That lets show, set and test share the variable file, and
    // all commands share output.
    app.require_subcommand(1);
    // One line per usage error; --help says the rest.
    app.failure_message([](const CLI::App *, const CLI::Error &error) {
        return "vornsyslogctl: " + UsageText(error) + " (see --help)\n";
    });

    Output output;
    const auto add_json = [&output](CLI::App *command) {
        command->add_flag("--json", output.json, "Print one JSON object on stdout");
    };
    const auto add_verbose = [&output](CLI::App *command) {
        command->add_flag("-v,--verbose", output.verbose,
                          "With --json, print the progress and reasons on stderr too");
    };

    std::optional<std::string> file;
    CLI::App *show = app.add_subcommand("show", "Print the settings of FILE");
    show->add_option("FILE", file, kFileHelp)->type_name("FILE");
    add_json(show);
    int show_destination = 1;
    AddDestinationOption(show, &show_destination);

    SettingOptions set_options;
    CLI::App *set = app.add_subcommand(
        "set",
        "Change settings in FILE (created with defaults when missing); options not given "
        "keep their values");
    set->add_option("FILE", file, kFileHelp)->type_name("FILE");
    AddSettingOptions(set, &set_options);

    SettingOptions test_options;
    CLI::App *test = app.add_subcommand(
        "test",
        "Send test messages to the server with the settings of FILE, changed by the "
        "options; nothing is saved. Needs root");
    test->add_option("FILE", file, kFileHelp)->type_name("FILE");
    AddSettingOptions(test, &test_options);
    add_json(test);
    add_verbose(test);

    std::string action;
    CLI::App *service =
        app.add_subcommand("service", "Start, stop or restart forwarding with the service's file");
    service->add_option("ACTION", action, "start, stop or restart")
        ->required()
        ->type_name("start|stop|restart")
        ->check(CLI::Validator(CheckAction, ""));
    add_json(service);
    add_verbose(service);

    CLI::App *status = app.add_subcommand("status", "Whether the forwarder runs, and its counters");
    add_json(status);
    add_verbose(status);

    std::string help_topic;
    CLI::App *help = app.add_subcommand("help", "Print the help of the tool or of one subcommand");
    help->add_option("COMMAND", help_topic, "A subcommand")->type_name("COMMAND");

    std::vector<std::string> names;
    // The empty filter gives every declared subcommand, where a call without arguments gives only
    // the parsed ones. It has to come after the last add_subcommand, or a later name would be
    // reported as unknown.
    for (const CLI::App *command : app.get_subcommands({})) {
        names.push_back(command->get_name());
    }
    // Done before the parse, so that a mistyped subcommand gets a suggestion instead of the
    // parser's own error.
    const std::string unknown = UnknownSubcommand(argc, argv, names);
    if (!unknown.empty()) {
        Complain(unknown);
        return kExitUsage;
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        // --help and --version also arrive here as exceptions, with code 0. exit prints the text
        // for each case, and CLI11's various error codes all become the one usage status.
        const int code = app.exit(error);
        return code == 0 ? kExitOk : kExitUsage;
    }
    if (*help) {
        if (help_topic.empty()) {
            // As --help prints it: app.help() would print the help of the subcommand given,
            // which is help itself.
            std::cout << app.get_formatter()->make_help(&app, app.get_name(),
                                                        CLI::AppFormatMode::Normal);
            return kExitOk;
        }
        for (CLI::App *command : app.get_subcommands({})) {
            // help is not a topic of its own, so "help help" ends in the usage error below.
            if (command->get_name() == help_topic && command != help) {
                std::cout << command->help();
                return kExitOk;
            }
        }
        Complain("help: no subcommand \"" + help_topic + "\" (see --help)");
        return kExitUsage;
    }
    // These are the three subcommands that take a FILE. The check needs the parsed value, so it
    // follows the parse, and it comes before a command can read or create a wrong file.
    for (const auto &[command, name] : {std::pair{show, "show"}, {set, "set"}, {test, "test"}}) {
        if (*command) {
            const std::string misplaced = MisplacedFile(argc, argv, name, file);
            if (!misplaced.empty()) {
                Complain(misplaced);
                return kExitUsage;
            }
        }
    }
    if (*show) {
        return RunShow(file, output, show_destination);
    }
    if (*set) {
        return RunSet(file, set_options);
    }
    if (*test) {
        return RunTest(file, test_options, output);
    }
    if (*service) {
        return RunService(action, output);
    }
    // One subcommand is required and the others have returned above, so only status is left.
    return RunStatus(output);
}

}  // namespace
}  // namespace vornctl

int main(int argc, char **argv) {
    try {
        return vornctl::Run(argc, argv);
    } catch (const std::exception &error) {
        // Whatever a command throws ends as one line on stderr and status 1 instead of terminating
        // the process.
        vornctl::Complain(error.what());
        return vornctl::kExitFailed;
    }
}
