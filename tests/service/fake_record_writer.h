// The test binary's own VORNSyslogSocketWrite: it records what it was handed and answers what
// the test asks for.
#ifndef VORN_TESTS_SERVICE_FAKE_RECORD_WRITER_H
#define VORN_TESTS_SERVICE_FAKE_RECORD_WRITER_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorn::test {

struct WrittenRecord {
    int facility = 0;
    int severity = 0;
    std::optional<std::string> timestamp;
    std::optional<std::string> host;
    std::optional<std::string> tag;
    std::optional<std::string> message;
    // The path of the socket that the descriptor was connected to.
    std::string peer;
};

struct FakeRecordWriter {
    std::vector<WrittenRecord> records;
    int answer = 0;
    std::function<void()> on_write;
};

FakeRecordWriter &RecordWriter();
void ResetRecordWriter();

}  // namespace vorn::test

#endif
