// api_consumer_cpp DIR [live]: every call of vornsc.h from C++, handles owned by unique_ptr, as
// a C++ host would hold them. "live" as for the C program (api_consumer.c).
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vornsc.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs each library call from C++ and counts the checks that go wrong. The main function covers
// what needs no server: bad values one by one, a save and load round trip, and a test refused for
// its port. With "live" it goes on to Live, which expects a receiver on port 5140 of the loopback,
// none on 5141, and root. Raw handles come back through out parameters and go into Owned, where
// overload resolution picks the matching free function. Expect adds to one shared count, and that
// count decides the exit status.
struct Free {
    void operator()(vornsc_problems *p) const { vornsc_problems_free(p); }
    void operator()(vornsc_settings *p) const { vornsc_settings_free(p); }
    void operator()(vornsc_test *p) const { vornsc_test_free(p); }
    void operator()(vornsc_status *p) const { vornsc_status_free(p); }
};
// unique_ptr skips its deleter for a null pointer, so an out parameter that stayed null can be
// wrapped too.
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// A plain int is enough: the threads in Live only fill their own Outcome, and the forked child
// never calls Expect.
int failures = 0;

// Counts a failure and goes on, so later steps must cope with an earlier one that failed, as
// "started" does in Live.
void Expect(bool ok, const std::string &what) {
    std::cout << (ok ? "ok: " : "FAIL: ") << what << "\n";
    failures += ok ? 0 : 1;
}

// result stays -1 when the test could not be started; key is a string of its own because the
// handle is freed before the caller looks.
struct Outcome {
    int result = -1;
    std::string key;
};

Outcome Test(const std::vector<vornsc_pair> &pairs, unsigned flags = 0) {
    vornsc_test *raw = nullptr;
    if (vornsc_test_start(pairs.data(), pairs.size(), flags, &raw) != VORNSC_OK) {
        return {};
    }
    Owned<vornsc_test> test(raw);
    vornsc_test_wait(test.get(), 60000);
    // The returned Outcome is built before test goes out of scope, so the key is copied while its
    // handle is still alive.
    return {vornsc_test_result(test.get()), vornsc_test_key(test.get())};
}

// Answers the state, -1 when the status cannot be read, or -2 when a counter is given to a caller
// who should not get one: a count of 12 is right for root with a running forwarder, but gives -2
// for uid 65534.
int StatusState() {
    vornsc_status *raw = nullptr;
    if (vornsc_status_read(&raw) != VORNSC_OK) {
        return -1;
    }
    Owned<vornsc_status> status(raw);
    const int state = vornsc_status_state(status.get());
    const bool counters_known = vornsc_status_counter(status.get(), VORNSC_COUNTER_PROCESSED) >= 0;
    // Counters are root's, and only for a forwarder that runs.
    return counters_known && (geteuid() != 0 || state != VORNSC_STATE_RUNNING) ? -2 : state;
}

