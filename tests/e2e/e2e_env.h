// The world of one end-to-end test case: a private network namespace with loopback (and an eth0
// when one can be made), the real scripts at their fixed place, syslog-ng receivers on
// loopback, and a listener that collects what the test script writes to the system log.
#ifndef VORN_TESTS_E2E_E2E_ENV_H
#define VORN_TESTS_E2E_E2E_ENV_H

#include <string>
#include <vector>

namespace vorn::test {

class E2eEnv {
  public:
    E2eEnv() = default;
    E2eEnv(const E2eEnv &) = delete;
    E2eEnv &operator=(const E2eEnv &) = delete;
    // Ends every daemon this environment started, whatever state the test left.
    ~E2eEnv();

    // Sets everything up, with an eth0 or without; false with *why when this machine cannot.
    bool SetUp(bool with_eth0, std::string *why);

    // The address the test message should carry: eth0's, or the library's text for none.
    const std::string &ExpectedAddress() const { return expected_address_; }
    const std::string &Dir() const { return dir_; }
    // text with every "@@" replaced by Dir(), so that tables can name the environment's files.
    std::string Resolve(std::string text) const;

    // Makes the CA files and server certificates (ca.pem, other-ca.pem; server, server-other-ca,
    // server-wrong-name) in Dir().
    bool MakeCertificates();
    // A syslog-ng receiver NAME for proto udp, tcp or tls (then with certificate CERT).
    bool StartReceiver(const std::string &name, const std::string &proto,
                       const std::string &address, int port, const std::string &cert = "");
    // Ends receiver NAME so that everything it got is in its file; answers that file's lines.
    std::vector<std::string> StopReceiver(const std::string &name);

    // A network-conditions fixture NAME (netem.py MODE ARGS...), once it listens; "@@" in ARGS
    // stands for Dir(). Its file for lines, where the mode keeps one, is Dir()/NAME.log.
    bool StartFixture(const std::string &name, const std::string &mode_and_args);
    // Ends fixture NAME; answers the lines of its file.
    std::vector<std::string> StopFixture(const std::string &name);

    // The lines that the test script wrote to the system log so far.
    std::vector<std::string> LogLines();

    // Whether the test daemon that the script launches is still running or left its files.
    bool TestDaemonLeftBehind() const;

  private:
    std::string dir_;
    std::string expected_address_;
    int log_fd_ = -1;
    std::vector<std::string> receivers_;
    std::vector<std::string> fixtures_;
};

// Runs a shell command line; answers its exit status, or -1.
int Shell(const std::string &command);

// The lines of a file, empty when there is none.
std::vector<std::string> ReadLines(const std::string &path);

// Of lines, those the test script logged at user.err under its own tag that contain fragment.
std::vector<std::string> TestScriptErrors(const std::vector<std::string> &lines,
                                          const std::string &fragment);

}  // namespace vorn::test

#endif
