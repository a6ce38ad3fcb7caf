// The forwarder's configuration from a settings file: a file without the extension keys gives
// the text it always gave, byte for byte; the extension keys add to it and are checked first.
#include "forwarder/forwarder_config.h"
#include "forwarder/forwarder_run_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using vorn::helper::ConfigPlace;
using vorn::helper::ConfigText;
using vorn::helper::ForwarderSettings;
using vorn::helper::LoadForwarderSettings;
using vorn::helper::Reason;

// A later line wins over an earlier one with the same key. The tests rely on this when they append
// to these eight: server_ssl is "0" here, and the "1" from Pair() replaces it.
const char kEight[] =
    "server_enable=\"yes\"\n"
    "server_addr=\"192.0.2.10\"\n"
    "server_port=\"601\"\n"
    "server_trans=\"tcp\"\n"
    "server_ssl=\"0\"\n"
    "server_ca_path=\"\"\n"
    "server_facfilter=\"auth,local0\"\n"
    "server_sevfilter=\"err\"\n";

// What the forwarder writes for these eight keys, as it did before the extension keys existed
// (the source is the handed-over log socket, and syslog-ng's own trouble goes to the helper),
// with the host's own name in every record and a BSD record over TCP kept to one line.
const char kBefore[] =
    "@version: 3.38\n"
    "# Made by the forwarding service from @DIR@/settings.conf; rewritten on every start.\n"
    "# Log socket: /dev/log\n"
    "# Destination: server=192.0.2.10 port=601 transport=tcp tls=0\n"
    "# Queue: /var/spool/vorn\n"
    "options { keep-hostname(no); chain-hostnames(no); use-dns(no); pass-unix-credentials(no); "
    "time-reopen(2); threaded(no); };\n"
    "source s_vorn_local { systemd-syslog(log-fetch-limit(1000) log-iw-size(10000)); };\n"
    "filter f_vorn_forward { facility(auth, local0) and level(err); };\n"
    "options { log-msg-size(262144); };\n"
    "rewrite r_vorn_one_line { subst(\"\\r\", \"#015\", value(\"MESSAGE\") type(\"string\") "
    "flags(substring, global)); subst(\"\\n\", \"#012\", value(\"MESSAGE\") type(\"string\") "
    "flags(substring, global)); };\n"
    "destination d_vorn_forward { network(\"192.0.2.10\" port(601) transport(\"tcp\") "
    "keep-alive(no) persist-name(\"d_vorn_forward\") disk-buffer(reliable(yes) "
    "disk-buf-size(1048576) mem-buf-size(1048576) dir(\"/var/spool/vorn\"))); };\n"
    "log { source(s_vorn_local); filter(f_vorn_forward); rewrite(r_vorn_one_line); "
    "destination(d_vorn_forward); };\n"
    "source s_vorn_internal { internal(); };\n"
    "filter f_vorn_trouble { level(warning..emerg) or (level(notice..emerg) and "
    "message(\"connection|tls|ssl|certificate|disk-buffer|queue\" flags(ignore-case)) and not "
    "message(\"established|accepted|reload\" flags(ignore-case))); };\n"
    "destination d_vorn_note { program(\"/usr/vorn/syslogclient/scripts/vornsyslogclient-helper "
    "note-errors\" template(\"${MSG}\\n\") throttle(5) log-fifo-size(100)); };\n"
    "log { source(s_vorn_internal); filter(f_vorn_trouble); destination(d_vorn_note); };\n";

