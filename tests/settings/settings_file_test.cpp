// SettingLoad and SettingSave against host functions that this test binary defines: the library
// binds to them at run time, so every call it makes is seen here.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "settings_snapshot.h"
#include "support/temp_dir.h"
#include "vornhost.h"
#include "vornsyslogclient.h"

// Runs SettingLoad and SettingSave against four extern "C" functions that log their calls in the
// FakeHost that the global host points at. The fixture sets that pointer before a test body and
// clears it afterwards, so the functions work only while a fixture is set up. A test sets the
// answers it wants, runs a load or save, then checks the logged calls and the object's fields
// through SettingsSnapshot. A save goes through alloc, a set per key and write, and a successful
// write copies the table into the map the reader uses, so a later load sees what was saved. Tables
// are told apart by address alone.
struct QARNSzHash {
    int id;
};

namespace {

const char kPath[] = "/etc/vorn/remote-log.conf";
// The order matters: a load asks for the keys and a save inserts them in this sequence, and tests
// use a position here as the number of the read or insert it belongs to.
const std::vector<std::string> kKeys = {"server_enable",    "server_addr",     "server_port",
                                        "server_trans",     "server_ssl",      "server_ca_path",
                                        "server_facfilter", "server_sevfilter"};

// One record shape serves the four functions, and a field that a function does not fill keeps its
// default.
struct HostCall {
    std::string function;
    std::string path;
    std::string key;
    std::string value;
    int number = 0;  // size, or the writer's flags
    // Filled by the reader alone. The default of -1 tells a call that passed 0 from one that has
    // no such argument.
    int flags = -1;
    const void *handle = nullptr;
    // Address of the caller's own handle variable, which shows whether the inserts of a save share
    // one variable that can follow a moved table.
    const void *handle_address = nullptr;
    const void *buffer = nullptr;
    std::string format;
};

// What the fake host answers, and what it saw.
struct FakeHost {
    // In call order across the four functions. A read's index here is also what before_get
    // receives.
    std::vector<HostCall> calls;
    // Filled by a test or by a successful write, which lets a save be followed by a load of the
    // same values.
    std::map<std::string, std::string> file;  // keys the reader finds
    // Looked up before file, so a key listed in both fails. An answer of 0 counts as a failure
    // too: it means the key is missing.
    std::map<std::string, int> answers;       // keys whose read fails with this answer
    std::string overfilled_key;               // the reader fills all 4096 bytes, no terminator
    bool no_table = false;
    // Counted from 1 and compared with the table size after the insert, so -1 matches no call.
    int grow_at_set = -1;  // this SetValue call replaces the handle
    int fail_at_set = -1;  // this SetValue call answers -1 and stores nothing
    int writer_answer = 0;
    std::function<void(size_t)> before_get;  // called with the index of each read
    // A vector of pairs, not a map, so that tests see the insertion order and a repeated key would
    // show up twice.
    std::vector<std::pair<std::string, std::string>> table;
    // The first is what alloc hands out, the second what a grown table moves to. The entries live
    // in table above, so changing the handle loses none of them.
    QARNSzHash tables[2] = {{1}, {2}};
};

// Global because the C functions have no parameter through which a test could pass its fake.
FakeHost *host = nullptr;

}  // namespace

// Default visibility exports the symbol, so that the library can bind to it even in a build that
// hides symbols. The answer is the stored size with its terminator, 0 for a missing key, or
// whatever the test forces.
extern "C" __attribute__((visibility("default"))) int QARNFileGetKeyValue(const char *path,
                                                                          const char *key,
                                                                          char *value, int size,
                                                                          int flags) {
    HostCall call;
    call.function = "get";
    call.path = path;
    call.key = key;
    call.number = size;
    call.flags = flags;
    call.buffer = value;
    // Logged before the hook runs, so the hook gets this read's own index.
    host->calls.push_back(call);
    // The hook comes before the lookups, so a change it makes to file or answers already applies
    // to this read.
    if (host->before_get) {
        host->before_get(host->calls.size() - 1);
    }
    if (host->answers.count(key) != 0) {
        return host->answers[key];
    }
    // Fills one byte more than the 4095 that the load passes as size, and leaves no terminator, so
    // the caller's buffer must have room for 4096 bytes and the caller must end the text itself.
    if (host->overfilled_key == key) {
        std::memset(value, 'x', 4096);
        return 4096;
    }
    auto found = host->file.find(key);
    if (found == host->file.end()) {
        return 0;
    }
    // The terminator is copied and counted: "srv" answers 4 and an empty value answers 1, which is
    // what tells an empty value from a missing key's 0.
    std::strcpy(value, found->second.c_str());
    return static_cast<int>(found->second.size()) + 1;
}

