// The extension keys' rules and text: a client certificate pair, the format, a second
// destination. A destination without them is written as before, byte for byte.
#include "rules/extension_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "rules/destination_text.h"
#include "rules/value_rules.h"
#include "support/temp_dir.h"

namespace {

// The base for the TLS cases: complete without a client pair, so each case changes only what it is
// about.
vorn::Destination Tls() {
    vorn::Destination destination;
    destination.server = "logs.example";
    destination.port = 6514;
    destination.tls = true;
    destination.ca_path = "/etc/ssl/ca.pem";
    return destination;
}

struct TextCase {
    const char *name;
    vorn::Destination destination;
    const char *text;  // nullptr: refused
    // RFC 5424's template follows TEXT, before the caller's options; what it makes is checked at
    // a receiver (the forwarding tests).
    bool then_template = false;
};

// Has gtest print the case's name in a failure.
std::ostream &operator<<(std::ostream &out, const TextCase &item) {
    return out << item.name;
}

// Takes the destination by value, so the caller's base is copied. An empty cert or key stands for
// one that was not given.
vorn::Destination With(vorn::Destination destination, const char *cert, const char *key,
                       bool rfc5424) {
    destination.cert_path = cert;
    destination.key_path = key;
    destination.rfc5424 = rfc5424;
    return destination;
}

// The base without TLS, for showing what a client pair does where there is no TLS to use it.
vorn::Destination Tcp() {
    vorn::Destination destination;
    destination.server = "192.0.2.1";
    destination.port = 601;
    return destination;
}

class ExtensionText : public testing::TestWithParam<TextCase> {};

TEST_P(ExtensionText, IsWrittenOrRefused) {
    const TextCase &item = GetParam();
    // The caller's options bring their own leading space and land inside the closing parenthesis
    // of network().
    const auto text = vorn::NetworkDriver(item.destination, " extra(1)");
    if (item.text == nullptr) {
        // The text is streamed only when the check fails, which is just when there is a value to
        // dereference.
        EXPECT_FALSE(text.has_value()) << *text;
    } else {
        ASSERT_TRUE(text.has_value());
        // Without a template the whole text is known and compared in full, so one byte more or
        // less fails.
        if (!item.then_template) {
            EXPECT_EQ(*text, item.text);
            return;
        }
        // The expected text of these cases stops before the last parenthesis of network(), because
        // frac-digits and the template follow within it.
        const std::string start = std::string(item.text) + " frac-digits(6) template(\"";
        EXPECT_EQ(text->substr(0, start.size()), start);
        const std::string end = "\") extra(1))";
        // Without the min, a text shorter than the ending would make the unsigned subtraction
        // wrap, and substr would throw instead of the comparison failing.
        EXPECT_EQ(text->substr(text->size() - std::min(end.size(), text->size())), end);
    }
}

// Refused are half a pair, a pair without TLS, a path that is not absolute, and a quote in a path,
// which would end the quoted string early and let the rest be read as configuration.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtensionText,
    testing::Values(
        TextCase{
            "tls_without_client_pair_as_before", Tls(),
            R"(network("logs.example" port(6514) transport("tls") tls(ca-file("/etc/ssl/ca.pem") peer-verify(required-trusted)) extra(1)))"},
        TextCase{
            "mutual_tls", With(Tls(), "/etc/vorn/c.pem", "/etc/vorn/c.key", false),
            R"(network("logs.example" port(6514) transport("tls") tls(ca-file("/etc/ssl/ca.pem") cert-file("/etc/vorn/c.pem") key-file("/etc/vorn/c.key") peer-verify(required-trusted)) extra(1)))"},
        TextCase{
            "mutual_tls_rfc5424", With(Tls(), "/etc/vorn/c.pem", "/etc/vorn/c.key", true),
            R"(network("logs.example" port(6514) transport("tls") tls(ca-file("/etc/ssl/ca.pem") cert-file("/etc/vorn/c.pem") key-file("/etc/vorn/c.key") peer-verify(required-trusted)))",
            true},
        TextCase{"tcp_rfc5424", With(Tcp(), "", "", true),
                 R"(network("192.0.2.1" port(601) transport("tcp"))", true},
        TextCase{"cert_without_key", With(Tls(), "/etc/vorn/c.pem", "", false), nullptr},
        TextCase{"key_without_cert", With(Tls(), "", "/etc/vorn/c.key", false), nullptr},
        TextCase{"client_pair_without_tls", With(Tcp(), "/c.pem", "/c.key", false), nullptr},
        TextCase{"quote_in_cert", With(Tls(), "/c\").pem", "/c.key", false), nullptr},
        TextCase{"relative_key", With(Tls(), "/c.pem", "c.key", false), nullptr}),
    [](const testing::TestParamInfo<TextCase> &info) { return std::string(info.param.name); });