// Writes a settings file in a directory of its own, loads it and turns it into configuration text,
// without starting a forwarder. Load() has to succeed before Text(), which works on the settings
// that Load() filled.
class ForwarderConfig : public testing::Test {
  protected:
    std::string File() const { return dir_.Path("settings.conf"); }
    // Truncates, so the latest call gives the whole file; the temporary stream closes it before
    // the caller loads it.
    void Write(const std::string &text) { std::ofstream(File(), std::ios::trunc) << text; }
    bool Load(ForwarderSettings *settings, std::vector<Reason> *reasons) {
        return LoadForwarderSettings(File(), settings, reasons);
    }
    // The values set here have to agree with kBefore: 1048576 comes back as
    // disk-buf-size(1048576), for example, and queue_dir as the dir(...) beside it.
    std::string Text(const ForwarderSettings &settings) {
        ConfigPlace place;
        place.settings_file = File();
        place.log_socket = "/dev/log";
        place.queue_dir = "/var/spool/vorn";
        place.disk_buffer_size = 1048576;
        place.helper = "/usr/vorn/syslogclient/scripts/vornsyslogclient-helper";
        const auto text = ConfigText(settings, place);
        // Not an ASSERT, which cannot be used in a function that returns a value; value_or() then
        // keeps an absent text from being dereferenced.
        EXPECT_TRUE(text.has_value());
        std::string shown = text.value_or("");
        const std::string dir = dir_.path();
        // The directory's name is not known in advance, so it is replaced before the text is
        // compared: "<dir>/settings.conf" becomes "@DIR@/settings.conf". Each round removes one
        // occurrence and "@DIR@" brings in no new one, so searching from the start again comes to
        // an end.
        for (std::size_t at = shown.find(dir); at != std::string::npos; at = shown.find(dir)) {
            shown.replace(at, dir.size(), "@DIR@");
        }
        return shown;
    }
    // Makes one self-signed certificate that serves both as the CA file and as the client
    // certificate, and returns the lines to append to the settings. Mode 600 is needed because a
    // key its group may read is refused. The key belongs to the user running the test, which is
    // why the tests that load this pair skip unless they run as root.
    std::string Pair() {
        const std::string made =
            "cd " + dir_.path() +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout c.key -out c.pem -days 2 "
            "-subj /CN=client 2>/dev/null && chmod 600 c.key";
        EXPECT_EQ(std::system(made.c_str()), 0);
        return "server_ssl=\"1\"\nserver_ca_path=\"" + dir_.Path("c.pem") +
               "\"\nserver_cert_path=\"" + dir_.Path("c.pem") + "\"\nserver_key_path=\"" +
               dir_.Path("c.key") + "\"\n";
    }
    TempDir dir_;
};

TEST_F(ForwarderConfig, FileWithoutTheNewKeysGivesTheTextAsBefore) {
    Write(kEight);
    ForwarderSettings settings;
    std::vector<Reason> reasons;
    ASSERT_TRUE(Load(&settings, &reasons));
    // Compares the whole text, so a moved line or a changed space in the output fails as well.
    EXPECT_EQ(Text(settings), kBefore);
}

// The second address is no valid host name, so loading succeeds only as long as a destination that
// is off goes unchecked. Naming rfc3164 outright has to give the same text as leaving the format
// out.
TEST_F(ForwarderConfig, DefaultFormatAndSecondOffGiveTheTextAsBefore) {
    Write(std::string(kEight) + "server_format=\"rfc3164\"\nserver2_enable=\"no\"\n" +
          "server2_addr=\"not a name\"\n");
    ForwarderSettings settings;
    std::vector<Reason> reasons;
    // The streamed message is evaluated only when the assertion fails; at() throws on an empty
    // list where [] would be undefined.
    ASSERT_TRUE(Load(&settings, &reasons)) << reasons.at(0).key << ": " << reasons.at(0).text;
    EXPECT_EQ(Text(settings), kBefore);
}

