// The one parser of the forwarding service's defaults file, which the run script's helper and
// the tool both use: what each kind of line gives, and which files it refuses.
#include "rules/defaults_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>

namespace {

// Feeds small files to ReadDefaultsFile and checks the resulting values or the reason for a
// refusal. Most of it is a table: the fixture makes a temporary directory, the parameterised test
// writes one case's text there, reads it over the built-in values and compares. Two separate tests
// cover what a table of texts cannot: a path without a regular file, and the environment variable
// that selects the path.
struct DefaultsCase {
    const char *name;
    std::string text;
    bool accepted;
    // What the file gives; empty: as built in.
    std::string settings_file;
    std::string log_socket;
    std::string queue_dir;
    unsigned long long disk_buffer_size;
    // A piece of the refusal's reason.
    std::string why;
};

void PrintTo(const DefaultsCase &item, std::ostream *out) {
    *out << item.name;
}

class DefaultsFileTest : public testing::TestWithParam<DefaultsCase> {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X's in place with the name it chose.
        char dir[] = "/tmp/defaults-file-test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        // Whether the entry is a file or an empty directory, one of these two calls removes it and
        // the other's failure is ignored. The parent goes last because rmdir needs it empty.
        unlink((dir_ + "/defaults").c_str());
        rmdir((dir_ + "/defaults").c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
};

TEST_P(DefaultsFileTest, GivesItsValuesOrRefusesWithTheKey) {
    const DefaultsCase &item = GetParam();
    const std::string path = dir_ + "/defaults";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the parser opens the file.
    std::ofstream(path) << item.text;
    const vorn::ForwarderDefaults built_in = vorn::BuiltInDefaults();
    // Starts from the built-in values because the parser changes just the keys it finds.
    vorn::ForwarderDefaults read = built_in;
    std::string why;
    ASSERT_EQ(vorn::ReadDefaultsFile(path, &read, &why), item.accepted) << why;
    if (!item.accepted) {
        // A reason has to name the file as well as the problem. The settings path must still be
        // the built-in one after a refusal.
        EXPECT_NE(why.find(path), std::string::npos) << why;
        EXPECT_NE(why.find(item.why), std::string::npos) << why;
        EXPECT_EQ(read.settings_file, built_in.settings_file);
        return;
    }
    EXPECT_EQ(read.settings_file,
              item.settings_file.empty() ? built_in.settings_file : item.settings_file);
    EXPECT_EQ(read.log_socket, item.log_socket.empty() ? built_in.log_socket : item.log_socket);
    EXPECT_EQ(read.queue_dir, item.queue_dir.empty() ? built_in.queue_dir : item.queue_dir);
    EXPECT_EQ(read.disk_buffer_size,
              item.disk_buffer_size != 0 ? item.disk_buffer_size : built_in.disk_buffer_size);
}

// Lines that do not start with a known key are skipped, even "export" lines or unknown keys with
// odd values, but a bad value for a known key refuses the whole file. Quotes are dropped only as a
// matching pair, so "/run/log' does not count as an absolute path. The limits are tried on both
// sides: 1048576 is accepted and 1048575 refused, and a slash plus 106 letters makes the longest
// socket path of 107 bytes, while one more letter is too long.
const DefaultsCase kDefaultsCases[] = {
    {"Empty", "", true, "", "", "", 0, ""},
    {"CommentedOutAsShipped", "# VORN_SYSLOGCLIENT_SETTINGS=/etc/other.conf\n", true, "", "", "", 0,
     ""},
    {"AllFourKeys",
     "VORN_SYSLOGCLIENT_SETTINGS=/etc/a.conf\nVORN_SYSLOGCLIENT_LOG_SOCKET=/run/log.sock\n"
     "VORN_SYSLOGCLIENT_QUEUE_DIR=/var/q\nVORN_SYSLOGCLIENT_DISK_BUFFER_SIZE=1048576\n",
     true, "/etc/a.conf", "/run/log.sock", "/var/q", 1048576, ""},
    {"QuotesBlanksAndCr",
     "  VORN_SYSLOGCLIENT_SETTINGS=\"/etc/a.conf\"\r\n\tVORN_SYSLOGCLIENT_QUEUE_DIR='/var/q'\r\n",
     true, "/etc/a.conf", "", "/var/q", 0, ""},
    {"LastLineWins",
     "VORN_SYSLOGCLIENT_SETTINGS=/etc/a.conf\nVORN_SYSLOGCLIENT_SETTINGS=/etc/b.conf", true,
     "/etc/b.conf", "", "", 0, ""},
    {"OtherLinesSkipped",
     "touch /tmp/owned\nexport VORN_SYSLOGCLIENT_SETTINGS=/etc/a.conf\nVORN_OTHER=x\n"
     "vorn_syslogclient_settings=/etc/a.conf\nVORN_SYSLOGCLIENT_UNKNOWN=$(x)\n",
     true, "", "", "", 0, ""},
    {"CommandSubstitution", "VORN_SYSLOGCLIENT_SETTINGS=$(touch /tmp/owned)\n", false, "", "", "",
     0, "VORN_SYSLOGCLIENT_SETTINGS is not an absolute path"},
    {"RelativePath", "VORN_SYSLOGCLIENT_QUEUE_DIR=var/q\n", false, "", "", "", 0,
     "VORN_SYSLOGCLIENT_QUEUE_DIR is not an absolute path"},
    {"MismatchedQuotes", "VORN_SYSLOGCLIENT_LOG_SOCKET=\"/run/log'\n", false, "", "", "", 0,
     "VORN_SYSLOGCLIENT_LOG_SOCKET is not an absolute path"},
    {"SmallDiskBuffer", "VORN_SYSLOGCLIENT_DISK_BUFFER_SIZE=1048575\n", false, "", "", "", 0,
     "at least 1048576"},
    {"DiskBufferWithUnit", "VORN_SYSLOGCLIENT_DISK_BUFFER_SIZE=64M\n", false, "", "", "", 0,
     "VORN_SYSLOGCLIENT_DISK_BUFFER_SIZE"},
    {"DiskBufferLeadingZero", "VORN_SYSLOGCLIENT_DISK_BUFFER_SIZE=01048576\n", false, "", "", "", 0,
     "VORN_SYSLOGCLIENT_DISK_BUFFER_SIZE"},
    {"SocketPathTooLong", "VORN_SYSLOGCLIENT_LOG_SOCKET=/" + std::string(107, 's') + "\n", false,
     "", "", "", 0, "longer than 107 bytes"},
    {"SocketPathLongest", "VORN_SYSLOGCLIENT_LOG_SOCKET=/" + std::string(106, 's') + "\n", true, "",
     "/" + std::string(106, 's'), "", 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Lines, DefaultsFileTest, testing::ValuesIn(kDefaultsCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A missing file counts as success and leaves the settings path as built in, whereas a path that
// exists but is a directory is an error.
TEST(DefaultsFile, MissingFileChangesNothingAndADirectoryIsRefused) {
    char dir[] = "/tmp/defaults-file-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    vorn::ForwarderDefaults read = vorn::BuiltInDefaults();
    std::string why;
    EXPECT_TRUE(vorn::ReadDefaultsFile(std::string(dir) + "/missing", &read, &why));
    EXPECT_EQ(read.settings_file, vorn::BuiltInDefaults().settings_file);
    EXPECT_FALSE(vorn::ReadDefaultsFile(dir, &read, &why));
    EXPECT_NE(why.find("is not a readable file"), std::string::npos) << why;
    rmdir(dir);
}

TEST(DefaultsFile, EnvironmentNamesAnotherFile) {
    setenv(vorn::kDefaultsVariable, "/etc/other-defaults", 1);
    EXPECT_EQ(vorn::DefaultsFilePath(), "/etc/other-defaults");
    // A variable that is set but empty counts as unset and gives the standard path.
    setenv(vorn::kDefaultsVariable, "", 1);
    EXPECT_EQ(vorn::DefaultsFilePath(), "/etc/default/vorn-syslogclient");
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run.
    unsetenv(vorn::kDefaultsVariable);
}

}  // namespace