// The first destination keeps the plain names. For the second, the 2 goes straight after "server",
// not at the end of the key.
TEST(ExtensionKeys, SecondDestinationKeysHaveTheirOwnPrefix) {
    EXPECT_EQ(vorn::KeyOf(1, "server_cert_path"), "server_cert_path");
    EXPECT_EQ(vorn::KeyOf(2, "server_cert_path"), "server2_cert_path");
    EXPECT_EQ(vorn::KeyOf(2, "server_enable"), "server2_enable");
}

// An empty value counts as absent and is accepted. The comparison is exact: neither another case
// nor a trailing space is forgiven.
TEST(ExtensionKeys, FormatIsOneOfTwoOrAbsent) {
    EXPECT_TRUE(vorn::IsFormat(""));
    EXPECT_TRUE(vorn::IsFormat("rfc3164"));
    EXPECT_TRUE(vorn::IsFormat("rfc5424"));
    EXPECT_FALSE(vorn::IsFormat("RFC5424"));
    EXPECT_FALSE(vorn::IsFormat("rfc5424 "));
    EXPECT_FALSE(vorn::IsFormat("json"));
}

// The map plays the settings file, and a key that is not in it is absent, which is not the same as
// present and empty.
struct ValuesCase {
    const char *name;
    std::map<std::string, std::string> file;
    const char *refused_key;  // nullptr: accepted
};

std::ostream &operator<<(std::ostream &out, const ValuesCase &item) {
    return out << item.name;
}

class SecondDestination : public testing::TestWithParam<ValuesCase> {};

TEST_P(SecondDestination, IsAcceptedOrRefusedNamingItsKey) {
    const ValuesCase &item = GetParam();
    // Answers false and leaves the value alone for an absent key, so that ReadExtensionKeys can
    // tell it from an empty one.
    const vorn::KeyReader read = [&item](const std::string &key, std::string *value) {
        const auto found = item.file.find(key);
        if (found == item.file.end()) {
            return false;
        }
        *value = found->second;
        return true;
    };
    vorn::DestinationValues values;
    // Reading comes first and only fills the values; the rules are applied by
    // CheckDestinationValues, which also builds the destination used below.
    vorn::ReadExtensionKeys(2, read, &values);
    vorn::Destination destination;
    std::vector<vorn::KeyReason> reasons;
    const bool accepted = vorn::CheckDestinationValues(2, values, &destination, &reasons);
    if (item.refused_key == nullptr) {
        EXPECT_TRUE(accepted);
        EXPECT_TRUE(reasons.empty());
        // Values that were accepted for an enabled destination must also be ones NetworkDriver can
        // write, or a saved setting could not be turned into configuration.
        if (values.enabled) {
            EXPECT_TRUE(vorn::NetworkDriver(destination, "").has_value());
        }
    } else {
        EXPECT_FALSE(accepted);
        // Must stop the test here, since front() on an empty vector is undefined.
        ASSERT_FALSE(reasons.empty());
        // Only the first reason is compared, so further ones may follow it.
        EXPECT_EQ(reasons.front().key, item.refused_key);
    }
}

const std::map<std::string, std::string> kSecond = {
    {"server2_enable", "yes"}, {"server2_addr", "192.0.2.7"}, {"server2_port", "514"},
    {"server2_trans", "tcp"},  {"server2_ssl", "0"},          {"server2_ca_path", ""}};

// Works on a copy, so the cases do not affect each other. A key that kSecond lacks, such as
// server2_format, is added.
std::map<std::string, std::string> Changed(const std::string &key, const std::string &value) {
    std::map<std::string, std::string> file = kSecond;
    file[key] = value;
    return file;
}

// Switches differ in their words: server2_enable is "yes" or "no", while server2_ssl is "0" or "1"
// and refuses "yes".
INSTANTIATE_TEST_SUITE_P(
    Cases, SecondDestination,
    testing::Values(ValuesCase{"absent", {}, nullptr}, ValuesCase{"tcp", kSecond, nullptr},
                    ValuesCase{"off_with_bad_values", Changed("server2_enable", "no"), nullptr},
                    ValuesCase{"rfc5424", Changed("server2_format", "rfc5424"), nullptr},
                    ValuesCase{"bad_format", Changed("server2_format", "5424"), "server2_format"},
                    ValuesCase{"empty_addr", Changed("server2_addr", ""), "server2_addr"},
                    ValuesCase{"addr_with_quote", Changed("server2_addr", "a\"b"), "server2_addr"},
                    ValuesCase{"port_zero", Changed("server2_port", "0"), "server2_port"},
                    ValuesCase{"bad_transport", Changed("server2_trans", "sctp"), "server2_trans"},
                    ValuesCase{"bad_ssl", Changed("server2_ssl", "yes"), "server2_ssl"},
                    ValuesCase{"tls_over_udp",
                               [] {
                                   // The CA path is a good one, so the clash of TLS with UDP is
                                   // all that is left to refuse, and the reason names the TLS
                                   // switch, not the transport.
                                   auto file = Changed("server2_trans", "udp");
                                   file["server2_ssl"] = "1";
                                   file["server2_ca_path"] = "/ca.pem";
                                   return file;
                               }(),
                               "server2_ssl"},
                    ValuesCase{"tls_with_relative_ca", Changed("server2_ssl", "1"),
                               "server2_ca_path"},
                    ValuesCase{"client_pair_without_tls",
                               [] {
                                   // kSecond has TLS off, so a complete pair is still refused,
                                   // under the certificate's key.
                                   auto file = Changed("server2_cert_path", "/c.pem");
                                   file["server2_key_path"] = "/c.key";
                                   return file;
                               }(),
                               "server2_cert_path"}),
    [](const testing::TestParamInfo<ValuesCase> &info) { return std::string(info.param.name); });