TEST_F(ForwarderConfig, SecondDestinationHasItsOwnQueueAndTheSameFilter) {
    Write(std::string(kEight) +
          "server2_enable=\"yes\"\nserver2_addr=\"192.0.2.20\"\nserver2_port=\"602\"\n"
          "server2_trans=\"tcp\"\nserver2_ssl=\"0\"\nserver2_format=\"rfc5424\"\n");
    ForwarderSettings settings;
    std::vector<Reason> reasons;
    ASSERT_TRUE(Load(&settings, &reasons)) << reasons.at(0).key << ": " << reasons.at(0).text;
    const std::string text = Text(settings);
    // The first destination is written as before; the second beside it.
    EXPECT_NE(text.find("destination d_vorn_forward { network(\"192.0.2.10\" port(601)"),
              std::string::npos)
        << text;
    // frac-digits and the template come with server2_format="rfc5424"; the first destination,
    // which names no format, has neither in kBefore.
    EXPECT_NE(text.find("destination d_vorn_forward2 { network(\"192.0.2.20\" port(602) "
                        "transport(\"tcp\") frac-digits(6) template("),
              std::string::npos)
        << text;
    // syslog-ng keeps a destination's state under its persist name, so the two destinations need
    // different ones.
    EXPECT_NE(text.find(" keep-alive(no) persist-name(\"d_vorn_forward2\") "
                        "disk-buffer(reliable(yes)"),
              std::string::npos)
        << text;
    // The filter is followed directly by the destination: the one-line rewrite seen in kBefore
    // belongs to BSD records over TCP and has no place in this RFC 5424 path.
    EXPECT_NE(text.find("log { source(s_vorn_local); filter(f_vorn_forward); "
                        "destination(d_vorn_forward2); };"),
              std::string::npos)
        << text;
}

TEST_F(ForwarderConfig, MutualTlsAndRfc5424AreWrittenForTheFirstDestination) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the key's owner is checked as root";
    }
    // server_trans stays "tcp" and the port stays 601; the server_ssl="1" that Pair() adds is what
    // turns the transport into "tls".
    Write(std::string(kEight) + Pair() + "server_format=\"rfc5424\"\n");
    ForwarderSettings settings;
    std::vector<Reason> reasons;
    ASSERT_TRUE(Load(&settings, &reasons)) << reasons.at(0).key << ": " << reasons.at(0).text;
    EXPECT_NE(Text(settings).find("destination d_vorn_forward { network(\"192.0.2.10\" port(601) "
                                  "transport(\"tls\") tls(ca-file(\"@DIR@/c.pem\") "
                                  "cert-file(\"@DIR@/c.pem\") key-file(\"@DIR@/c.key\") "
                                  "peer-verify(required-trusted)) frac-digits(6) template("),
              std::string::npos);
    // syslog-ng's own start line goes to the TLS server, so that the handshake is at the start.
    EXPECT_NE(Text(settings).find("log { source(s_vorn_internal); filter(f_vorn_started); "
                                  "destination(d_vorn_forward); };"),
              std::string::npos);
}

