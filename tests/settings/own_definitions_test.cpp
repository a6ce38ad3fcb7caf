// A host program that defines functions of its own under the library's exported names: the
// library's calls still reach the library's definitions, and only the host's own calls reach
// the host's.
#include <gtest/gtest.h>

#include <list>
#include <string>

#include "settings_snapshot.h"
#include "support/temp_dir.h"
#include "vornsyslogclient.h"

// The build hides symbols by default; a host program built plainly exports these.
#define HOST_EXPORT __attribute__((visibility("default")))

// Ignores the separator and returns the whole text as one marked item, so a library call landing
// here would make one item of "auth,daemon" instead of two.
HOST_EXPORT std::list<std::string> Tokenize(const std::string &text, const std::string &) {
    return {"host:" + text};
}

// Gives the same marker whatever the list holds, so filter text joined here could match none of
// the texts expected below.
HOST_EXPORT std::string List2String(std::list<std::string>, std::string) {
    return "host:";
}

// A saved port that went through here would lack the digits SavedAndLoaded looks for.
HOST_EXPORT std::string ullNumberToString(unsigned long long) {
    return "host:";
}

namespace {

TEST(OwnDefinitions, TheHostsCallsReachTheHostsFunctions) {
    EXPECT_EQ(Tokenize("a,b", ","), std::list<std::string>{"host:a,b"});
    EXPECT_EQ(List2String({"a"}, ","), "host:");
}

struct LibraryCall {
    const char *name;
    // A plain function pointer, so the lambdas in the table can't capture anything; all they work
    // on is the fresh object passed in.
    std::string (*call)(VornSyslogSetting &);
    std::string expected;
};
void PrintTo(const LibraryCall &c, std::ostream *out) {
    *out << c.name;
}

class OwnDefinitionsLibrary : public ::testing::TestWithParam<LibraryCall> {};

TEST_P(OwnDefinitionsLibrary, CallsItsOwnFunctions) {
    VornSyslogSetting settings;
    EXPECT_EQ(GetParam().call(settings), GetParam().expected);
}

// Folds a save and a load into one string, so a single comparison covers the port's digits, the
// joining and the splitting. A failed step returns its own text, which can't equal the expected
// one and shows in the test output which step it was.
std::string SavedAndLoaded(VornSyslogSetting &settings) {
    TempDir dir;
    const std::string path = dir.Path("remote-log.conf");
    // Port -1 is written as 18446744073709551615, its value once converted to an unsigned 64-bit
    // number.
    SettingsSnapshot{1, "h", -1, 0, 0, "c", {"kern", "user"}, {"err"}}.ApplyTo(settings);
    if (settings.SettingSave(path) != 0) {
        return "save failed";
    }
    const std::string port =
        ReadBytes(path).find("server_port=\"18446744073709551615\"") != std::string::npos
            ? "port written by the library"
            : "port written by another";
    VornSyslogSetting loaded;
    if (loaded.SettingLoad(path) != 0) {
        return "load failed";
    }
    // With the lists above, the filter part of the result is "kern,user err".
    return port + " " + loaded.FacilityStrGet() + " " + loaded.SeverityStrGet();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, OwnDefinitionsLibrary,
    ::testing::Values(LibraryCall{"facility_text",
                                  [](VornSyslogSetting &s) {
                                      s.FacilityStrSet("auth,daemon");
                                      return s.FacilityStrGet();
                                  },
                                  "auth,daemon"},
                      LibraryCall{"severity_text",
                                  [](VornSyslogSetting &s) {
                                      s.SeverityStrSet("err,crit");
                                      return s.SeverityStrGet();
                                  },
                                  "err,crit"},
                      LibraryCall{"facility_items",
                                  [](VornSyslogSetting &s) {
                                      s.FacilityStrSet("auth,daemon");
                                      // Counts the items without joining them again: a split that
                                      // reached the host's Tokenize would give 1 here, whatever
                                      // the join did.
                                      return std::to_string(s.FacilityFilterGet().size());
                                  },
                                  "2"},
                      LibraryCall{"settings_file", SavedAndLoaded,
                                  "port written by the library kern,user err"}),
    [](const ::testing::TestParamInfo<LibraryCall> &info) { return info.param.name; });

}  // namespace
