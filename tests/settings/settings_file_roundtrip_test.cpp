// SettingSave and SettingLoad through libvornhost, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "settings_snapshot.h"
#include "support/temp_dir.h"
#include "vornsyslogclient.h"

namespace {

// The empty third facility makes the saved text end in a comma, "kern,auth,", so the round trip
// also proves that a trailing empty name isn't dropped.
const SettingsSnapshot kSettings{
    1, "logs.example.net", 6514, 0, 1, "/etc/ssl/ca.pem", {"kern", "auth", ""}, {"err", "crit"}};

class SettingsFileRoundTrip : public ::testing::Test {
  protected:
    TempDir dir;
    // Must stay declared after dir: members are initialised in order of declaration, and this one
    // calls dir.Path.
    const std::string path = dir.Path("remote-log.conf");
};

TEST_F(SettingsFileRoundTrip, SaveThenLoadGivesTheValuesBack) {
    VornSyslogSetting saved;
    kSettings.ApplyTo(saved);
    ASSERT_EQ(saved.SettingSave(path), 0);
    // Compares the whole file, which pins the order of the keys, the quotes and the final newline
    // as well as the values. Transport 0 is written as the word tcp.
    EXPECT_EQ(ReadBytes(path),
              "server_enable=\"yes\"\n"
              "server_addr=\"logs.example.net\"\n"
              "server_port=\"6514\"\n"
              "server_trans=\"tcp\"\n"
              "server_ssl=\"1\"\n"
              "server_ca_path=\"/etc/ssl/ca.pem\"\n"
              "server_facfilter=\"kern,auth,\"\n"
              "server_sevfilter=\"err,crit\"\n");

    VornSyslogSetting loaded;
    ASSERT_EQ(loaded.SettingLoad(path), 0);
    EXPECT_EQ(SettingsSnapshot::Of(loaded), kSettings);
}

TEST_F(SettingsFileRoundTrip, EmptyValuesAndOddNumbersLoadBack) {
    VornSyslogSetting saved;
    // These numbers don't come back as they were: the load gives service 9 as 1, port -1 as
    // INT_MAX, and both transport -3 and SSL 2 as 1.
    SettingsSnapshot{9, "", -1, -3, 2, "", {}, {}}.ApplyTo(saved);
    ASSERT_EQ(saved.SettingSave(path), 0);
    EXPECT_NE(ReadBytes(path).find("server_port=\"18446744073709551615\"\n"), std::string::npos);

    VornSyslogSetting loaded;
    // The file holds an empty facility value, and loading it must clear this list, not leave the
    // old name standing.
    loaded.FacilityStrSet("stale");
    ASSERT_EQ(loaded.SettingLoad(path), 0);
    EXPECT_EQ(SettingsSnapshot::Of(loaded), (SettingsSnapshot{1, "", INT_MAX, 1, 1, "", {}, {}}));
}

TEST_F(SettingsFileRoundTrip, OtherLinesAndCommentsSurviveInTheirPlaces) {
    // Holds two known keys out of the usual order, an unknown key, a comment and a blank line.
    // Saving rewrites the known keys where they stand, keeps the other lines and adds the six
    // missing keys at the end in the usual order.
    WriteBytes(path,
               "# remote logging, written by hand\n"
               "server_port=\"1\"\n"
               "server_keepalive=\"30\"\n"
               "\n"
               "server_addr=\"old\"\n");
    VornSyslogSetting saved;
    kSettings.ApplyTo(saved);
    ASSERT_EQ(saved.SettingSave(path), 0);
    EXPECT_EQ(ReadBytes(path),
              "# remote logging, written by hand\n"
              "server_port=\"6514\"\n"
              "server_keepalive=\"30\"\n"
              "\n"
              "server_addr=\"logs.example.net\"\n"
              "server_enable=\"yes\"\n"
              "server_trans=\"tcp\"\n"
              "server_ssl=\"1\"\n"
              "server_ca_path=\"/etc/ssl/ca.pem\"\n"
              "server_facfilter=\"kern,auth,\"\n"
              "server_sevfilter=\"err,crit\"\n");
    VornSyslogSetting loaded;
    ASSERT_EQ(loaded.SettingLoad(path), 0);
    EXPECT_EQ(SettingsSnapshot::Of(loaded), kSettings);
}

TEST_F(SettingsFileRoundTrip, ThroughASymlinkTheTargetChangesAndTheLinkStays) {
    const std::string target = dir.Path("target.conf");
    WriteBytes(target, "");
    // A relative link target is resolved from the directory of the link, so this names the file
    // just written beside it.
    ASSERT_EQ(symlink("target.conf", path.c_str()), 0);
    VornSyslogSetting saved;
    kSettings.ApplyTo(saved);
    ASSERT_EQ(saved.SettingSave(path), 0);

    struct stat st;
    // Unlike stat, lstat describes the link itself. Had the save replaced the link with a regular
    // file, the next check would fail.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    for (const std::string &name : {path, target}) {
        VornSyslogSetting loaded;
        ASSERT_EQ(loaded.SettingLoad(name), 0) << name;
        EXPECT_EQ(SettingsSnapshot::Of(loaded), kSettings) << name;
    }
}

