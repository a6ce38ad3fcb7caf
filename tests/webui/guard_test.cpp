// Which requests the settings page lets through, which settings file it serves, and what its
// status answer says.
#include <gtest/gtest.h>

#include <vornsc.h>
#include <cctype>
#include <fstream>
#include <ostream>
#include <string>

#include "guard.h"
#include "status_json.h"
#include "support/temp_dir.h"

namespace {

using webui::Guard;

// A case's name for CTest from its text: letters and digits, the rest as '_'.
std::string NameOf(std::string text, std::size_t index) {
    // GoogleTest takes only letters, digits and underscores in a parameterized test's name, so
    // each other byte is replaced in place and the length stays the same.
    for (char &c : text) {
        // The cast matters for bytes above 127: where char is signed they would be negative, and
        // std::isalnum is undefined for those.
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return std::to_string(index) + "_" + text.substr(0, 40);
}

// One listen text and what parsing it must give. In rows with ok false, host and port are only
// fillers, since the test compares them for accepted texts alone.
struct ListenCase {
    const char *text;
    bool ok;
    const char *host;
    int port;
};

class Listen : public testing::TestWithParam<ListenCase> {};

TEST_P(Listen, TakesAddressAndPortOnly) {
    const ListenCase &row = GetParam();
    std::string host;
    int port = -1;
    ASSERT_EQ(webui::ParseListen(row.text, &host, &port), row.ok) << row.text;
    if (row.ok) {
        EXPECT_EQ(host, row.host);
        EXPECT_EQ(port, row.port);
    }
}

// The port may be 0 but not 65536, one above the 16-bit limit, and it must be digits throughout.
// An IPv6 address needs its brackets, which are gone from the host handed back; without them
// "::1:8470" does not show where the address ends. A host name is refused, even "localhost", and
// so is an empty host.
const ListenCase kListen[] = {
    {"127.0.0.1:8470", true, "127.0.0.1", 8470},
    {"127.0.0.1:0", true, "127.0.0.1", 0},
    {"[::1]:8470", true, "::1", 8470},
    {"0.0.0.0:80", true, "0.0.0.0", 80},
    {"127.0.0.1:65536", false, "", 0},
    {"127.0.0.1", false, "", 0},
    {"localhost:8470", false, "", 0},
    {"::1:8470", false, "", 0},
    {"127.0.0.1:84a0", false, "", 0},
    {"127.0.0.1:-1", false, "", 0},
    {":8470", false, "", 0},
};
INSTANTIATE_TEST_SUITE_P(Rows, Listen, testing::ValuesIn(kListen),
                         [](const auto &info) { return NameOf(info.param.text, info.index); });

TEST(Loopback, IsToldApart) {
    for (const char *host : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) {
        EXPECT_TRUE(webui::IsLoopback(host)) << host;
    }
    for (const char *host : {"0.0.0.0", "::", "192.0.2.1", "128.0.0.1"}) {
        EXPECT_FALSE(webui::IsLoopback(host)) << host;
    }
}

// A request's Host and Origin with a separate verdict for each, because a good host does not make
// the origin good: several rows pass the first check and fail the second.
struct RequestCase {
    const char *host;
    const char *origin;
    bool host_ok;
    bool origin_ok;
};

class Requests : public testing::TestWithParam<RequestCase> {};

// The page listens on port 8470; a proxy publishes it as https://appliance.example.
TEST_P(Requests, PassOnlyFromThePageItself) {
    const RequestCase &row = GetParam();
    // The guard is given the port it listens on and the list of origins under which it is
    // published; a host or origin passes by matching one or the other.
    const Guard guard(8470, {"https://appliance.example"});
    EXPECT_EQ(guard.HostAllowed(row.host), row.host_ok) << row.host;
    // The origin is judged together with the host it came with. An origin that agrees with its
    // host is still refused when the host itself is foreign, as the "evil.example:8470" row shows.
    EXPECT_EQ(guard.OriginAllowed(row.origin, row.host), row.origin_ok)
        << row.host << " " << row.origin;
}

const RequestCase kRequests[] = {
    {"127.0.0.1:8470", "http://127.0.0.1:8470", true, true},
    {"localhost:8470", "http://localhost:8470", true, true},
    {"[::1]:8470", "http://[::1]:8470", true, true},
    {"appliance.example", "https://appliance.example", true, true},
    // A proxy that passes its own Host: the configured origin still counts.
    {"127.0.0.1:8470", "https://appliance.example", true, true},
    {"127.0.0.1:8470", "", true, false},
    {"127.0.0.1:8470", "null", true, false},
    {"127.0.0.1:8470", "http://127.0.0.1:8471", true, false},
    {"127.0.0.1:8470", "https://127.0.0.1:8470", true, false},
    {"127.0.0.1:8470", "http://evil.example", true, false},
    // A foreign name pointed at the appliance (DNS rebinding): neither reads nor changes.
    {"evil.example:8470", "http://evil.example:8470", false, false},
    {"127.0.0.1:8471", "http://127.0.0.1:8471", false, false},
    {"127.0.0.1", "http://127.0.0.1", false, false},
    {"", "", false, false},
};
// Host and origin both go into the name because many rows share a host. The last row, with both
// empty, still gets a usable name, "13__", from its index and the separators.
INSTANTIATE_TEST_SUITE_P(Rows, Requests, testing::ValuesIn(kRequests), [](const auto &info) {
    return NameOf(std::string(info.param.host) + "_" + info.param.origin, info.index);
});

// A port is part of an origin, while a path, a missing scheme, a scheme other than http or https,
// capitals in the host and an empty host are each refused.
TEST(Origins, AreSchemeAndHostOnly) {
    for (const char *origin : {"https://appliance.example", "http://10.0.0.1:8080"}) {
        EXPECT_TRUE(webui::IsOriginText(origin)) << origin;
    }
    for (const char *origin :
         {"appliance.example", "ftp://a", "https://A.example", "https://a/path", "https://"}) {
        EXPECT_FALSE(webui::IsOriginText(origin)) << origin;
    }
}

TEST(Tokens, OnlyIssuedOnesPassAndTheOldestGo) {
    webui::TokenStore tokens;
    const std::string first = tokens.Issue();
    // Stops here on another length, because the cut below to 31 characters is meant to be exactly
    // one short of a whole token.
    ASSERT_EQ(first.size(), 32u);
    EXPECT_TRUE(tokens.Valid(first));
    EXPECT_FALSE(tokens.Valid(""));
    EXPECT_FALSE(tokens.Valid(first.substr(0, 31)));
    EXPECT_FALSE(tokens.Valid(first + "0"));
    std::string last;
    // Issues kKept tokens on top of the first, one more than the store holds. Were kKept 3, the
    // store would have seen four, and the first would be the one to go while the newest stays
    // valid.
    for (std::size_t i = 0; i < webui::TokenStore::kKept; ++i) {
        last = tokens.Issue();
        EXPECT_NE(last, first);
    }
    EXPECT_FALSE(tokens.Valid(first));
    EXPECT_TRUE(tokens.Valid(last));
}

// The content of a defaults file and the settings path it must lead to; file is compared only when
// ok is true.
struct DefaultsCase {
    const char *text;  // nullptr: no defaults file
    bool ok;
    const char *file;
};

class Defaults : public testing::TestWithParam<DefaultsCase> {};

TEST_P(Defaults, NameTheServicesSettingsFile) {
    const DefaultsCase &row = GetParam();
    TempDir dir;
    const std::string defaults = dir.Path("defaults");
    if (row.text != nullptr) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before ResolveSettingsFile reads the file.
        std::ofstream(defaults) << row.text;
    }
    std::string file;
    std::string why;
    ASSERT_EQ(webui::ResolveSettingsFile(defaults, "/etc/vorn/syslogclient.conf", &file, &why),
              row.ok)
        << why;
    if (row.ok) {
        EXPECT_EQ(file, row.file);
    } else {
        // A refusal has to name the variable at fault, so that whoever reads the message knows
        // which entry to correct.
        EXPECT_NE(why.find("VORN_SYSLOGCLIENT_SETTINGS"), std::string::npos) << why;
    }
}

// A missing file, or one where the variable is absent or commented out, gives the fallback path.
// Leading blanks, double quotes and a carriage return at the line's end are not part of the value.
// A value that is set but unusable, relative or holding shell syntax, is an error and does not
// fall back quietly.
const DefaultsCase kDefaults[] = {
    {nullptr, true, "/etc/vorn/syslogclient.conf"},
    {"# nothing set\n", true, "/etc/vorn/syslogclient.conf"},
    {"VORN_SYSLOGCLIENT_SETTINGS=/srv/log.conf\n", true, "/srv/log.conf"},
    {"  VORN_SYSLOGCLIENT_SETTINGS=\"/srv/log.conf\"\r\n", true, "/srv/log.conf"},
    {"#VORN_SYSLOGCLIENT_SETTINGS=/srv/log.conf\n", true, "/etc/vorn/syslogclient.conf"},
    {"VORN_SYSLOGCLIENT_SETTINGS=relative.conf\n", false, ""},
    {"VORN_SYSLOGCLIENT_SETTINGS=/srv/$(reboot)\n", false, ""},
};
// The null text of the first row is replaced before NameOf is called, since a std::string must not
// be built from a null pointer.
INSTANTIATE_TEST_SUITE_P(Rows, Defaults, testing::ValuesIn(kDefaults), [](const auto &info) {
    return NameOf(info.param.text == nullptr ? "no_file" : info.param.text, info.index);
});

// The forwarder as the host API tells it: running with one destination, root's view.
webui::StatusFacts Running() {
    webui::StatusFacts facts;
    facts.state = VORNSC_STATE_RUNNING;
    facts.pid = 4242;
    facts.destinations = 1;
    // In order: address, port, transport, TLS flag, then processed, dropped and queued. The three
    // counters differ from each other, so a mix-up between them shows in the answer.
    facts.first = {"192.0.2.10", 514, "tcp", 0, 10, 1, 2};
    facts.disk_bytes = 4096;
    facts.relay = 1;
    facts.relay_dropped = 3;
    facts.changed = 1700000000;
    return facts;
}

webui::StatusFacts WithSecond(webui::StatusFacts facts) {
    facts.destinations = 2;
    facts.second = {"198.51.100.7", 6514, "tcp", 1, 7, 0, 5};
    return facts;
}

// What another user than root is told: no counters, no relay.
webui::StatusFacts Unseen(webui::StatusFacts facts) {
    // -1 marks a number as unknown, and StatusJson must turn it into null, not into 0 or -1. Both
    // destinations are wiped, whether or not the second is in use.
    for (auto *destination : {&facts.first, &facts.second}) {
        destination->processed = destination->dropped = destination->queued = -1;
    }
    facts.disk_bytes = facts.relay = facts.relay_dropped = -1;
    return facts;
}

struct StatusCase {
    const char *name;
    webui::StatusFacts facts;
    const char *body;  // the whole answer
};

// A case shows as its name, not as its bytes.
void PrintTo(const StatusCase &row, std::ostream *out) {
    *out << row.name;
}

class StatusAnswer : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusAnswer, SaysWhatTheApiTellsAndNullForTheUnknown) {
    const StatusCase &row = GetParam();
    // Compares parsed values, so key order and spacing in the expected text do not matter, but a
    // missing or additional key fails the case.
    EXPECT_EQ(webui::StatusJson(row.facts), nlohmann::json::parse(row.body))
        << webui::StatusJson(row.facts).dump();
}

