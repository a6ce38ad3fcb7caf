// consumer FILE: saves settings to FILE, loads them into a second object and compares, and reads
// one key back through the host interface.
#include <vornhost.h>
#include <vornsyslogclient.h>

#include <iostream>
#include <string>

// Exits with 2 for wrong usage, 1 for the first step that fails, and 0 when all values came back.
int main(int argc, char **argv) {
    if (argc != 2) {
        std::cerr << "usage: consumer FILE\n";
        return 2;
    }
    VornSyslogSetting saved;
    saved.ServiceSet(1);
    saved.ServerSet("192.0.2.10");
    saved.PortSet(6514);
    saved.SSLSet(1);
    saved.CertPathSet("/etc/ssl/certs/ca.pem");
    saved.FacilityFilterSet(Tokenize("auth,daemon", ","));
    if (saved.SettingSave(argv[1]) != 0) {
        std::cerr << "consumer: save failed\n";
        return 1;
    }
    // A fresh object has none of the values set above, so whatever matches below was read from the
    // file.
    VornSyslogSetting loaded;
    if (loaded.SettingLoad(argv[1]) != 0 || loaded.ServerGet() != "192.0.2.10" ||
        loaded.PortGet() != 6514 || loaded.SSLGet() != 1 ||
        loaded.FacilityStrGet() != "auth,daemon") {
        std::cerr << "consumer: settings did not load back\n";
        return 1;
    }
    // Room for the four digits of 6514 and the terminator. The host reader must find under
    // server_port what PortSet stored through the class.
    char port[8];
    if (QARNFileGetKeyValue(argv[1], "server_port", port, sizeof port, 0) <= 0 ||
        std::string(port) != "6514") {
        std::cerr << "consumer: the host reader did not find the port\n";
        return 1;
    }
    std::cout << "consumer: " << loaded.ServerGet() << " port " << ullNumberToString(6514) << "\n";
    return 0;
}
