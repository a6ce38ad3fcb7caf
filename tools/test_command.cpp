/*
 * Runs one connection test from the command line and reports it as text or JSON. RunTest finds the
 * settings file, lays the command's options over it and turns the merged values into key/value
 * pairs. RunApiTest gives those pairs to the vornsc library, then sleeps on the test's descriptor
 * until the library has a result. Signals reach that loop as bytes in g_signal_pipe, which
 * SignalCancel opens and closes, so only one SignalCancel may exist at a time. Stage progress goes
 * to stderr, the text verdict to stdout.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "api_view.h"
#include "commands.h"
#include "destination_keys.h"
#include "settings_load.h"
#include "settings_view.h"
#include "vornsc.h"

namespace vornctl {
namespace {

// SIGINT, SIGTERM and SIGHUP of the tool become a cancel of the test, so its daemon goes with it.
int g_signal_pipe[2] = {-1, -1};

// Only write() is called, as it may run in a signal handler. The pipe does not block, so a full
// one drops the byte instead of hanging the tool.
void OnSignal(int) {
    // The handler can run between a failed call and the look at its errno, as after poll in
    // RunApiTest, so errno is put back.
    const int saved = errno;
    const char byte = 1;
    (void)!write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

class SignalCancel {
  public:
    SignalCancel() {
        // Without a pipe no handler is installed: fd() gives -1 and signals keep the effect they
        // had before.
        if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            return;
        }
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &old_int_);
        sigaction(SIGTERM, &action, &old_term_);
        sigaction(SIGHUP, &action, &old_hup_);
        armed_ = true;
    }
    ~SignalCancel() {
        // The old handlers come back before the pipe closes; otherwise a late signal would write
        // to a closed descriptor, or to whatever reused its number.
        if (armed_) {
            sigaction(SIGINT, &old_int_, nullptr);
            sigaction(SIGTERM, &old_term_, nullptr);
            sigaction(SIGHUP, &old_hup_, nullptr);
            close(g_signal_pipe[0]);
            close(g_signal_pipe[1]);
        }
    }
    // A copy would restore the handlers and close the pipe twice.
    SignalCancel(const SignalCancel &) = delete;
    SignalCancel &operator=(const SignalCancel &) = delete;
    int fd() const { return armed_ ? g_signal_pipe[0] : -1; }

  private:
    bool armed_ = false;
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
    struct sigaction old_hup_ {};
};

// The stage is the index, so the table must follow the order of the VORNSC_STAGE_ values up to
// CONFIRMED; a new stage needs an entry here and in StageText.
const char *StageName(int stage) {
    static const char *const kNames[] = {"waiting", "resolving", "connecting",
                                         "tls",     "sent",      "confirmed"};
    return stage >= 0 && stage <= VORNSC_STAGE_CONFIRMED ? kNames[stage] : "unknown";
}

const char *StageText(int stage) {
    static const char *const kTexts[] = {"waiting for the test before this one",
                                         "resolving the server's name",
                                         "connecting to the server",
                                         "TLS handshake with the server",
                                         "sending the test message",
                                         "the server confirmed the test message"};
    return stage >= 0 && stage <= VORNSC_STAGE_CONFIRMED ? kTexts[stage] : "";
}

// The default also takes in any value not listed, so a new result code would read as "running"
// until it gets a case.
const char *ResultName(int result) {
    switch (result) {
        case VORNSC_RESULT_DELIVERED:
            return "delivered";
        case VORNSC_RESULT_SENT:
            return "sent";
        case VORNSC_RESULT_FAILED:
            return "failed";
        case VORNSC_RESULT_CANCELLED:
            return "cancelled";
        case VORNSC_RESULT_BUSY:
            return "busy";
        default:
            return "running";
    }
}

// For example, mode 0 with SSL 1 and port 6514 gives "TCP with TLS to HOST port 6514".
std::string Describe(VornSyslogSetting &setting) {
    std::string text = setting.TransModeGet() != 0 ? "UDP" : "TCP";
    if (setting.SSLGet() != 0) {
        text += " with TLS";
    }
    return text + " to " + setting.ServerGet() + " port " + std::to_string(setting.PortGet());
}

// What the test established before it passed, so what a pass tells for the transport.
std::string PassMeaning(VornSyslogSetting &setting) {
    const std::string server = setting.ServerGet();
    const std::string port = std::to_string(setting.PortGet());
    // UDP is looked at first, so the SSL value plays no part in its text.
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

// The defaults describe a test that never began, so a failed start has only the reason to fill in.
struct Outcome {
    int stage = VORNSC_STAGE_WAITING;
    int result = VORNSC_RESULT_FAILED;
    std::string key;
    std::string reason;
};

// Runs the test to its end, printing each stage as it is reached when asked.
Outcome RunApiTest(const Pairs &pairs, bool show_stages) {
    // The entries point into the strings of pairs, which must stay unchanged while api_pairs is in
    // use.
    std::vector<vornsc_pair> api_pairs;
    for (const auto &[key, value] : pairs) {
        api_pairs.push_back({key.c_str(), value.c_str()});
    }
    Outcome outcome;
    vornsc_test *test = nullptr;
    // An admin who runs a test while another runs wants its answer, not "busy"; a signal still
    // cancels the wait.
    const int started =
        vornsc_test_start(api_pairs.data(), api_pairs.size(), VORNSC_TEST_WAIT_BUSY, &test);
    if (started != VORNSC_OK) {
        outcome.reason = started == VORNSC_E_NOMEM ? "out of memory" : "the test could not start";
        return outcome;
    }
    // Lives until the function returns, which is after vornsc_test_free: a signal during that
    // cleanup only writes a byte and does not kill the tool halfway.
    const SignalCancel signals;
    // Only the stages that began: over UDP nothing connects, without TLS there is no handshake.
    unsigned shown = 0;
    bool cancelled = false;
    for (;;) {
        // Stages are printed before the end is looked for, so a test that finished between two
        // wakeups still shows them.
        const unsigned begun = vornsc_test_stages_begun(test);
        for (int stage = VORNSC_STAGE_RESOLVING; show_stages && stage <= VORNSC_STAGE_CONFIRMED;
             ++stage) {
            // Picks stages that began but are not yet printed. With resolving, connecting and tls
            // begun and only resolving shown, this pass prints connecting, then tls.
            if ((begun & ~shown & VORNSC_STAGE_BIT(stage)) != 0) {
                shown |= VORNSC_STAGE_BIT(stage);
                std::cerr << "vornsyslogctl: " << StageText(stage) << std::endl;
            }
        }
        // With 0 this only asks whether the test has ended; the sleeping is done by poll below,
        // which can watch for signals too.
        if (vornsc_test_wait(test, 0) == VORNSC_OK) {
            break;
        }
        pollfd entries[2] = {{vornsc_test_fd(test), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
        // If poll itself fails, the library's own wait takes over and the next pass prints what is
        // left and leaves. EINTR falls through instead: revents are still zero, nothing is read,
        // and the handler's byte wakes the next poll.
        if (poll(entries, signals.fd() >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
            vornsc_test_wait(test, -1);
            continue;
        }
        std::uint64_t count = 0;
        // Takes the wakeup off the descriptor; left there, poll would return at once and the loop
        // would spin.
        if ((entries[0].revents & POLLIN) != 0) {
            (void)!read(entries[0].fd, &count, sizeof count);
        }
        // Cancelling does not leave the loop. It goes on until the library reports the end, and
        // the outcome is what the library then says.
        if (signals.fd() >= 0 && (entries[1].revents & POLLIN) != 0 && !cancelled) {
            char byte = 0;
            (void)!read(signals.fd(), &byte, 1);
            cancelled = true;
            vornsc_test_cancel(test);
        }
    }
    // Copied into the outcome before the handle they are read from is freed.
    outcome.stage = vornsc_test_stage(test);
    outcome.result = vornsc_test_result(test);
    outcome.key = vornsc_test_key(test);
    outcome.reason = vornsc_test_reason(test);
    // The daemon and its files are gone once this returns.
    vornsc_test_free(test);
    return outcome;
}

}  // namespace

// Returns kExitOk only for a passed test, kExitUsage for values that do not go together, and
// kExitFailed for the rest.
int RunTest(const std::optional<std::string> &file, const SettingOptions &options,
            const Output &output) {
    std::string path;
    // Captures path by reference because ResolveFile fills it later; each refusal reports the path
    // known by then. The JSON shares its keys with a finished test's, so a script can read both
    // alike.
    const auto refuse = [&output, &path](const std::string &reason, int status) {
        Complain(reason);
        if (output.json) {
            PrintJson({{"file", path},
                       {"passed", false},
                       {"result", "failed"},
                       {"stage", StageName(VORNSC_STAGE_WAITING)},
                       {"key", ""},
                       {"option", ""},
                       {"reason", reason}});
        }
        return status;
    };
    std::string why;
    if (!ResolveFile(file, &path, &why)) {
        return refuse(why, kExitFailed);
    }
    VornSyslogSetting setting;
    // Without FILE the service's file is the base, when there is one.
    const Missing missing =
        !file && options.server && options.port ? Missing::kGivesDefaults : Missing::kIsError;
    Pairs loaded;
    // A missing file is accepted only when FILE was left out and both --server and --port were
    // given.
    if (!LoadSettings(path, missing, &setting, &loaded, &why)) {
        return refuse(
            path + ": " + why +
                (file ? "" : " (the service's settings file; or give --server and --port)"),
            kExitFailed);
    }
    Pairs pairs;
    if (options.destination == 2) {
        // The second destination's keys alone: the test runs against it.
        pairs = DestinationPairs(loaded, 2);
        ApplyExtensionOptions(options, 2, &pairs);
        // From here setting speaks of the second destination, so the check and the messages below
        // do too. It must follow the extension options, or it would describe values without them.
        DescribeSecond(pairs, &setting);
    } else {
        // The options go in before PairsOf reads setting; later changes would not reach the tested
        // pairs.
        ApplySettingOptions(options, &setting);
        pairs = PairsOf(setting);
        Pairs extension = DestinationPairs(loaded, 1);
        ApplyExtensionOptions(options, 1, &extension);
        pairs.insert(pairs.end(), extension.begin(), extension.end());
    }
    // Looks at the merged values, since a file's setting and an option can clash only once they
    // are together.
    const std::string conflict = CheckCombination(setting);
    if (!conflict.empty()) {
        return refuse(conflict, kExitUsage);
    }

    // With JSON output stderr carries no progress unless verbose asks for it.
    const bool show_stages = !output.json || output.verbose;
    if (show_stages) {
        std::cerr << "vornsyslogctl: testing " << Describe(setting) << std::endl;
    }
    const Outcome outcome = RunApiTest(pairs, show_stages);
    const bool passed =
        outcome.result == VORNSC_RESULT_DELIVERED || outcome.result == VORNSC_RESULT_SENT;
    // The wording for people; the JSON keeps the library's own reason, with key and option beside
    // it.
    const std::string reason = ReasonText(outcome.key, outcome.reason, pairs);
    if (output.json) {
        nlohmann::json result = {{"settings", SettingsJson(setting)},
                                 {"file", path},
                                 {"passed", passed},
                                 {"result", ResultName(outcome.result)},
                                 {"stage", StageName(outcome.stage)},
                                 {"key", outcome.key},
                                 {"option", OptionOf(outcome.key)},
                                 {"reason", outcome.reason}};
        result["settings"]["file"] = path;
        if (passed) {
            result["meaning"] = PassMeaning(setting);
        }
        PrintJson(result);
    } else if (passed) {
        std::cout << "connection test passed: " << PassMeaning(setting) << std::endl;
    } else if (outcome.result == VORNSC_RESULT_CANCELLED) {
        std::cout << "connection test cancelled" << std::endl;
    } else {
        std::cout << "connection test failed: " << reason << std::endl;
    }
    // A cancelled test exits like a failed one.
    return passed ? kExitOk : kExitFailed;
}

}  // namespace vornctl