webui::StatusFacts NoOldLogger() {
    webui::StatusFacts facts = WithSecond(Running());
    // A known zero, as opposed to -1: relay must come out as false and its dropped count as 0, not
    // as null.
    facts.relay = 0;
    facts.relay_dropped = 0;
    return facts;
}

webui::StatusFacts Stopped() {
    // Unseen has to be applied last; WithSecond fills in the second destination's counters and
    // would otherwise bring 7, 0 and 5 back.
    webui::StatusFacts facts = Unseen(WithSecond(Running()));
    facts.state = VORNSC_STATE_STOPPED;
    facts.pid = -1;
    facts.first.port = -1;
    facts.second.tls = -1;
    return facts;
}

webui::StatusFacts Unknown() {
    webui::StatusFacts facts;
    facts.unknown_reason = "the forwarder's status file cannot be read";
    facts.last_error = "syslog-ng: <b>bad</b>";
    return facts;
}

// A fresh appliance: no status file since boot, and perhaps no settings file either.
webui::StatusFacts NeverRan(bool configured) {
    // Keeps the unknown_reason set by Unknown on purpose: with status_file false the answer must
    // be "stopped" with an empty reason, so the absent file outweighs both the state and the
    // reason.
    webui::StatusFacts facts = Unknown();
    facts.last_error = "";
    facts.status_file = false;
    facts.configured = configured;
    return facts;
}