// Where systemd runs, the source is the journal: the attribution it keeps, flow control so that
// the cursor never passes what the queue does not hold, and no log socket or relay at all.
TEST_F(ForwarderConfig, JournalSourceKeepsItsFieldsAndTheCursorWaitsForTheQueue) {
    Write(kEight);
    ForwarderSettings settings;
    std::vector<Reason> reasons;
    ASSERT_TRUE(Load(&settings, &reasons));
    // Filled in by hand, since Text() sets a log socket and no journal. A relay is named as well,
    // so the search for "unix-dgram" further down shows that the journal source leaves it out.
    ConfigPlace place;
    place.settings_file = File();
    place.queue_dir = "/var/spool/vorn";
    place.disk_buffer_size = 1048576;
    place.helper = "/usr/vorn/syslogclient/scripts/vornsyslogclient-helper";
    place.journal = true;
    place.relay = "dgram";
    place.host_log = "/run/host-log";
    const std::string text = ConfigText(settings, place).value_or("");
    // Each part is looked up by itself, so their order among each other is not checked. The last
    // one is a whole log path and does fix an order: the journal rewrite comes before the filter,
    // because the filter has to see the facility that the rewrite sets.
    for (const char *part :
         {"# Log socket: journal\n",
          "source s_vorn_local { systemd-journal(prefix(\".journald.\") default-facility(user) ",
          "set-facility(\"kern\" condition(\"${.journald._TRANSPORT}\" eq \"kernel\" and "
          "\"${.journald.SYSLOG_FACILITY}\" eq \"\"))",
          "set(\"${.journald._COMM}\" value(\"PROGRAM\") condition("
          "\"${.journald.SYSLOG_IDENTIFIER}\" eq \"\"))",
          "set(\"${.journald._PID}\" value(\"PID\"))",
          // One record per entry, as from the log socket.
          "log { source(s_vorn_local); rewrite(r_vorn_journal); filter(f_vorn_forward); "
          "rewrite(r_vorn_one_line); destination(d_vorn_forward); flags(flow-control); };\n"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\nin:\n" << text;
    }
    // f_vorn_boot is absent because only_boot has not been set yet; the same place gives that
    // filter once it is.
    for (const char *absent : {"systemd-syslog", "unix-dgram", "f_vorn_boot"}) {
        EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\nin:\n" << text;
    }
    // The run file beside it names the journal as its source.
    vorn::helper::RunFile run;
    // Written to a file and read back, so the writer and the reader have to agree on the name that
    // stands for the journal.
    run.log_socket = vorn::helper::kJournalSource;
    run.queue_dir = "/var/spool/vorn";
    run.first = {"192.0.2.10", 601, "tcp", 0};
    const std::string file = dir_.Path("forward.run");
    ASSERT_TRUE(vorn::helper::WriteRunFile(file, run));
    vorn::helper::RunFile read;
    ASSERT_TRUE(vorn::helper::ReadRunFile(file, &read));
    EXPECT_EQ(read.log_socket, vorn::helper::kJournalSource);

    // No cursor kept yet: this boot's entries only; a boot id that is not one is never pasted.
    place.only_boot = "0f19625b60f44f77881ef3e5c303e9b6";
    const std::string first = ConfigText(settings, place).value_or("");
    EXPECT_NE(first.find("filter f_vorn_boot { \"${.journald._BOOT_ID}\" eq "
                         "\"0f19625b60f44f77881ef3e5c303e9b6\"; };\nfilter"),
              std::string::npos)
        << first;
    // The boot filter comes first in the path, so entries of other boots are dropped before they
    // are rewritten.
    EXPECT_NE(first.find("log { source(s_vorn_local); filter(f_vorn_boot); rewrite("),
              std::string::npos)
        << first;
    // The quote in this value would close the string in the filter and begin a statement of its
    // own. The answer has to be no text at all, not a text with the value escaped or left out.
    place.only_boot = "0f19625b\"); program(\"x";
    EXPECT_FALSE(ConfigText(settings, place).has_value());
}

struct RefusedCase {
    const char *name;
    const char *extra;  // added to the eight keys and a client pair over TLS
    const char *key;
    // A part of the reason's wording, so a reworded message in the loader has to be matched in the
    // table below.
    const char *says;
};

std::ostream &operator<<(std::ostream &out, const RefusedCase &item) {
    return out << item.name;
}

// WithParamInterface and not TestWithParam, because ForwarderConfig is already a testing::Test and
// a second base of that kind would make its members ambiguous.
class ForwarderConfigRefused : public ForwarderConfig,
                               public testing::WithParamInterface<RefusedCase> {};

TEST_P(ForwarderConfigRefused, NamesTheKeyAtFault) {
    // Without root the chown below would fail, and the pair's own key would be refused for its
    // owner, which would hide the fault that a row is about.
    if (geteuid() != 0) {
        GTEST_SKIP() << "the key's owner is checked as root";
    }
    const RefusedCase &item = GetParam();
    const std::string pair = Pair();
    // The row's lines go last so that they win over both the eight keys and the pair.
    Write(std::string(kEight) + pair + item.extra);
    // Three rows are recognized by name and have no extra lines, so renaming one drops its fault
    // and the load would then succeed. The change has to follow Pair(), which sets the key's mode
    // itself.
    if (std::string(item.name) == "key_readable_by_group") {
        ASSERT_EQ(std::system(("chmod 640 " + dir_.Path("c.key")).c_str()), 0);
    } else if (std::string(item.name) == "key_not_roots") {
        // Only the owner changes; the mode stays 600, so the permission bits cannot be the cause.
        ASSERT_EQ(chown(dir_.Path("c.key").c_str(), 1, 0), 0);
    } else if (std::string(item.name) == "pair_not_matching") {
        // A new key of the same algorithm, with mode 600 again and still root's, so that the only
        // fault left is that it does not belong to c.pem.
        ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -out " + dir_.Path("c.key") +
                               " 2>/dev/null && chmod 600 " + dir_.Path("c.key"))
                                  .c_str()),
                  0);
    }
    ForwarderSettings settings;
    std::vector<Reason> reasons;
    EXPECT_FALSE(Load(&settings, &reasons));
    // Fatal, because reasons[0] on an empty vector is undefined. Only the first reason is
    // compared, so a row has to cause its fault ahead of others it might bring along.
    ASSERT_FALSE(reasons.empty());
    EXPECT_EQ(reasons[0].key, item.key);
    EXPECT_NE(reasons[0].text.find(item.says), std::string::npos) << reasons[0].text;
}

