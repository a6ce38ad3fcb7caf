/*
 * Checks how lines logged by the shell scripts become messages for the user of the command line
 * tool. One group feeds a script line and a context to UserReason and compares the rewritten text,
 * in which script variables and file keys turn into options with their values. The other checks
 * the earlier step, where ParseScriptLine cuts a logged datagram into its tag and text.
 */
#include "reasons.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "script_log.h"

namespace {

// These values reappear in the expected reasons: port 5999, the /x.pem path and the facility list.
// SSLSet(1) is shown as "--tls on".
VornSyslogSetting TlsSetting() {
    VornSyslogSetting setting;
    setting.ServerSet("127.0.0.1");
    setting.PortSet(5999);
    setting.SSLSet(1);
    setting.CertPathSet("/x.pem");
    setting.FacilityStrSet("auth,ntpx");
    return setting;
}

struct Case {
    const char *name;
    // Chooses the vocabulary the line is read in: the run script's file keys when true, the test
    // script's variables when false.
    bool run_script;
    std::string line;
    std::string reason;
};

void PrintTo(const Case &c, std::ostream *out) {
    *out << c.name;
}

class UserReasonTest : public ::testing::TestWithParam<Case> {};

TEST_P(UserReasonTest, NamesTheOptionAndItsValue) {
    // A local that outlives the call to UserReason, since RunScriptNames is handed a pointer to
    // it.
    VornSyslogSetting setting = TlsSetting();
    const vornctl::ReasonContext context =
        GetParam().run_script ? vornctl::RunScriptNames(&setting, "/etc/vorn/syslogclient.conf")
                              : vornctl::TestScriptNames(setting);
    EXPECT_EQ(vornctl::UserReason(GetParam().line, context), GetParam().reason);
}

// A line naming both address and port is reported under --port, with the server moved into the
// sentence. Lines without a known name come back untouched. For the run script the key and file
// are added at the end, so server_facfilter becomes "--facilities auth,ntpx: ..." followed by
// "(server_facfilter in /etc/vorn/syslogclient.conf)".
INSTANTIATE_TEST_SUITE_P(
    Lines, UserReasonTest,
    ::testing::Values(
        Case{"ClosedPortNamesPortAndServer", false,
             "SYSLOGNG_CLIENT_IP/SYSLOGNG_CLIENT_PORT: no TCP connection to the server",
             "--port 5999: no TCP connection to 127.0.0.1"},
        Case{"NoTlsSession", false,
             "SYSLOGNG_CLIENT_IP/SYSLOGNG_CLIENT_PORT: no TLS session with the server",
             "--port 5999: no TLS session with 127.0.0.1"},
        Case{"MissingCaFile", false, "SYSLOGNG_CLIENT_CA_FILE_PATH refused: no readable file there",
             "--ca /x.pem: not a readable file"},
        Case{
            "UntrustedCertificate", false,
            "SYSLOGNG_CLIENT_CA_FILE_PATH: the server's certificate is not trusted by this CA file",
            "--ca /x.pem: the server's certificate is not trusted by this CA file"},
        Case{"UnresolvedName", false, "SYSLOGNG_CLIENT_IP: the host name does not resolve",
             "--server 127.0.0.1: the host name does not resolve"},
        Case{"SwitchShownAsOption", false,
             "SYSLOGNG_CLIENT_SSL refused: TLS over udp is not possible",
             "--tls on: TLS over udp is not possible"},
        Case{"LineWithoutSettingStays", false, "cannot make /run/vorn-syslogclient-test",
             "cannot make /run/vorn-syslogclient-test"},
        Case{"UnknownNameStays", false, "SOMETHING_ELSE: broken", "SOMETHING_ELSE: broken"},
        Case{"RunScriptKeyNamesFile", true, "server_facfilter refused: unknown name \"ntpx\"",
             "--facilities auth,ntpx: unknown name \"ntpx\" (server_facfilter in "
             "/etc/vorn/syslogclient.conf)"},
        Case{"EmptyValueQuoted", true, "server_sevfilter refused: unknown name \"\"",
             "--severities \"\": unknown name \"\" (server_sevfilter in "
             "/etc/vorn/syslogclient.conf)"}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

TEST(UserReasonTest, FileThatDidNotLoadNamesOnlyTheOption) {
    // A null setting means there are no values to show, so the option stands alone as "--port:",
    // while the key and file are still named to tell the user where to look.
    const vornctl::ReasonContext context = vornctl::RunScriptNames(nullptr, "/s.conf");
    EXPECT_EQ(
        vornctl::UserReason("server_port refused: not a decimal port from 1 to 65535", context),
        "--port: not a decimal port from 1 to 65535 (server_port in /s.conf)");
}

// A raw datagram as logged, with the tag and text expected from it.
struct LineCase {
    const char *name;
    std::string datagram;
    std::string tag;
    std::string text;
};

void PrintTo(const LineCase &c, std::ostream *out) {
    *out << c.name;
}

class ParseScriptLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ParseScriptLineTest, SplitsTagAndText) {
    const vornctl::ScriptLine line = vornctl::ParseScriptLine(GetParam().datagram);
    EXPECT_EQ(line.tag, GetParam().tag);
    EXPECT_EQ(line.text, GetParam().text);
}

// The priority and time are dropped, including a one-digit day padded with a second space. A
// process id such as [42] is cut from the tag and a final newline from the text. The first case
// has more colons in its text, so the split must stop after the tag. With no tag found, the whole
// datagram is kept as text, "<11>" included.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, ParseScriptLineTest,
    ::testing::Values(LineCase{"LoggerFormat",
                               "<11>Dec 24 13:16:08 vorn-testscript: SYSLOGNG_CLIENT_IP: x: y",
                               "vorn-testscript", "SYSLOGNG_CLIENT_IP: x: y"},
                      LineCase{"WithPid", "<11>Dec  4 01:02:03 vorn-syslogclient[42]: refused\n",
                               "vorn-syslogclient", "refused"},
                      LineCase{"NoTag", "<11>just text", "", "just text"}),
    [](const ::testing::TestParamInfo<LineCase> &info) { return std::string(info.param.name); });

}  // namespace
