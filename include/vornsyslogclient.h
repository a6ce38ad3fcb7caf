/*
 * vornsyslogclient.h - settings and control of the remote-syslog forwarding client.
 *
 * A caller builds a VornSyslogSetting (the library exports no constructor or destructor: the
 * object is made and destroyed by the caller's code), fills it with SettingLoad() or the setters,
 * and then calls SettingSave(), ServiceEnable() or SendTestLogMsg() in any order.
 *
 * Ownership: the object owns all its values. Setters take copies, getters hand out new copies;
 * nothing outside the object ever refers into it. The library keeps no state between calls.
 *
 * Errors: operations that can fail answer 0 on success and -1 on failure. The library throws
 * nothing of its own; only std::bad_alloc from copying a text or a list can pass through.
 *
 * Threads: no call starts a thread. An object must not be used from two threads at once. The
 * library never changes the process's environment, locale or signal handling. Connection tests
 * run one at a time, in one process or in several: each holds an exclusive lock on
 * /run/vorn-syslogclient-test/lock for its whole run, and a second waits up to 30 s for the one
 * before it and then answers -1.
 *
 * Child processes: every program the library runs starts with only its standard descriptors
 * (on /dev/null), default signal dispositions, an empty signal mask, PATH
 * /usr/sbin:/usr/bin:/sbin:/bin, LC_ALL=C and, of the caller's environment, only
 * VORN_SYSLOGCLIENT_DEFAULTS and VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET (docs/forwarding-service.md),
 * and runs under a time limit; one still running then is killed with its process group, and
 * counts as failed.
 * Numbers are written and read in the C locale, whatever the caller's global locale.
 *
 * Host functions: the library calls five functions of the host system (the key/value file
 * functions and the log record writer) that the host process must supply at run time, either by
 * linking libvornhost or by defining them itself as vornhost.h declares them.
 */
#ifndef VORNSYSLOGCLIENT_H
#define VORNSYSLOGCLIENT_H

#include <list>
#include <string>

#if defined(VORNSYSLOGCLIENT_BUILDING)
#define VORNSYSLOGCLIENT_API __attribute__((visibility("default")))
#else
#define VORNSYSLOGCLIENT_API
#endif

/* The forwarding service's commands, as ServiceEnable() takes them. */
enum _SYSLOG_SERVICE_ENABLE_CMD_tag : int {
    SYSLOG_SERVICE_START = 0,
    SYSLOG_SERVICE_STOP = 1,
    SYSLOG_SERVICE_RESTART = 2,
};

class VornSyslogSetting {
  public:
    /* --- Plain accessors. They never fail and store values without any check. --- */

    /* Forwarding switch: non-zero is on. A new object holds 0. */
    VORNSYSLOGCLIENT_API int ServiceGet();
    VORNSYSLOGCLIENT_API void ServiceSet(int value);

    /* Remote server address, any text; a new object holds the empty text. */
    VORNSYSLOGCLIENT_API std::string ServerGet();
    VORNSYSLOGCLIENT_API void ServerSet(std::string value);

    /* Remote server port; any value is stored, its range is never checked. A new object holds 0. */
    VORNSYSLOGCLIENT_API int PortGet();
    VORNSYSLOGCLIENT_API void PortSet(int value);

    /* Transport: any non-zero value means UDP, 0 means TCP. A new object holds 0. */
    VORNSYSLOGCLIENT_API int TransModeGet();
    VORNSYSLOGCLIENT_API void TransModeSet(int value);

    /* TLS switch. The settings file writes any non-zero value as on, while the connection test
     * takes only exactly 1 as on. A new object holds 0. */
    VORNSYSLOGCLIENT_API int SSLGet();
    VORNSYSLOGCLIENT_API void SSLSet(int value);

    /* Path of the CA certificate used with TLS; a new object holds the empty text. */
    VORNSYSLOGCLIENT_API std::string CertPathGet();
    VORNSYSLOGCLIENT_API void CertPathSet(std::string value);

    /* Facility and severity names to forward, in the caller's order; duplicates and empty
     * names are kept, and names are never interpreted. The setters replace the list whole. */
    VORNSYSLOGCLIENT_API std::list<std::string> FacilityFilterGet();
    VORNSYSLOGCLIENT_API void FacilityFilterSet(std::list<std::string> value);
    VORNSYSLOGCLIENT_API std::list<std::string> SeverityFilterGet();
    VORNSYSLOGCLIENT_API void SeverityFilterSet(std::list<std::string> value);

    /* --- Filters as comma-joined text (List2String and Tokenize with ","). ---
     * The getters give the empty text for an empty list and for a list of empty names only;
     * leading empty names leave no trace. The setters split the text at every comma, keeping
     * empty names, and replace the list whole; the empty text empties the list. */
    VORNSYSLOGCLIENT_API std::string FacilityStrGet();
    VORNSYSLOGCLIENT_API void FacilityStrSet(std::string text);
    VORNSYSLOGCLIENT_API std::string SeverityStrGet();
    VORNSYSLOGCLIENT_API void SeverityStrSet(std::string text);