// 65536 is one above the highest port. The paths under /root, /home and /run/user are not created
// here, yet the expected reason is ProtectHome, the systemd setting that hides those directories
// from a service: the place is reported ahead of a missing file. In second_same_as_first the first
// destination uses TLS, from Pair(), and the second does not; the same address, port and transport
// still count as the same destination.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForwarderConfigRefused,
    testing::Values(
        RefusedCase{"server_empty", "server_addr=\"\"\n", "server_addr", "empty"},
        RefusedCase{"port_out_of_range", "server_port=\"65536\"\n", "server_port", "decimal port"},
        RefusedCase{"tls_over_udp", "server_trans=\"udp\"\n", "server_ssl", "udp"},
        RefusedCase{"ca_not_pem", "server_ca_path=\"/etc/passwd\"\n", "server_ca_path",
                    "no PEM certificate"},
        RefusedCase{"key_readable_by_group", "", "server_key_path", "--key"},
        RefusedCase{"key_not_roots", "", "server_key_path", "--key"},
        RefusedCase{"pair_not_matching", "", "server_key_path", "does not match"},
        RefusedCase{"bad_format", "server_format=\"bsd\"\n", "server_format", "rfc5424"},
        RefusedCase{"second_without_port",
                    "server2_enable=\"yes\"\nserver2_addr=\"192.0.2.20\"\nserver2_trans=\"tcp\"\n"
                    "server2_ssl=\"0\"\n",
                    "server2_port", "port"},
        RefusedCase{"second_ca_missing",
                    "server2_enable=\"yes\"\nserver2_addr=\"192.0.2.20\"\nserver2_port=\"6514\"\n"
                    "server2_trans=\"tcp\"\nserver2_ssl=\"1\"\nserver2_ca_path=\"/none.pem\"\n",
                    "server2_ca_path", "no readable file"},
        RefusedCase{"ca_under_root", "server_ca_path=\"/root/ca.pem\"\n", "server_ca_path",
                    "ProtectHome"},
        RefusedCase{"key_under_home", "server_key_path=\"/home/admin/c.key\"\n", "server_key_path",
                    "ProtectHome"},
        RefusedCase{
            "second_ca_under_run_user",
            "server2_enable=\"yes\"\nserver2_addr=\"192.0.2.20\"\nserver2_port=\"6514\"\n"
            "server2_trans=\"tcp\"\nserver2_ssl=\"1\"\nserver2_ca_path=\"/run/user/0/ca.pem\"\n",
            "server2_ca_path", "ProtectHome"},
        // The first destination is 192.0.2.10, port 601, over TCP.
        RefusedCase{"second_same_as_first",
                    "server2_enable=\"yes\"\nserver2_addr=\"192.0.2.10\"\nserver2_port=\"601\"\n"
                    "server2_trans=\"tcp\"\nserver2_ssl=\"0\"\n",
                    "server2_addr", "sent twice"}),
    [](const testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });

}  // namespace
