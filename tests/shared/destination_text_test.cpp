// The destination text that the test daemon and the forwarder both get.
#include "rules/destination_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks NetworkDriver, which turns a destination into one network(...) statement or gives no text
// when the destination cannot be written correctly. Each case pairs a destination with the exact
// text or with nullptr for a refusal, and one parameterised test handles both kinds.
struct TextCase {
    const char *name;
    vorn::Destination destination;
    const char *text;  // nullptr: refused
};

// Makes GoogleTest print a case by its name in failure messages.
std::ostream &operator<<(std::ostream &out, const TextCase &item) {
    return out << item.name;
}

class DestinationText : public testing::TestWithParam<TextCase> {};

TEST_P(DestinationText, IsWrittenOrRefused) {
    const TextCase &item = GetParam();
    // The extra options must come out unchanged at the end, inside the closing bracket of
    // network(...).
    const auto text = vorn::NetworkDriver(item.destination, " extra(1)");
    if (item.text == nullptr) {
        // The text is read only if this check fails, which is when there is one.
        EXPECT_FALSE(text.has_value()) << *text;
    } else {
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, item.text);
    }
}

// The last number is the address family: 6 adds ip-protocol(6), 4 adds nothing, and a literal
// address of the other family is refused. Ports 0 and 65536 lie just outside the valid range. A
// quote in the server name would end the quoted string early, so it is refused and not escaped.
// TLS needs a CA file and cannot go over UDP.
INSTANTIATE_TEST_SUITE_P(
    Cases, DestinationText,
    testing::Values(
        TextCase{"tcp",
                 {"192.0.2.1", 514, false, false, "", 4},
                 R"(network("192.0.2.1" port(514) transport("tcp") extra(1)))"},
        TextCase{"udp",
                 {"logs.example", 514, true, false, "", 4},
                 R"(network("logs.example" port(514) transport("udp") extra(1)))"},
        TextCase{
            "tls",
            {"logs.example", 6514, false, true, "/etc/ssl/ca.pem", 4},
            R"(network("logs.example" port(6514) transport("tls") tls(ca-file("/etc/ssl/ca.pem") peer-verify(required-trusted)) extra(1)))"},
        TextCase{"ipv6_literal",
                 {"2001:db8::1", 514, false, false, "", 6},
                 R"(network("2001:db8::1" port(514) transport("tcp") ip-protocol(6) extra(1)))"},
        TextCase{"name_resolving_to_ipv6_only",
                 {"v6.example", 514, true, false, "", 6},
                 R"(network("v6.example" port(514) transport("udp") ip-protocol(6) extra(1)))"},
        TextCase{"quote_in_server", {"a\"); program(\"id", 514, false, false, "", 4}, nullptr},
        TextCase{"empty_server", {"", 514, false, false, "", 4}, nullptr},
        TextCase{"port_zero", {"192.0.2.1", 0, false, false, "", 4}, nullptr},
        TextCase{"port_too_big", {"192.0.2.1", 65536, false, false, "", 4}, nullptr},
        TextCase{"tls_over_udp", {"192.0.2.1", 514, true, true, "/ca.pem", 4}, nullptr},
        TextCase{"tls_without_ca", {"192.0.2.1", 514, false, true, "", 4}, nullptr},
        TextCase{"ca_with_backtick", {"192.0.2.1", 514, false, true, "/`id`.pem", 4}, nullptr},
        TextCase{"ipv6_literal_as_ipv4", {"2001:db8::1", 514, false, false, "", 4}, nullptr},
        TextCase{"ipv4_literal_as_ipv6", {"192.0.2.1", 514, false, false, "", 6}, nullptr}),
    [](const testing::TestParamInfo<TextCase> &info) { return std::string(info.param.name); });

}  // namespace