// "counters" is in each answer, if need be with nulls inside, whereas "counters2" appears only
// with two destinations. The other keys for the second destination are always there, as empty
// strings or null when it does not exist.
const StatusCase kStatus[] = {
    {"one_destination_relaying", Running(),
     R"({"configured": true, "state": "running", "pid": 4242, "server": "192.0.2.10", "port": 514,
         "transport": "tcp", "tls": false,
         "counters": {"processed": 10, "dropped": 1, "queued": 2, "disk_bytes": 4096,
                      "relay_dropped": 3},
         "relay": true, "changed": 1700000000, "destinations": 1,
         "server2": "", "port2": null, "transport2": "", "tls2": null,
         "last_error": "", "unknown_reason": ""})"},
    {"two_destinations_no_old_logger", NoOldLogger(),
     R"({"configured": true, "state": "running", "pid": 4242, "server": "192.0.2.10", "port": 514,
         "transport": "tcp", "tls": false,
         "counters": {"processed": 10, "dropped": 1, "queued": 2, "disk_bytes": 4096,
                      "relay_dropped": 0},
         "counters2": {"processed": 7, "dropped": 0, "queued": 5},
         "relay": false, "changed": 1700000000, "destinations": 2,
         "server2": "198.51.100.7", "port2": 6514, "transport2": "tcp", "tls2": true,
         "last_error": "", "unknown_reason": ""})"},
    // Not root: a second destination still has its counters, each unknown.
    {"two_destinations_not_root", Unseen(WithSecond(Running())),
     R"({"configured": true, "state": "running", "pid": 4242, "server": "192.0.2.10", "port": 514,
         "transport": "tcp", "tls": false,
         "counters": {"processed": null, "dropped": null, "queued": null, "disk_bytes": null,
                      "relay_dropped": null},
         "counters2": {"processed": null, "dropped": null, "queued": null},
         "relay": null, "changed": 1700000000, "destinations": 2,
         "server2": "198.51.100.7", "port2": 6514, "transport2": "tcp", "tls2": true,
         "last_error": "", "unknown_reason": ""})"},
    {"stopped_with_unknown_port_and_tls", Stopped(),
     R"({"configured": true, "state": "stopped", "pid": null, "server": "192.0.2.10", "port": null,
         "transport": "tcp", "tls": false,
         "counters": {"processed": null, "dropped": null, "queued": null, "disk_bytes": null,
                      "relay_dropped": null},
         "counters2": {"processed": null, "dropped": null, "queued": null},
         "relay": null, "changed": 1700000000, "destinations": 2,
         "server2": "198.51.100.7", "port2": 6514, "transport2": "tcp", "tls2": null,
         "last_error": "", "unknown_reason": ""})"},
    // No destination known: no second one's counters either.
    {"unknown", Unknown(),
     R"({"configured": true, "state": "unknown", "pid": null, "server": "", "port": null, "transport": "",
         "tls": null,
         "counters": {"processed": null, "dropped": null, "queued": null, "disk_bytes": null,
                      "relay_dropped": null},
         "relay": null, "changed": null, "destinations": 0,
         "server2": "", "port2": null, "transport2": "", "tls2": null,
         "last_error": "syslog-ng: <b>bad</b>",
         "unknown_reason": "the forwarder's status file cannot be read"})"},
    {"never_ran", NeverRan(true),
     R"({"configured": true, "state": "stopped", "pid": null, "server": "", "port": null,
         "transport": "", "tls": null,
         "counters": {"processed": null, "dropped": null, "queued": null, "disk_bytes": null,
                      "relay_dropped": null},
         "relay": null, "changed": null, "destinations": 0,
         "server2": "", "port2": null, "transport2": "", "tls2": null,
         "last_error": "", "unknown_reason": ""})"},
    {"not_configured", NeverRan(false),
     R"({"configured": false, "state": "stopped", "pid": null, "server": "", "port": null,
         "transport": "", "tls": null,
         "counters": {"processed": null, "dropped": null, "queued": null, "disk_bytes": null,
                      "relay_dropped": null},
         "relay": null, "changed": null, "destinations": 0,
         "server2": "", "port2": null, "transport2": "", "tls2": null,
         "last_error": "", "unknown_reason": ""})"},
};
INSTANTIATE_TEST_SUITE_P(webui, StatusAnswer, testing::ValuesIn(kStatus),
                         [](const auto &info) { return NameOf(info.param.name, info.index); });

}  // namespace
