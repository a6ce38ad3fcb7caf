#include "service/test_message.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "unique_fd.h"
#include "vorn_facts.h"
#include "vornhost.h"

namespace {

const char kLocalSocket[] = VORN_TEST_SOURCE_SOCKET;
const char kInterface[] = "eth0";
const char kTag[] = "System";

}  // namespace

int FormatLogTime(std::time_t when, char *buffer, std::size_t size) {
    // localtime_r alone may keep a time zone read before TZ changed; localtime would not.
    tzset();
    struct tm local {};
    // strftime leaves the buffer undefined when the text does not fit.
    if (size > 0 && (localtime_r(&when, &local) == nullptr ||
                     std::strftime(buffer, size, "%Y-%m-%dT%H:%M:%S", &local) == 0)) {
        buffer[0] = '\0';
    }
    return 0;
}

std::string InterfaceAddrGet() {
    // Zero-filled, so a failed query leaves nothing undefined to read.
    struct ifreq request {};
    std::strncpy(request.ifr_name, kInterface, IFNAMSIZ - 1);
    request.ifr_addr.sa_family = AF_INET;

    const vorn::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd || ioctl(fd.get(), SIOCGIFADDR, &request) != 0 ||
        request.ifr_addr.sa_family != AF_INET) {
        return kUnknownInterfaceAddr;
    }
    struct sockaddr_in address {};
    std::memcpy(&address, &request.ifr_addr, sizeof(address));
    return inet_ntoa(address.sin_addr);
}

int TestMsgWrite(std::string *why) {
    SyslogSocketRecord record{};
    record.facility = 1;
    record.severity = 6;

    char timestamp[1024] = {};
    FormatLogTime(std::time(nullptr), timestamp, sizeof(timestamp));
    record.timestamp = timestamp;
    record.tag = kTag;

    char message[1024] = {};
    std::snprintf(message, sizeof(message), "Test message from Vornway Syslog Client from (%s)",
                  InterfaceAddrGet().c_str());
    record.message = message;

    const vorn::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        why->clear();
        return -1;
    }
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kLocalSocket, sizeof(address.sun_path) - 1);
    int result = -1;
    if (connect(fd.get(), reinterpret_cast<const struct sockaddr *>(&address), sizeof(address)) !=
        0) {
        *why = std::string("Error connecting to target server: ") + std::strerror(errno) + "\n";
    } else if (VORNSyslogSocketWrite(fd.get(), &record) < 0) {
        *why = "Fail to write socket";
    } else {
        result = 0;
    }
    shutdown(fd.get(), SHUT_RDWR);
    return result;
}

int TestMsgSend() {
    std::string why;
    const int result = TestMsgWrite(&why);
    if (result < 0 && !why.empty()) {
        syslog(LOG_ERR, "%s", why.c_str());
    }
    return result;
}
