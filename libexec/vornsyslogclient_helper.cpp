// The forwarding service's run script asks this program what it cannot safely find out itself:
// the settings exactly as the library loads them, and whether a logger listens at a socket.
//
//   vornsyslogclient-helper settings FILE    eight lines KEY=VALUE, exit 1 when the file does
//                                            not load
//   vornsyslogclient-helper listening PATH   prints dgram or stream and exits 0 when a socket at
//                                            PATH (links followed) takes a connection, 1 otherwise
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "vorn_facts.h"
#include "vornsyslogclient.h"

namespace {

// A value goes out on one line; the reader cannot give a line break, but a value that held one
// would make the next line of the answer.
bool Print(const char *key, const std::string &value) {
    if (value.find('\n') != std::string::npos) {
        std::fprintf(stderr, "%s holds a line break\n", key);
        return false;
    }
    std::printf("%s=%s\n", key, value.c_str());
    return true;
}

int Settings(const char *path) {
    VornSyslogSetting setting;
    if (setting.SettingLoad(path) != 0) {
        std::fprintf(stderr,
                     "the settings file does not load (a setting is missing or unreadable)\n");
        return 1;
    }
    const bool ok = Print(VORN_KEY_ENABLE, setting.ServiceGet() != 0 ? "yes" : "no") &&
                    Print(VORN_KEY_ADDR, setting.ServerGet()) &&
                    Print(VORN_KEY_PORT, std::to_string(setting.PortGet())) &&
                    Print(VORN_KEY_TRANS, setting.TransModeGet() != 0 ? "udp" : "tcp") &&
                    Print(VORN_KEY_SSL, setting.SSLGet() != 0 ? "1" : "0") &&
                    Print(VORN_KEY_CA_PATH, setting.CertPathGet()) &&
                    Print(VORN_KEY_FACFILTER, setting.FacilityStrGet()) &&
                    Print(VORN_KEY_SEVFILTER, setting.SeverityStrGet());
    return ok && std::fflush(stdout) == 0 ? 0 : 1;
}

// A connect() reaches the listener without sending anything, so the probe leaves no trace in
// that logger's log. A socket file whose process is gone refuses it.
bool Listening(const char *path, int type) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof(address.sun_path)) {
        return false;
    }
    std::strcpy(address.sun_path, path);
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool connected =
        connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "settings") == 0) {
        return Settings(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "listening") == 0) {
        for (const auto &[type, name] : {std::pair{SOCK_DGRAM, "dgram"}, {SOCK_STREAM, "stream"}}) {
            if (Listening(argv[2], type)) {
                std::printf("%s\n", name);
                return 0;
            }
        }
        return 1;
    }
    std::fprintf(stderr, "usage: %s settings FILE | listening PATH\n", argv[0]);
    return 2;
}