extern "C" __attribute__((visibility("default"))) QARNSzHash *QARNSzHashAlloc(int size) {
    HostCall call;
    call.function = "alloc";
    call.number = size;
    host->calls.push_back(call);
    // A new save starts with no entries, which also restarts the insert count that grow_at_set and
    // fail_at_set are compared with.
    host->table.clear();
    return host->no_table ? nullptr : &host->tables[0];
}

// Takes the address of the handle because an insert may replace the table. The caller has to use
// the handle as it stands after the call.
extern "C" __attribute__((visibility("default"))) int QARNSzHashSetValue(QARNSzHash **table,
                                                                         const char *key,
                                                                         const char *value) {
    HostCall call;
    call.function = "set";
    call.key = key;
    call.value = value;
    // Logged before a possible move: with grow_at_set = 3 the third call still shows the first
    // table and the fourth shows the second.
    call.handle = *table;
    call.handle_address = table;
    host->calls.push_back(call);
    // Stored entries plus one is the number of this call: with two entries stored, this is insert
    // 3. The early return keeps a failed insert from moving the table as well.
    if (host->fail_at_set == static_cast<int>(host->table.size()) + 1) {
        return -1;
    }
    host->table.emplace_back(key, value);
    if (static_cast<int>(host->table.size()) == host->grow_at_set) {
        *table = &host->tables[1];
    }
    return 0;
}

// A null path means that the table is given back without writing a file. This is logged as
// "release" and answers -1, while a real path is logged as "write".
extern "C" __attribute__((visibility("default"))) int QARNFileSetKeys(const char *path,
                                                                      QARNSzHash *table, int flags,
                                                                      const char *line_format) {
    HostCall call;
    call.function = path != nullptr ? "write" : "release";
    // Building a std::string from a null pointer is undefined, so the release call is logged with
    // an empty path.
    call.path = path != nullptr ? path : "";
    call.handle = table;
    call.number = flags;
    call.format = line_format;
    host->calls.push_back(call);
    if (path == nullptr) {
        return -1;
    }
    // A negative answer stands for a failed write and leaves file as it was. Otherwise the table's
    // entries overwrite their keys and other keys stay.
    if (host->writer_answer >= 0) {
        for (const auto &entry : host->table) {
            host->file[entry.first] = entry.second;
        }
    }
    return host->writer_answer;
}

namespace {

// GoogleTest builds a new fixture object for each test, so calls, answers and settings do not
// carry over from one test to the next.
class SettingsFile : public ::testing::Test {
  protected:
    void SetUp() override { host = &fake; }
    // Cleared before the fake is destroyed, so that no pointer to a dead object stays behind.
    void TearDown() override { host = nullptr; }

    // Values a load must visibly replace or reset.
    void FillWithOldValues() {
        // Each value differs both from the reset value and from what FileHoldsAllKeys loads, so a
        // field that was left alone can be recognised.
        SettingsSnapshot{5, "old", 9, 3, 4, "oldca", {"oldfac"}, {"oldsev"}}.ApplyTo(settings);
    }
    // A load of these gives 1, "srv", 514, 1, 1, "ca.pem", {"a", "b"} and {"c"}. Tests that need
    // one odd value replace that key afterwards.
    void FileHoldsAllKeys() {
        fake.file = {{"server_enable", "yes"},    {"server_addr", "srv"},
                     {"server_port", "514"},      {"server_trans", "udp"},
                     {"server_ssl", "1"},         {"server_ca_path", "ca.pem"},
                     {"server_facfilter", "a,b"}, {"server_sevfilter", "c"}};
    }
    std::vector<std::string> Functions() const {
        std::vector<std::string> names;
        for (const auto &call : fake.calls)
            names.push_back(call.function);
        return names;
    }

