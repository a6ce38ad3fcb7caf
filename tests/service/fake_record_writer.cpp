/*
 * Every write is copied into one process-wide recorder, together with the path its descriptor is
 * connected to. The test's hook then runs and the test's answer goes back to the caller. The
 * recorder outlives a single test, so it has to be reset between tests.
 */
#include "fake_record_writer.h"

#include <sys/socket.h>
#include <sys/un.h>

#include "vornhost.h"

namespace vorn::test {

FakeRecordWriter &RecordWriter() {
    static FakeRecordWriter writer;
    return writer;
}

void ResetRecordWriter() {
    RecordWriter() = FakeRecordWriter{};
}

namespace {

// Keeps null apart from empty: null gives nullopt, "" gives an empty string.
std::optional<std::string> Text(const char *text) {
    return text == nullptr ? std::nullopt : std::optional<std::string>(text);
}

std::string PeerPath(int fd) {
    struct sockaddr_un address {};
    socklen_t length = sizeof(address);
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&address), &length) != 0) {
        return "";
    }
    return address.sun_path;
}

}  // namespace
}  // namespace vorn::test

extern "C" int VORNSyslogSocketWrite(int fd, SyslogSocketRecord *record) {
    auto &writer = vorn::test::RecordWriter();
    vorn::test::WrittenRecord written;
    written.facility = record->facility;
    written.severity = record->severity;
    written.timestamp = vorn::test::Text(record->timestamp);
    written.host = vorn::test::Text(record->host);
    written.tag = vorn::test::Text(record->tag);
    written.message = vorn::test::Text(record->message);
    written.peer = vorn::test::PeerPath(fd);
    writer.records.push_back(written);
    // The record is stored first, so the hook can see it, and an answer the hook sets is the one
    // returned.
    if (writer.on_write) {
        writer.on_write();
    }
    return writer.answer;
}
