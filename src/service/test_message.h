// The test message of the connection test and its delivery into the test daemon's local socket.
#ifndef VORNSYSLOGCLIENT_SERVICE_TEST_MESSAGE_H
#define VORNSYSLOGCLIENT_SERVICE_TEST_MESSAGE_H

#include <cstddef>
#include <ctime>
#include <string>

// The text an address query answers when eth0 has no IPv4 address to report.
inline constexpr char kUnknownInterfaceAddr[] = "unknown";

// Writes the local time of when as "%Y-%m-%dT%H:%M:%S" into buffer, NUL-terminated within size.
// Always 0.
int FormatLogTime(std::time_t when, char *buffer, std::size_t size);

// The IPv4 address of eth0 in dotted-decimal form, or kUnknownInterfaceAddr.
std::string InterfaceAddrGet();

// Composes one test message and hands it to VORNSyslogSocketWrite over a fresh connection to
// the test daemon's local socket, logging nothing: 0 when the writer took it, -1 otherwise with
// the line TestMsgSend logs in *why (empty when no socket could be made). The one writer of the
// test message, for SendTestLogMsg and the host API alike.
int TestMsgWrite(std::string *why);

// Composes one test message and hands it to VORNSyslogSocketWrite over a fresh connection to
// the test daemon's local socket. 0 when the writer took it, -1 otherwise.
int TestMsgSend();

#endif