// Real files made by openssl: a pair, a second key, and the key's owner and mode changed.
class ClientPair : public testing::Test {
  protected:
    // Files made by root belong to root, which is the starting point the owner check needs, and
    // only root can give one away with chown later.
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "the key's owner is checked as root";
        }
        if (std::system("command -v openssl >/dev/null") != 0) {
            GTEST_SKIP() << "no openssl here";
        }
        const std::string d = dir_.path();
        // The steps are joined with &&, so any failure shows in the final status. The keys have no
        // passphrase, so nothing prompts, and mode 600 is where the mode tests start from.
        const std::string made =
            "cd " + d +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout c.key -out c.pem -days 2 "
            "-subj /CN=client 2>/dev/null && openssl genpkey -algorithm RSA -out other.key "
            "2>/dev/null && chmod 600 c.key other.key";
        ASSERT_EQ(std::system(made.c_str()), 0);
    }
    // Checks as destination 1, so the reasons name the keys without a digit, such as
    // server_key_path.
    std::vector<vorn::KeyReason> Check(const std::string &cert, const std::string &key) {
        std::vector<vorn::KeyReason> reasons;
        vorn::CheckClientPair(1, cert, key, &reasons);
        return reasons;
    }
    std::string Path(const char *name) { return dir_.Path(name); }
    // gtest builds a new fixture for each test, so a changed mode or owner does not carry over to
    // the next one.
    TempDir dir_;
};

// Two empty paths mean that no client certificate is wanted, which is no error.
TEST_F(ClientPair, MatchingPairOfRootsPrivateKeyPasses) {
    EXPECT_TRUE(Check(Path("c.pem"), Path("c.key")).empty());
    EXPECT_TRUE(Check("", "").empty());
}

// The other key is well formed, owned by root and private, so not matching the certificate is its
// only fault.
TEST_F(ClientPair, KeyOfAnotherCertificateIsRefusedNamingKey) {
    const auto reasons = Check(Path("c.pem"), Path("other.key"));
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0].key, "server_key_path");
    EXPECT_NE(reasons[0].text.find("--key"), std::string::npos) << reasons[0].text;
    EXPECT_NE(reasons[0].text.find("does not match"), std::string::npos) << reasons[0].text;
}

// The modes open the key to the group for reading, to others for reading, and to the group for
// writing too. Root can open the file in each case, so opening it would not reveal this.
TEST_F(ClientPair, KeyOthersMayReadIsRefusedNamingKey) {
    for (const char *mode : {"0640", "0604", "0660"}) {
        ASSERT_EQ(std::system(("chmod " + std::string(mode) + " " + Path("c.key")).c_str()), 0);
        const auto reasons = Check(Path("c.pem"), Path("c.key"));
        ASSERT_EQ(reasons.size(), 1u) << mode;
        EXPECT_EQ(reasons[0].key, "server_key_path");
        // A search from position 0 that answers 0 means the text starts with the option's name.
        EXPECT_EQ(reasons[0].text.rfind("--key:", 0), 0u) << reasons[0].text;
    }
}

// The mode is still 600 here, so the owner alone causes the refusal.
TEST_F(ClientPair, KeyNotOwnedByRootIsRefusedNamingKey) {
    ASSERT_EQ(chown(Path("c.key").c_str(), 1, 1), 0);
    const auto reasons = Check(Path("c.pem"), Path("c.key"));
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_NE(reasons[0].text.find("not owned by root"), std::string::npos) << reasons[0].text;
}

// For half a pair the reason names the missing half; for a wrong file it names the half that is
// wrong, as when the key is given as certificate. The at(0) throws if there is no reason, where
// [0] would be undefined.
TEST_F(ClientPair, OneWithoutTheOtherOrNoFileIsRefused) {
    EXPECT_EQ(Check(Path("c.pem"), "").at(0).key, "server_key_path");
    EXPECT_EQ(Check("", Path("c.key")).at(0).key, "server_cert_path");
    EXPECT_EQ(Check(Path("none.pem"), Path("c.key")).at(0).key, "server_cert_path");
    EXPECT_EQ(Check(Path("c.key"), Path("c.key")).at(0).key, "server_cert_path");
    EXPECT_EQ(Check(Path("c.pem"), Path("c.pem")).at(0).key, "server_key_path");
}

}  // namespace
