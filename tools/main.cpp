// vornsyslogctl: shows and changes the remote-syslog settings file, runs a connection test and
// controls the forwarding service.
#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "commands.h"
#include "options.h"

namespace vornctl {

void Complain(const std::string &text) {
    std::cerr << "vornsyslogctl: " << text << std::endl;
}

namespace {

std::string CheckAction(const std::string &value) {
    return value == "start" || value == "stop" || value == "restart"
               ? ""
               : "takes start, stop or restart";
}

int Run(int argc, char **argv) {
    CLI::App app(
        "Shows and changes the remote-syslog forwarding settings, tests the connection\n"
        "and controls the forwarding service.",
        "vornsyslogctl");
    app.set_version_flag("--version", "vornsyslogctl " VORNSYSLOGCTL_VERSION);
    app.footer("Exit status: 0 done, 1 failed, 2 usage error.");
    app.require_subcommand(1);
    // One line per usage error; --help says the rest.
    app.failure_message([](const CLI::App *, const CLI::Error &error) {
        return std::string("vornsyslogctl: ") + error.what() + " (see --help)\n";
    });

    std::string file;
    bool json = false;
    CLI::App *show = app.add_subcommand("show", "Print the settings of FILE");
    show->add_option("FILE", file, "Settings file")->type_name("FILE")->required();
    show->add_flag("--json", json, "Print one JSON object");

    SettingOptions set_options;
    CLI::App *set = app.add_subcommand(
        "set",
        "Change settings in FILE (created with defaults when missing); options not given "
        "keep their values");
    set->add_option("FILE", file, "Settings file")->type_name("FILE")->required();
    AddSettingOptions(set, &set_options);

    std::optional<std::string> test_file;
    SettingOptions test_options;
    CLI::App *test = app.add_subcommand(
        "test",
        "Send test messages to the server with the settings of FILE, changed by the "
        "options, or with the options alone; nothing is saved");
    test->add_option("FILE", test_file, "Settings file")->type_name("FILE");
    AddSettingOptions(test, &test_options);

    std::string action;
    CLI::App *service = app.add_subcommand("service", "Start, stop or restart forwarding");
    service->add_option("ACTION", action, "start, stop or restart")
        ->required()
        ->type_name("start|stop|restart")
        ->check(CLI::Validator(CheckAction, ""));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        const int status = app.exit(error);
        return status == 0 ? kExitOk : kExitUsage;
    }
    if (*show) {
        return RunShow(file, json);
    }
    if (*set) {
        return RunSet(file, set_options);
    }
    if (*test) {
        return RunTest(test_file, test_options);
    }
    return RunService(action);
}

}  // namespace
}  // namespace vornctl

int main(int argc, char **argv) {
    try {
        return vornctl::Run(argc, argv);
    } catch (const std::exception &error) {
        vornctl::Complain(error.what());
        return vornctl::kExitFailed;
    }
}