    FakeHost fake;
    VornSyslogSetting settings;
};

// The size passed is one less than the 4096 bytes the reader may fill, and the equal buffer
// addresses show that one buffer is reused from key to key.
TEST_F(SettingsFile, LoadAsksForEachKeyInOrderWithOneBufferOf4095) {
    FileHoldsAllKeys();
    ASSERT_EQ(settings.SettingLoad(kPath), 0);

    // Fatal on purpose: the loop below indexes calls by key position and would run past the end if
    // calls were missing.
    ASSERT_EQ(fake.calls.size(), kKeys.size());
    for (size_t i = 0; i < kKeys.size(); ++i) {
        SCOPED_TRACE(kKeys[i]);
        EXPECT_EQ(fake.calls[i].function, "get");
        EXPECT_EQ(fake.calls[i].path, kPath);
        EXPECT_EQ(fake.calls[i].key, kKeys[i]);
        EXPECT_EQ(fake.calls[i].number, 4095);
        EXPECT_EQ(fake.calls[i].flags, 0);
        EXPECT_EQ(fake.calls[i].buffer, fake.calls[0].buffer);
    }
    EXPECT_EQ(SettingsSnapshot::Of(settings),
              (SettingsSnapshot{1, "srv", 514, 1, 1, "ca.pem", {"a", "b"}, {"c"}}));
}

TEST_F(SettingsFile, LoadTerminatesAValueThatFillsTheWholeBuffer) {
    FileHoldsAllKeys();
    fake.overfilled_key = "server_addr";
    ASSERT_EQ(settings.SettingLoad(kPath), 0);
    // The reader wrote 4096 letters. The last byte has to give way to the terminator, which leaves
    // 4095.
    EXPECT_EQ(settings.ServerGet(), std::string(4095, 'x'));
}

// The reader answers 1 for an empty text, so the load goes on. An empty filter text gives an empty
// list, not a list with one empty item.
TEST_F(SettingsFile, LoadTakesEmptyValues) {
    FileHoldsAllKeys();
    fake.file["server_addr"] = "";
    fake.file["server_facfilter"] = "";
    FillWithOldValues();
    ASSERT_EQ(settings.SettingLoad(kPath), 0);
    EXPECT_EQ(settings.ServerGet(), "");
    EXPECT_TRUE(settings.FacilityFilterGet().empty());
}

// The key at index answers with 0 when it is missing or a negative number when reading it fails.
struct MissingKey {
    size_t index;
    int answer;
};
void PrintTo(const MissingKey &c, std::ostream *out) {
    *out << kKeys[c.index] << " answers " << c.answer;
}

class SettingsFileMissingKey : public SettingsFile,
                               public ::testing::WithParamInterface<MissingKey> {};

// With index 3, four reads happen: service, server and port are loaded, the mode, SSL flag and
// certificate path are reset, and both filters keep their old items because a filter is replaced
// only once its key has been read.
TEST_P(SettingsFileMissingKey, StopsThereWithEarlierKeysLoadedAndTheRestReset) {
    const MissingKey param = GetParam();
    FileHoldsAllKeys();
    fake.answers[kKeys[param.index]] = param.answer;
    FillWithOldValues();

    EXPECT_EQ(settings.SettingLoad(kPath), -1);

    EXPECT_EQ(fake.calls.size(), param.index + 1) << "no key is asked for after the failing one";
    const size_t read = param.index;  // keys 0 .. read-1 were read
    // The state when the very first key fails. The steps below add what each successful read would
    // have loaded.
    SettingsSnapshot expected{0, "", 0, 0, 0, "", {"oldfac"}, {"oldsev"}};
    if (read > 0)
        expected.service = 1;
    if (read > 1)
        expected.server = "srv";
    if (read > 2)
        expected.port = 514;
    if (read > 3)
        expected.transMode = 1;
    if (read > 4)
        expected.ssl = 1;
    if (read > 5)
        expected.certPath = "ca.pem";
    // No step follows for the severity filter: its key is the last one, so in these cases it is
    // either the failing key or not reached.
    if (read > 6)
        expected.facilities = {"a", "b"};
    EXPECT_EQ(SettingsSnapshot::Of(settings), expected);
}

// Each key is missing once, and read errors are tried at the first key, in the middle and at the
// last. The -5 shows that negative answers other than -1 are treated alike.
std::vector<MissingKey> MissingKeys() {
    std::vector<MissingKey> cases;
    for (size_t i = 0; i < kKeys.size(); ++i) {
        cases.push_back({i, 0});
    }
    cases.push_back({0, -1});
    cases.push_back({3, -1});
    cases.push_back({7, -5});
    return cases;
}

// The suffix keeps names unique, since keys 0, 3 and 7 occur both as missing and as a read error.
INSTANTIATE_TEST_SUITE_P(EachKey, SettingsFileMissingKey, ::testing::ValuesIn(MissingKeys()),
                         [](const ::testing::TestParamInfo<MissingKey> &info) {
                             return kKeys[info.param.index] +
                                    (info.param.answer == 0 ? "_missing" : "_read_error");
                         });

// Here the fake has no keys, so the first read answers 0 and the load stops with the filters
// untouched.
TEST_F(SettingsFile, LoadOfNoFileResetsSixFieldsAndKeepsTheFilters) {
    FillWithOldValues();
    EXPECT_EQ(settings.SettingLoad(kPath), -1);
    EXPECT_EQ(SettingsSnapshot::Of(settings),
              (SettingsSnapshot{0, "", 0, 0, 0, "", {"oldfac"}, {"oldsev"}}));
}

// A new version of the file at path, renamed into place as a save does it.
void ReplaceFile(const std::string &path) {
    // Writing under another name and renaming makes path lead to a different file instead of
    // changing the old one in place. The values a load gets still come from fake.file. A failed
    // ASSERT_EQ leaves just this helper, not the calling test.
    WriteBytes(path + ".new", "another version\n");
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

// The swap happens at read 3, after the old address and port were taken. Keeping them would mix
// two versions, so the load must finish with a second full pass.
TEST_F(SettingsFile, ALoadThatMeetsASaveReadsEveryKeyAgain) {
    TempDir dir;
    const std::string path = dir.Path("remote-log.conf");
    WriteBytes(path, "first version\n");
    FileHoldsAllKeys();
    fake.before_get = [&](size_t call) {
        // The second pass has the indexes 8 to 15, so the swap happens once and that pass finds a
        // file that holds still.
        if (call == 3) {
            ReplaceFile(path);
            fake.file["server_addr"] = "new.example";
            fake.file["server_port"] = "6514";
        }
    };
    ASSERT_EQ(settings.SettingLoad(path), 0);

    // Two passes of eight reads, both in key order: index 9 is "server_addr" again.
    ASSERT_EQ(fake.calls.size(), 2 * kKeys.size());
    for (size_t i = 0; i < fake.calls.size(); ++i) {
        EXPECT_EQ(fake.calls[i].key, kKeys[i % kKeys.size()]);
    }
    EXPECT_EQ(SettingsSnapshot::Of(settings),
              (SettingsSnapshot{1, "new.example", 6514, 1, 1, "ca.pem", {"a", "b"}, {"c"}}));
}

// The file is replaced during every pass, at its sixth read, so no attempt sees the same file from
// start to end. The result must match a load without a file, including the filters that stay.
TEST_F(SettingsFile, ALoadThatNeverSettlesFailsAsIfNoFileWasThere) {
    TempDir dir;
    const std::string path = dir.Path("remote-log.conf");
    WriteBytes(path, "first version\n");
    FileHoldsAllKeys();
    FillWithOldValues();
    fake.before_get = [&](size_t call) {
        if (call % kKeys.size() == 5) {
            ReplaceFile(path);
        }
    };
    EXPECT_EQ(settings.SettingLoad(path), -1);

    EXPECT_GT(fake.calls.size(), kKeys.size());
    // A loose upper bound, so the number of attempts can change without breaking the test.
    EXPECT_LE(fake.calls.size(), 100 * kKeys.size()) << "the load gives up after a few attempts";
    EXPECT_EQ(SettingsSnapshot::Of(settings),
              (SettingsSnapshot{0, "", 0, 0, 0, "", {"oldfac"}, {"oldsev"}}));
}

// The first pass stops at "server_ssl" after five reads, but the file was replaced at read 2, so
// the missing key says nothing about the new file and the load has to start over.
TEST_F(SettingsFile, ALoadThatFailsOnAMissingKeyOfAReplacedFileTriesTheNewFile) {
    TempDir dir;
    const std::string path = dir.Path("remote-log.conf");
    WriteBytes(path, "first version\n");
    FileHoldsAllKeys();
    fake.answers["server_ssl"] = 0;
    fake.before_get = [&](size_t call) {
        if (call == 2) {
            ReplaceFile(path);  // the new version has the key that the old one lacks
        }
        // Index 5 is the first read of the second pass, since the first one ended at index 4. From
        // here the key is found, which gives 5 + 8 = 13 reads.
        if (call == 5) {
            fake.answers.clear();
        }
    };
    ASSERT_EQ(settings.SettingLoad(path), 0);
    EXPECT_EQ(fake.calls.size(), 5 + kKeys.size());
}

// One text for one key and the number its field must show after a load. The name becomes the
// test's name.
struct LoadedText {
    const char *name;
    const char *key;
    const char *text;
    int expected;
};
void PrintTo(const LoadedText &c, std::ostream *out) {
    *out << c.name;
}

class SettingsFileLoadedText : public SettingsFile,
                               public ::testing::WithParamInterface<LoadedText> {};

// The other keys keep good values so that the load succeeds, and the old values ensure that an
// expected 0 comes from the load and not from a fresh object.
TEST_P(SettingsFileLoadedText, GivesTheField) {
    FileHoldsAllKeys();
    fake.file[GetParam().key] = GetParam().text;
    FillWithOldValues();
    ASSERT_EQ(settings.SettingLoad(kPath), 0);
    const std::string key = GetParam().key;
    // A key that is none of the three flags is taken to be the port, so a case for a text field
    // would need a branch of its own.
    int field = key == "server_enable"  ? settings.ServiceGet()
                : key == "server_trans" ? settings.TransModeGet()
                : key == "server_ssl"   ? settings.SSLGet()
                                        : settings.PortGet();
    EXPECT_EQ(field, GetParam().expected) << "[" << GetParam().text << "]";
}

// The flags are compared as whole, case-sensitive texts: "yes", "udp" and "1" give 1, and near
// matches such as "yes " or "01" give 0 without failing the load.
INSTANTIATE_TEST_SUITE_P(
    Flags, SettingsFileLoadedText,
    ::testing::Values(LoadedText{"enable_yes", "server_enable", "yes", 1},
                      LoadedText{"enable_no", "server_enable", "no", 0},
                      LoadedText{"enable_Yes", "server_enable", "Yes", 0},
                      LoadedText{"enable_YES", "server_enable", "YES", 0},
                      LoadedText{"enable_1", "server_enable", "1", 0},
                      LoadedText{"enable_true", "server_enable", "true", 0},
                      LoadedText{"enable_yes_space", "server_enable", "yes ", 0},
                      LoadedText{"trans_udp", "server_trans", "udp", 1},
                      LoadedText{"trans_UDP", "server_trans", "UDP", 0},
                      LoadedText{"trans_tcp", "server_trans", "tcp", 0},
                      LoadedText{"ssl_1", "server_ssl", "1", 1},
                      LoadedText{"ssl_space_1", "server_ssl", " 1", 0},
                      LoadedText{"ssl_yes", "server_ssl", "yes", 0},
                      LoadedText{"ssl_true", "server_ssl", "true", 0},
                      LoadedText{"ssl_01", "server_ssl", "01", 0}),
    [](const ::testing::TestParamInfo<LoadedText> &info) { return info.param.name; });

// The port is read as a decimal number with optional blanks and sign, up to the first other
// character: "514abc" gives 514, and "0x1F" gives 0 because it stops at the x. Numbers outside int
// are clamped, so "2147483648" gives INT_MAX. A bad port does not fail the load.
INSTANTIATE_TEST_SUITE_P(
    Port, SettingsFileLoadedText,
    ::testing::Values(LoadedText{"plain", "server_port", "514", 514},
                      LoadedText{"leading_space", "server_port", " 514", 514},
                      LoadedText{"trailing_letters", "server_port", "514abc", 514},
                      LoadedText{"plus_sign", "server_port", "+514", 514},
                      LoadedText{"minus_one", "server_port", "-1", -1},
                      LoadedText{"no_digits", "server_port", "abc", 0},
                      LoadedText{"empty", "server_port", "", 0},
                      LoadedText{"hex", "server_port", "0x1F", 0},
                      LoadedText{"int_max", "server_port", "2147483647", INT_MAX},
                      LoadedText{"past_int_max", "server_port", "2147483648", INT_MAX},
                      LoadedText{"past_long_max", "server_port", "99999999999999999999", INT_MAX},
                      LoadedText{"int_min", "server_port", "-2147483648", INT_MIN},
                      LoadedText{"below_int_min", "server_port", "-2147483649", INT_MIN},
                      LoadedText{"below_long_min", "server_port", "-99999999999999999999", INT_MIN},
                      LoadedText{"saved_minus_one", "server_port", "18446744073709551615",
                                 INT_MAX}),
    [](const ::testing::TestParamInfo<LoadedText> &info) { return info.param.name; });

TEST_F(SettingsFile, SaveHandsTheWriterTheTableItFilled) {
    SettingsSnapshot{1, "logs.example", 6514, 0, 1, "/etc/ca.pem", {"kern", "user"}, {"err"}}
        .ApplyTo(settings);
    fake.grow_at_set = 3;  // the table moves while it is filled
    ASSERT_EQ(settings.SettingSave(kPath), 0);

    ASSERT_EQ(Functions(), (std::vector<std::string>{"alloc", "set", "set", "set", "set", "set",
                                                     "set", "set", "set", "write"}));
    EXPECT_EQ(fake.calls[0].number, 512);
    const std::vector<std::string> values = {"yes", "logs.example", "6514",      "tcp",
                                             "1",   "/etc/ca.pem",  "kern,user", "err"};
    // Call 0 is the alloc, so the insert for key i is call i + 1.
    for (size_t i = 0; i < kKeys.size(); ++i) {
        const HostCall &set = fake.calls[i + 1];
        SCOPED_TRACE(kKeys[i]);
        EXPECT_EQ(set.key, kKeys[i]);
        EXPECT_EQ(set.value, values[i]);
        EXPECT_EQ(set.handle_address, fake.calls[1].handle_address);
        // The third insert moves the table, so inserts 1 to 3 were given the first handle and
        // inserts 4 to 8 the second.
        EXPECT_EQ(set.handle, i < 3 ? &fake.tables[0] : &fake.tables[1]);
    }
    const HostCall &write = fake.calls.back();
    EXPECT_EQ(write.path, kPath);
    EXPECT_EQ(write.handle, &fake.tables[1]) << "the writer gets the handle as the table left it";
    EXPECT_EQ(write.number, 0);
    // The key comes first and the value second, in double quotes, one pair to a line.
    EXPECT_EQ(write.format, "%s=\"%s\"\n");
}

// Holds an object, the texts a save must produce from it, and the object a load of those texts
// gives. The last differs from the first where the texts cannot carry the exact value.
struct SavedValues {
    const char *name;
    SettingsSnapshot object;
    std::vector<std::string> values;  // in key order
    SettingsSnapshot loaded;
};
void PrintTo(const SavedValues &c, std::ostream *out) {
    *out << c.name;
}

class SettingsFileSavedValues : public SettingsFile,
                                public ::testing::WithParamInterface<SavedValues> {};

TEST_P(SettingsFileSavedValues, AreWrittenAndLoadBack) {
    GetParam().object.ApplyTo(settings);
    ASSERT_EQ(settings.SettingSave(kPath), 0);
    std::vector<std::string> written;
    for (const auto &entry : fake.table)
        written.push_back(entry.second);
    EXPECT_EQ(written, GetParam().values);
    EXPECT_EQ(SettingsSnapshot::Of(settings), GetParam().object) << "a save changes nothing";

    // A second object, so that its fields can come only from the load and not from what was set
    // before the save.
    VornSyslogSetting loaded;
    ASSERT_EQ(loaded.SettingLoad(kPath), 0);
    EXPECT_EQ(SettingsSnapshot::Of(loaded), GetParam().loaded);
}

// Nonzero flags are saved alike, so 7 comes back as 1. A negative port is written as a 64-bit
// unsigned number: -1 becomes 2^64 - 1, which a load clamps to INT_MAX. Filter items are joined
// with commas once the text has something in it, so {"", "a", "", "b,c"} becomes "a,,b,c" and
// loads as four items: "a", "", "b" and "c".
INSTANTIATE_TEST_SUITE_P(
    Encodings, SettingsFileSavedValues,
    ::testing::Values(SavedValues{"all_off",
                                  {0, "", 0, 0, 0, "", {}, {}},
                                  {"no", "", "0", "tcp", "0", "", "", ""},
                                  {0, "", 0, 0, 0, "", {}, {}}},
                      SavedValues{"odd_flags_and_negative_port",
                                  {7, "h", -1, -1, 2, "c", {"a"}, {"b"}},
                                  {"yes", "h", "18446744073709551615", "udp", "1", "c", "a", "b"},
                                  {1, "h", INT_MAX, 1, 1, "c", {"a"}, {"b"}}},
                      SavedValues{"int_min_port",
                                  {1, "h", INT_MIN, 1, 1, "c", {}, {}},
                                  {"yes", "h", "18446744071562067968", "udp", "1", "c", "", ""},
                                  {1, "h", INT_MAX, 1, 1, "c", {}, {}}},
                      SavedValues{"port_above_16_bits",
                                  {1, "h", 70000, 0, 0, "c", {}, {}},
                                  {"yes", "h", "70000", "tcp", "0", "c", "", ""},
                                  {1, "h", 70000, 0, 0, "c", {}, {}}},
                      SavedValues{"filters_lose_leading_empty_items",
                                  {1, "h", 1, 0, 0, "c", {"", "a", "", "b,c"}, {"", ""}},
                                  {"yes", "h", "1", "tcp", "0", "c", "a,,b,c", ""},
                                  {1, "h", 1, 0, 0, "c", {"a", "", "b", "c"}, {}}}),
    [](const ::testing::TestParamInfo<SavedValues> &info) { return info.param.name; });

// Without a handle there is nothing to fill, write or give back, so alloc must be the one call
// logged.
TEST_F(SettingsFile, SaveWithoutATableCallsNothingElseAndFails) {
    FillWithOldValues();
    const SettingsSnapshot before = SettingsSnapshot::Of(settings);
    fake.no_table = true;
    EXPECT_EQ(settings.SettingSave(kPath), -1);
    EXPECT_EQ(Functions(), std::vector<std::string>{"alloc"});
    EXPECT_EQ(SettingsSnapshot::Of(settings), before);
}

class SettingsFileFailedInsert : public SettingsFile, public ::testing::WithParamInterface<int> {};

// Runs with the number of the insert that fails, counted from 1. The save must stop there, keep
// the file as it was and still hand back the table, or the table would leak.
TEST_P(SettingsFileFailedInsert, WritesNothingAndHandsTheTableBackForRelease) {
    FileHoldsAllKeys();
    const auto before = fake.file;
    SettingsSnapshot{1, "logs.example", 6514, 0, 1, "/etc/ca.pem", {"kern"}, {"err"}}.ApplyTo(
        settings);
    fake.fail_at_set = GetParam();
    fake.grow_at_set = 2;
    EXPECT_EQ(settings.SettingSave(kPath), -1);

    std::vector<std::string> expected{"alloc"};
    // The failing insert is logged too, so failure at insert 3 gives three "set" entries between
    // alloc and release.
    expected.insert(expected.end(), static_cast<size_t>(GetParam()), "set");
    expected.push_back("release");
    EXPECT_EQ(Functions(), expected);
    // The move belongs to a successful second insert. If insert 1 or 2 fails, the table is still
    // the first one; from 3 on it is the second.
    EXPECT_EQ(fake.calls.back().handle, GetParam() <= 2 ? &fake.tables[0] : &fake.tables[1])
        << "the table as the last insert left it";
    EXPECT_EQ(fake.file, before);
}

// Range leaves out its end, so this runs 1 to 8, one for each key.
INSTANTIATE_TEST_SUITE_P(AtEachKey, SettingsFileFailedInsert, ::testing::Range(1, 9),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return kKeys[static_cast<size_t>(info.param - 1)];
                         });

struct NulValue {
    const char *name;
    SettingsSnapshot object;
};
void PrintTo(const NulValue &c, std::ostream *out) {
    *out << c.name;
}

class SettingsFileNulValue : public SettingsFile, public ::testing::WithParamInterface<NulValue> {};

// The host takes C strings, which end at the first NUL, so "a\0b" would be stored as "a". The save
// refuses such an object before it allocates a table, so there is nothing to release.
TEST_P(SettingsFileNulValue, IsRefusedBeforeAnyHostCall) {
    GetParam().object.ApplyTo(settings);
    EXPECT_EQ(settings.SettingSave(kPath), -1);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(SettingsSnapshot::Of(settings), GetParam().object);
}

// The length is given because the constructor would otherwise stop at the NUL and keep just "a".
const std::string kNul("a\0b", 3);
// The NUL sits in the second facility item in one case, so checking the first item of a list is
// not enough. A lone NUL is also refused, although as a C string it would look empty.
INSTANTIATE_TEST_SUITE_P(
    Fields, SettingsFileNulValue,
    ::testing::Values(NulValue{"server", {1, kNul, 514, 0, 0, "c", {"a"}, {"b"}}},
                      NulValue{"cert_path", {1, "h", 514, 0, 0, kNul, {"a"}, {"b"}}},
                      NulValue{"facility_item", {1, "h", 514, 0, 0, "c", {"a", kNul}, {"b"}}},
                      NulValue{"severity_item", {1, "h", 514, 0, 0, "c", {"a"}, {kNul}}},
                      NulValue{"only_a_nul", {1, std::string(1, '\0'), 514, 0, 0, "c", {}, {}}}),
    [](const ::testing::TestParamInfo<NulValue> &info) { return info.param.name; });

class SettingsFileWriterAnswer : public SettingsFile, public ::testing::WithParamInterface<int> {};

// The writer's number is not passed on: -100 gives -1 and 57 gives 0.
TEST_P(SettingsFileWriterAnswer, DecidesTheResultAndTheObjectStays) {
    FillWithOldValues();
    const SettingsSnapshot before = SettingsSnapshot::Of(settings);
    fake.writer_answer = GetParam();
    EXPECT_EQ(settings.SettingSave(kPath), GetParam() < 0 ? -1 : 0);
    EXPECT_EQ(SettingsSnapshot::Of(settings), before);
}

// Test names may not contain a minus sign, so -100 is named "minus_100".
INSTANTIATE_TEST_SUITE_P(Answers, SettingsFileWriterAnswer, ::testing::Values(-1, -100, 0, 1, 57),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return (info.param < 0 ? "minus_" : "") +
                                    std::to_string(info.param < 0 ? -info.param : info.param);
                         });

}  // namespace