TEST_F(SettingsFileRoundTrip, TheLongestServerTheReaderTakesLoadsBack) {
    VornSyslogSetting saved;
    SettingsSnapshot longest = kSettings;
    // 4094 characters is the longest server that is accepted; the refused cases below include
    // 4095.
    longest.server = std::string(4094, 's');
    longest.ApplyTo(saved);
    ASSERT_EQ(saved.SettingSave(path), 0);
    VornSyslogSetting loaded;
    ASSERT_EQ(loaded.SettingLoad(path), 0);
    EXPECT_EQ(SettingsSnapshot::Of(loaded), longest);
}

struct RefusedSetting {
    const char *name;
    // Changes a copy of kSettings, so each case differs from a set of values known to save in just
    // the field it spoils.
    void (*spoil)(SettingsSnapshot &);
};
void PrintTo(const RefusedSetting &c, std::ostream *out) {
    *out << c.name;
}

// Takes the temporary directory and path from the round-trip fixture and adds only the parameter.
class SettingsFileRefused : public SettingsFileRoundTrip,
                            public ::testing::WithParamInterface<RefusedSetting> {};

TEST_P(SettingsFileRefused, SaveFailsAndTheFileStaysAsItWas) {
    VornSyslogSetting settings;
    kSettings.ApplyTo(settings);
    // A good save comes first, so there are known contents that the refused save could damage.
    ASSERT_EQ(settings.SettingSave(path), 0);
    const std::string before = ReadBytes(path);

    SettingsSnapshot spoiled = kSettings;
    GetParam().spoil(spoiled);
    spoiled.ApplyTo(settings);
    EXPECT_EQ(settings.SettingSave(path), -1);
    EXPECT_EQ(ReadBytes(path), before);
    // The object still holds the refused values afterwards; a failed save doesn't bring back the
    // last saved ones.
    EXPECT_EQ(SettingsSnapshot::Of(settings), spoiled) << "a failed save changes nothing";

    // The same refusal where no file exists yet: not even an empty one may be left behind.
    EXPECT_EQ(settings.SettingSave(dir.Path("new.conf")), -1);
    EXPECT_FALSE(Exists(dir.Path("new.conf")));
}

// Each value would upset the line format or the reader's limit. A server of a, a line feed and
// server_enable="no", for instance, would put a second setting on a line of its own.
INSTANTIATE_TEST_SUITE_P(
    Values, SettingsFileRefused,
    ::testing::Values(
        RefusedSetting{"quote_in_server", [](SettingsSnapshot &s) { s.server = "a\"b"; }},
        RefusedSetting{"line_feed_in_server",
                       [](SettingsSnapshot &s) { s.server = "a\nserver_enable=\"no\""; }},
        RefusedSetting{"carriage_return_in_ca_path",
                       [](SettingsSnapshot &s) { s.certPath = "/ca.pem\r"; }},
        RefusedSetting{"quote_in_a_filter_name",
                       [](SettingsSnapshot &s) {
                           s.severities = {"err", "\""};
                       }},
        RefusedSetting{"server_longer_than_the_reader_takes",
                       [](SettingsSnapshot &s) { s.server = std::string(4095, 's'); }},
        RefusedSetting{"nul_in_server",
                       [](SettingsSnapshot &s) { s.server = std::string("logs\0.evil", 10); }},
        RefusedSetting{"nul_in_a_facility_name",
                       [](SettingsSnapshot &s) {
                           // The length is passed because a string built from a bare literal stops
                           // at the first NUL; the 5 keeps all of a, u, NUL, t and h.
                           s.facilities = {"kern", std::string("au\0th", 5)};
                       }}),
    [](const ::testing::TestParamInfo<RefusedSetting> &info) { return info.param.name; });

}  // namespace