void Live() {
    const std::vector<vornsc_pair> receiver = {{"server_addr", "127.0.0.1"},
                                               {"server_port", "5140"}};
    Expect(Test(receiver).result == VORNSC_RESULT_DELIVERED, "test delivered");
    const Outcome closed = Test({{"server_addr", "127.0.0.1"}, {"server_port", "5141"}});
    Expect(closed.result == VORNSC_RESULT_FAILED && closed.key == "server_port",
           "closed port fails with server_port");

    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A port of the kernel's choosing: a fixed one may be held by another test running at once.
    socklen_t length = sizeof(address);
    // Port 0 in the zeroed address lets the kernel choose, and getsockname then writes the choice
    // back into address. The backlog completes connections without any accept().
    const bool listening =
        bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
        listen(silent, 4) == 0 &&
        getsockname(silent, reinterpret_cast<sockaddr *>(&address), &length) == 0;
    // Kept in a named string because the pair below holds only its pointer.
    const std::string silent_port = std::to_string(ntohs(address.sin_port));
    // Over TCP, so that nothing known early (the TLS check of a CA file without a certificate)
    // ends the test before the cancel: the server takes the connection and never closes it.
    const std::vector<vornsc_pair> tls = {{"server_addr", "127.0.0.1"},
                                          {"server_port", silent_port.c_str()}};
    vornsc_test *raw = nullptr;
    const bool started = listening && vornsc_test_start(tls.data(), tls.size(), 0, &raw) == 0;
    Owned<vornsc_test> test(raw);
    // Polls for at most 500 times 10 ms, about 5 s, so that the cancel meets a test already under
    // way.
    for (int i = 0; started && i < 500 && vornsc_test_stage(test.get()) < VORNSC_STAGE_RESOLVING;
         ++i) {
        usleep(10000);
    }
    // The wait stands between cancel and result so that the result is read from a test that has
    // ended; "started" comes first to keep a null handle out of these calls.
    Expect(started && vornsc_test_cancel(test.get()) == VORNSC_OK &&
               vornsc_test_wait(test.get(), 60000) == VORNSC_OK &&
               vornsc_test_result(test.get()) == VORNSC_RESULT_CANCELLED,
           "test cancelled");
    // Frees the cancelled test before its server socket closes and before the next tests begin.
    test.reset();
    close(silent);

    for (const unsigned flags : {0U, unsigned{VORNSC_TEST_WAIT_BUSY}}) {
        Outcome first;
        Outcome second;
        std::thread one([&] { first = Test(receiver, flags); });
        std::thread two([&] { second = Test(receiver, flags); });
        one.join();
        two.join();
        const bool both =
            first.result == VORNSC_RESULT_DELIVERED && second.result == VORNSC_RESULT_DELIVERED;
        // The != holds when exactly one is busy, and the other must then have delivered: busy with
        // failed does not pass.
        const bool one_busy =
            (first.result == VORNSC_RESULT_BUSY) != (second.result == VORNSC_RESULT_BUSY) &&
            (first.result == VORNSC_RESULT_DELIVERED || second.result == VORNSC_RESULT_DELIVERED);
        // Without the flag the answer depends on whether the two tests overlap, so both outcomes
        // count; with it, both must deliver.
        Expect(flags == 0 ? both || one_busy : both,
               flags == 0 ? "two threads: one busy or both delivered" : "two threads waiting");
    }

    Expect(StatusState() >= 0, "status as root");
    const pid_t child = fork();
    if (child == 0) {
        // The group goes first, since without root's uid it could no longer be changed. This
        // happens in a child because the parent still needs root for the restart below. _exit
        // keeps the child from printing its copy of buffered output again.
        _exit(setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0
                  ? StatusState()
                  : 100);
    }
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    // An exit status keeps eight bits, so -1 arrives as 255 and -2 as 254; hence the upper bound
    // instead of a test for negative values.
    Expect(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) <= VORNSC_STATE_STOPPED,
           "status as nobody");
    vornsc_problems *reasons_raw = nullptr;
    const int answer = vornsc_service(VORNSC_SERVICE_RESTART, &reasons_raw);
    Owned<vornsc_problems> reasons(reasons_raw);
    // A restart may fail on this machine, but then it has to give at least one reason.
    Expect(answer == VORNSC_OK ||
               (answer == VORNSC_E_FAILED && vornsc_problems_count(reasons.get()) > 0),
           "service restart answers with its reasons");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::cerr << "usage: api_consumer_cpp DIR [live]\n";
        return 2;
    }
    const char *keys[] = {"server_enable",    "server_addr",     "server_port",
                          "server_trans",     "server_ssl",      "server_ca_path",
                          "server_facfilter", "server_sevfilter"};
    const char *bad[] = {"on", "a..b", "65536", "sctp", "yes", "/no such", "mailer", "panic,x"};
    // keys and bad are read in parallel, so an entry added to one needs its partner and a new
    // bound here. Index 2, for example, pairs server_port with 65536, one above the highest port.
    for (std::size_t i = 0; i < 8; ++i) {
        const vornsc_pair pair = {keys[i], bad[i]};
        vornsc_problems *raw = nullptr;
        const int answer = vornsc_check(&pair, 1, 0, &raw);
        Owned<vornsc_problems> problems(raw);
        // The count is checked before index 0 is read, and each pair is checked alone so that
        // exactly one problem is right.
        Expect(answer == VORNSC_E_INVALID && vornsc_problems_count(problems.get()) == 1 &&
                   std::string(vornsc_problem_key(problems.get(), 0)) == keys[i] &&
                   vornsc_problem_code(problems.get(), 0) != 0 &&
                   *vornsc_problem_message(problems.get(), 0) != '\0',
               std::string("check names ") + keys[i]);
    }
    const std::string path = std::string(argv[1]) + "/cpp.conf";
    const vornsc_pair change[] = {{"server_enable", "no"}, {"server_trans", "udp"}};
    Expect(vornsc_settings_save(path.c_str(), change, 2, nullptr) == VORNSC_OK, "settings save");
    vornsc_settings *raw = nullptr;
    const int loaded = vornsc_settings_load(path.c_str(), &raw);
    Owned<vornsc_settings> settings(raw);
    // All 8 keys are listed although only two were saved, and index 0 shows that the order starts
    // with server_enable.
    Expect(loaded == VORNSC_OK && vornsc_settings_count(settings.get()) == 8 &&
               std::string(vornsc_settings_get(settings.get(), "server_trans")) == "udp" &&
               std::string(vornsc_settings_key(settings.get(), 0)) == "server_enable" &&
               std::string(vornsc_settings_value(settings.get(), 0)) == "no",
           "settings load");
    // The start itself must succeed here: the bad port is reported through the test's result, and
    // an Outcome left at -1 would fail the check.
    const Outcome refused = Test({{"server_addr", "192.0.2.1"}, {"server_port", "0"}});
    Expect(refused.result == VORNSC_RESULT_FAILED && refused.key == "server_port",
           "refused settings end the test at once");
    (void)vornsc_test_fd(nullptr);
    (void)vornsc_test_reason(nullptr);
    if (argc > 2 && std::string(argv[2]) == "live") {
        Live();
    }
    return failures == 0 ? 0 : 1;
}