    /* --- The settings file: lines of key="value" at a path the caller names. ---
     *
     * SettingLoad() first resets service, server, port, transMode, ssl and certPath, then reads
     * the keys of service, server, port, transMode, ssl, certPath, the facility filter and the
     * severity filter in that order (their names are in docs/settings-file.md).
     *   0  all eight keys were read.
     *  -1  a key could not be read (no file, no such key, a read error): reading stops there;
     *      fields of earlier keys hold their new values, the others their reset values, and a
     *      filter list is replaced only when its own key was read.
     *  -1  also when the file kept being replaced while it was read: the object is then left
     *      as a load that found no file leaves it, never with values from two versions.
     * All values come from one version of the file: when the file at the path (stat follows a
     * symlink) has another device, inode, size, ctime or mtime after the last read than before
     * the first, the keys are read again, up to 64 times.
     * Values that match nothing ("Yes", "UDP", "true") load as 0; the port is read as a base-10
     * number like strtol() in the C locale, clamped to the int range, and a text without digits
     * gives 0.
     *
     * SettingSave() writes all eight keys ("yes"/"no", "udp"/"tcp", "1"/"0", the port in
     * decimal, each filter as comma-joined text) and never changes the object.
     *   0  the host writer reported success.
     *  -1  a value holds a NUL byte (no host function is called), no string table could be
     *      made, or the table refused a value (the file is untouched either way), or the writer
     *      failed or refused a value (libvornhost refuses a value holding '"', CR or LF, or one
     *      longer than the reader can take, and leaves the file as it was). A table that refused
     *      a value goes back to the writer with no path, which releases it and writes nothing. */
    VORNSYSLOGCLIENT_API int SettingLoad(std::string path);
    VORNSYSLOGCLIENT_API int SettingSave(std::string path);

    /* --- The forwarding service. ---
     * Runs the service's run script (docs/forwarding-service.md) with start, stop or
     * restart as its one argument, its output discarded, and waits for it, 60 s at most. Reads
     * nothing of the object and logs nothing itself: the script writes its reason for a refusal
     * to the system log (one user.err line).
     *   0  the script ran and exited with status 0.
     *  -1  the command is not one of the three (nothing is run), the script could not be run
     *      (missing or not executable) or waited for, ran past 60 s, or ended by a signal or with
     *      a non-zero exit status. */
    VORNSYSLOGCLIENT_API int ServiceEnable(_SYSLOG_SERVICE_ENABLE_CMD_tag command);

    /* --- The connection test. ---
     * Starts a temporary test daemon with server, port, transMode, ssl and certPath as the object
     * holds them now (saved or not), waits up to 3.0 s for its control socket, writes up to five
     * test messages into its local socket, asking after each whether its remote destination has
     * processed one, and stops the daemon on every path. Once the daemon has started it blocks for
     * 0.5 s at least and 3.0 s of waiting at most, besides the scripts. Each failure is written to
     * the system log at LOG_ERR.
     *   0  the remote destination processed a test message and, over TCP and TLS, the stop
     *      confirmed that the server has it: every byte acknowledged by the server and the
     *      connection closed in order, within 3 s. Over UDP this means the message was sent; no
     *      UDP server acknowledges anything.
     *  -1  otherwise: another caller's test held the lock for 30 s (logged as "Fail to start
     *      test daemon"; no script runs, not even the stop), the daemon did not start (the start
     *      refused, answered busy, could not be run, or ran past 15 s: "Fail to start test
     *      daemon"), its control socket never appeared (the test script refuses settings it
     *      cannot test safely, and checks that the server answers), a message could not be
     *      written, none was processed after five messages (a statistics command that does not
     *      answer within 2 s counts as none), the stop ran past 10 s ("Fail to stop test
     *      daemon"), or the stop answered "not delivered" (exit status 3; logged as "Test log
     *      message not delivered to the server", the script's own line saying why). A stop that
     *      ends with any other status leaves the answer as it was. */
    VORNSYSLOGCLIENT_API int SendTestLogMsg();

  private:
    int service = 0;
    std::string server;
    int port = 0;
    int transMode = 0;
    int ssl = 0;
    std::string certPath;
    std::list<std::string> facilityFilter;
    std::list<std::string> severityFilter;
};

/* Splits text at every character that is in delimiters. Empty items are kept everywhere, so a
 * non-empty text with n delimiters gives n + 1 items; the empty text gives no items at all. With
 * empty delimiters a non-empty text gives one item. Items are never trimmed. */
VORNSYSLOGCLIENT_API std::list<std::string> Tokenize(const std::string &text,
                                                     const std::string &delimiters);

/* Joins items, writing separator before an item whenever the text built so far is non-empty:
 * leading empty items leave no trace, later empty items give adjacent separators. Nothing is
 * escaped. The caller's list is never touched. */
VORNSYSLOGCLIENT_API std::string List2String(std::list<std::string> items, std::string separator);

/* The value in decimal digits, most significant first, in the C locale whatever the global
 * locale: never grouped, so that it reads back as the same number. */
VORNSYSLOGCLIENT_API std::string ullNumberToString(unsigned long long value);

#endif /* VORNSYSLOGCLIENT_H */
