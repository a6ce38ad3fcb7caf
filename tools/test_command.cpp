/*
 * Sends one test message with the settings of a file, overridden by the given options, and reports
 * whether it was taken. The merged settings are checked for conflicts and the host for what the
 * test needs before anything is sent. A ScriptLogListener brackets the send, and the test script's
 * lines it catches become the reasons for a failure. The outcome goes to stdout as JSON or one
 * sentence, the progress line to stderr.
 */
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "reasons.h"
#include "script_log.h"
#include "settings_file.h"
#include "settings_view.h"

namespace vornctl {
namespace {

std::string Describe(VornSyslogSetting &setting) {
    std::string text = setting.TransModeGet() != 0 ? "UDP" : "TCP";
    if (setting.SSLGet() != 0) {
        text += " with TLS";
    }
    return text + " to " + setting.ServerGet() + " port " + std::to_string(setting.PortGet());
}

// What the test script checked before the message went out, so what a pass tells.
std::string PassMeaning(VornSyslogSetting &setting) {
    // UDP is decided first, because no later claim about acceptance or a certificate could hold
    // for it.
    const std::string server = setting.ServerGet();
    const std::string port = std::to_string(setting.PortGet());
    if (setting.TransModeGet() != 0) {
        return "the message was sent over UDP to " + server + " port " + port +
               "; UDP acknowledges nothing, so whether anything listens there is not known";
    }
    if (setting.SSLGet() != 0) {
        return server + " port " + port + " took the message over TLS, with a certificate that " +
               setting.CertPathGet() + " trusts, issued for " + server;
    }
    return server + " accepted a TCP connection on port " + port + " and took the message";
}

// Why the test cannot run at all, found before it costs the library's waits.
std::string CannotRun() {
    struct stat info {};
    // Checked before the user id, so a host without the scripts is told so even when the caller is
    // not root.
    if (stat(kTestScript, &info) != 0 || access(kTestScript, X_OK) != 0) {
        return std::string("the test scripts are not installed at ") + kScriptDir +
               " (install the package, or cmake --install as root)";
    }
    if (geteuid() != 0) {
        return "needs root: the test daemon works in /run and /tmp at fixed paths";
    }
    return "";
}

}  // namespace

int RunTest(const std::optional<std::string> &file, const SettingOptions &options,
            const Output &output) {
    std::string path;
    if (!ResolveFile(file, &path)) {
        return kExitFailed;
    }
    VornSyslogSetting setting;
    std::string why;
    // Without FILE the service's file is the base, when there is one.
    const Missing missing =
        !file && options.server && options.port ? Missing::kGivesDefaults : Missing::kIsError;
    // A missing file is passed over just when no FILE was named and both --server and --port were
    // given; the other settings then keep the object's initial values. With --server alone, a
    // missing file is an error.
    if (!LoadSettings(path, missing, &setting, &why)) {
        Complain(path + ": " + why +
                 (file ? "" : " (the service's settings file; or give --server and --port)"));
        return kExitFailed;
    }
    // Applied after the load so that the options win. The conflict check has to follow, since an
    // option can clash with a value that came from the file.
    ApplySettingOptions(options, &setting);
    const std::string conflict = CheckCombination(setting);
    if (!conflict.empty()) {
        Complain(conflict);
        return kExitUsage;
    }

    nlohmann::json result = {{"settings", SettingsJson(setting)}};
    result["settings"]["file"] = path;
    const std::string cannot = CannotRun();
    std::vector<std::string> reasons;
    std::vector<ScriptLine> lines;
    // Stays -1 when the test cannot run, so that case counts as not passed.
    int answer = -1;
    if (!cannot.empty()) {
        reasons.push_back(cannot);
    } else {
        std::cerr << "vornsyslogctl: testing " << Describe(setting) << ", this takes a few seconds"
                  << std::endl;
        // Has to exist before the send, as the scripts find its socket through the environment.
        ScriptLogListener listener(output.verbose);
        // LOG_PERROR copies what this process logs through syslog to stderr; the fallback reason
        // further down refers to those lines.
        openlog("vornsyslogctl", LOG_PERROR, LOG_USER);
        answer = setting.SendTestLogMsg();
        closelog();
        lines = listener.Stop();
        const ReasonContext context = TestScriptNames(setting);
        for (const ScriptLine &line : lines) {
            // Lines with other tags do not become reasons, but they still appear in
            // "script_lines".
            if (line.tag == "vorn-testscript") {
                reasons.push_back(UserReason(line.text, context));
            }
        }
    }
    const bool passed = answer == 0;
    if (passed) {
        result["meaning"] = PassMeaning(setting);
    } else if (reasons.empty()) {
        // Covers a failure for which the test script logged nothing, so the report does not end in
        // an empty list of reasons.
        reasons.push_back(
            "no test message was taken by the test daemon (see the library's lines "
            "above)");
    }
    if (output.json) {
        result["passed"] = passed;
        // The script may have logged lines during a test that passed; they are not reported as
        // reasons then.
        result["reasons"] = passed ? std::vector<std::string>{} : reasons;
        result["script_lines"] = lines;
        PrintJson(result);
    } else if (passed) {
        std::cout << "connection test passed: " << PassMeaning(setting) << std::endl;
    } else {
        std::string joined;
        for (const std::string &reason : reasons) {
            joined += (joined.empty() ? "" : "; ") + reason;
        }
        std::cout << "connection test failed: " << joined << std::endl;
    }
    return passed ? kExitOk : kExitFailed;
}

}  // namespace vornctl
