// What each result code of the host API means, for a caller that shows it to a person.
#include "vornsc.h"

extern "C" const char *vornsc_strerror(int code) {
    switch (code) {
        case VORNSC_OK:
            return "success";
        case VORNSC_E_ARGUMENT:
            return "invalid argument";
        case VORNSC_E_NOMEM:
            return "out of memory";
        case VORNSC_E_INVALID:
            return "the values break the rules";
        case VORNSC_E_IO:
            return "the settings file could not be read or written";
        case VORNSC_E_NOFILE:
            return "no settings file at the path";
        case VORNSC_E_TIMEOUT:
            return "timed out";
        case VORNSC_E_SYSTEM:
            return "a thread, pipe or descriptor could not be made";
        case VORNSC_E_FAILED:
            return "the run script refused or failed";
        default:
            return "unknown result code";
    }
}
