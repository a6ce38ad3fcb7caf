/*
 * vornsc.h - the host API of the remote-syslog forwarding client, for C11 and C++ callers.
 *
 * Settings are passed by the settings file's own keys and values (server_enable, server_addr,
 * server_port, server_trans, server_ssl, server_ca_path, server_facfilter, server_sevfilter; see
 * README.md, "Settings file"), so a form, the file and this API speak one vocabulary.
 *
 * Calls:
 *   vornsc_check          checks key/value pairs; every problem as (key, code, message)
 *   vornsc_settings_load  the eight values of a settings file
 *   vornsc_settings_save  changes some keys of a settings file, after checking the result
 *   vornsc_test_start     a connection test that runs in the background (see "Threads")
 *   vornsc_status_read    the forwarder's state, destination, counters and last error
 *   vornsc_service        start, stop or restart the forwarder, with the run script's reasons
 *
 * Results: every call answers VORNSC_OK (0) or one of the negative VORNSC_E_ codes below; each
 * call's own section says which. A call that answers a handle through an out pointer sets it to
 * NULL first, and to a handle whenever the section says so; the caller owns that handle and
 * releases it with its free call (which takes NULL too). Texts that the accessors answer belong
 * to their handle and stay valid until it is freed; they are never NULL.
 *
 * Errors: nothing throws out of this API; a C++ exception inside it (memory exhausted) becomes
 * VORNSC_E_NOMEM. No call writes to the system log.
 *
 * Threads: every call may be made from any thread, and calls on different handles at the same
 * time. A handle must not be freed while another thread still uses it. vornsc_test_start starts
 * one thread of the library's own for each test, which ends before vornsc_test_free returns. No
 * call changes process-wide state (no environment variable, signal disposition or working
 * directory); children are started clean (closed descriptors, default signals, a fixed PATH).
 * The library reaps only its own children, by pid; a caller that ignores SIGCHLD makes their exit
 * statuses unknown (a test then fails, a service call answers VORNSC_E_FAILED).
 *
 * Privileges: a connection test and service control need root (the test daemon and the
 * forwarder use fixed paths under /run and /tmp); checks, loads and status work for every user;
 * a save needs the right to replace the file.
 */
#ifndef VORNSC_H
#define VORNSC_H

#include <stddef.h>

#if defined(VORNSYSLOGCLIENT_BUILDING)
#define VORNSC_API __attribute__((visibility("default")))
#else
#define VORNSC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* --- Results of the calls. --- */
#define VORNSC_OK 0
/* A required pointer is NULL, or a number (count, action, flag) is not one the call takes. */
#define VORNSC_E_ARGUMENT (-1)
/* Memory ran out; nothing was changed. */
#define VORNSC_E_NOMEM (-2)
/* Values break the rules; the problems list says which and why; nothing was changed. */
#define VORNSC_E_INVALID (-3)
/* The settings file could not be read or written (see vornsc_settings_load and _save). */
#define VORNSC_E_IO (-4)
/* There is no settings file at the path. */
#define VORNSC_E_NOFILE (-5)
/* A wait ran out of time; the test still runs. */
#define VORNSC_E_TIMEOUT (-6)
/* A thread, pipe or eventfd could not be made. */
#define VORNSC_E_SYSTEM (-7)
/* The run script refused or failed; its reasons are in the problems list. */
#define VORNSC_E_FAILED (-8)

/* One setting: a key of the settings file and its value as the file holds it. */
typedef struct vornsc_pair {
    const char *key;
    const char *value;
} vornsc_pair;

/* ===================================================================================== */
/* Problems: what a check found, or the reasons a service call was refused.               */
/* ===================================================================================== */

/* What kind of problem. */
#define VORNSC_CODE_UNKNOWN_KEY 1 /* the key is not one of the file's eight */
#define VORNSC_CODE_DUPLICATE 2   /* the key was given twice */
#define VORNSC_CODE_REQUIRED 3    /* a value is needed here and none (or an empty one) was given */
#define VORNSC_CODE_INVALID 4     /* the value breaks its key's rule (the message says which) */
#define VORNSC_CODE_CONFLICT 5    /* the value does not go with another key's (TLS over UDP) */
#define VORNSC_CODE_NO_FILE 6     /* the path names no regular file of at most 1 MiB */
#define VORNSC_CODE_SERVICE 7     /* a reason the run script gave (service control) */

typedef struct vornsc_problems vornsc_problems;

/* How many problems the list holds; 0 for NULL. */
VORNSC_API size_t vornsc_problems_count(const vornsc_problems *problems);
/* Problem index's key ("" when the reason names no key), code and message; a message is one
 * line in the admin's terms that does not repeat the key. For an index out of range (or NULL):
 * "", 0 and "". */
VORNSC_API const char *vornsc_problem_key(const vornsc_problems *problems, size_t index);
VORNSC_API int vornsc_problem_code(const vornsc_problems *problems, size_t index);
VORNSC_API const char *vornsc_problem_message(const vornsc_problems *problems, size_t index);
VORNSC_API void vornsc_problems_free(vornsc_problems *problems);

/* ===================================================================================== */
/* Checks                                                                                 */
/* ===================================================================================== */

/* With this flag server_addr and server_port must be given and not empty, as a test needs them;
 * without it they are needed only when server_enable is "yes" (then server_port "0", which a
 * file holds for no port, counts as not given). */
#define VORNSC_CHECK_FOR_TEST 1u

/* Checks count pairs (pairs may be NULL when count is 0) by the rules that the test script and
 * the forwarder apply, from the same implementation, so a value it accepts they accept too:
 *   server_enable "yes" or "no"; server_addr an IPv4 address (dotted quad, no leading zeros), an
 *   IPv6 address or a host name (not all-numeric labels); server_port 1 to 65535 without leading
 *   zeros; server_trans "udp" or "tcp"; server_ssl "1" or "0", and "1" only with TCP and a CA
 *   path; server_ca_path empty or an absolute path of letters, digits and . _ - + / that, with
 *   TLS on, names a regular file of at most 1 MiB (a file this caller may not look at is not
 *   held against it);
 *   server_facfilter and server_sevfilter comma-separated facility and severity names (any
 *   case, blanks around names and empty items ignored, aliases such as "warn" taken). Any value
 *   holding a double quote, CR or LF, or longer than 4094 bytes, cannot be saved and is a problem.
 * Keys not given are taken as a new settings record holds them (TCP, TLS off, no CA path).
 * The extension keys, absent meaning the eight alone: server_cert_path and server_key_path, a
 * client certificate and its private key for TLS, both or neither, absolute paths as the CA's
 * (for root the key must also be root's, readable by root only, and match the certificate, as
 * openssl, run as a clean child, says); server_format "rfc3164" or "rfc5424"; and a second
 * destination, server2_enable, server2_addr, server2_port, server2_trans, server2_ssl,
 * server2_ca_path, server2_cert_path, server2_key_path and server2_format, by the same rules
 * (its problems under its own keys; with VORNSC_CHECK_FOR_TEST and only server2_ keys given,
 * its server and port are needed). The filters are the first destination's and apply to both.
 * vornsc_settings_save takes the extension keys too (see there).
 * flags: 0 or VORNSC_CHECK_FOR_TEST.
 *   VORNSC_OK         no problem; *problems is an empty list.
 *   VORNSC_E_INVALID  *problems lists every problem found, in the order of the pairs.
 *   VORNSC_E_ARGUMENT problems is NULL, a pair, key or value is NULL, or flags is unknown.
 *   VORNSC_E_NOMEM    *problems stays NULL. */
VORNSC_API int vornsc_check(const vornsc_pair *pairs, size_t count, unsigned flags,
                            vornsc_problems **problems);

/* ===================================================================================== */
/* Settings file                                                                          */
/* ===================================================================================== */

typedef struct vornsc_settings vornsc_settings;

/* Reads the settings file at path (NULL: the service's file, /etc/vorn/syslogclient.conf or the
 * one that the defaults file, /etc/default/vorn-syslogclient or $VORN_SYSLOGCLIENT_DEFAULTS, names)
 * through the library's SettingLoad, so it answers what the forwarder reads: the eight keys, in
 * the order above, with the values as a save would write them ("yes"/"no", "udp"/"tcp", "1"/"0",
 * the port in decimal, the filters comma-joined). After them come the extension keys that the
 * file holds, as it holds them, in this order: server_cert_path, server_key_path, server_format,
 * server2_enable, server2_addr, server2_port, server2_trans, server2_ssl, server2_ca_path,
 * server2_cert_path, server2_key_path, server2_format. A key the file does not hold is not
 * answered, so a file without them answers the eight alone. (The extension keys are read after
 * the eight, not in the same consistent pass.)
 *   VORNSC_OK        *settings holds the eight values and the extension keys present.
 *   VORNSC_E_NOFILE  nothing is at the path.
 *   VORNSC_E_IO      the file cannot be loaded (unreadable, a key missing, a value too long, or it
 *                    kept changing while it was read), or path is NULL and the defaults file
 *                    cannot be used.
 *   VORNSC_E_ARGUMENT settings is NULL.  VORNSC_E_NOMEM. */
VORNSC_API int vornsc_settings_load(const char *path, vornsc_settings **settings);
/* How many keys (8 and the extension keys present for a loaded file; 0 for NULL), and key and value
 * index ("" when out of range). */
VORNSC_API size_t vornsc_settings_count(const vornsc_settings *settings);
VORNSC_API const char *vornsc_settings_key(const vornsc_settings *settings, size_t index);
VORNSC_API const char *vornsc_settings_value(const vornsc_settings *settings, size_t index);
/* The value of key, or NULL when the handle holds no such key. */
VORNSC_API const char *vornsc_settings_get(const vornsc_settings *settings, const char *key);
VORNSC_API void vornsc_settings_free(vornsc_settings *settings);

/* Sets the count pairs in the settings file at path (NULL: the service's file, as for
 * vornsc_settings_load; VORNSC_E_IO when the defaults file cannot be used) and keeps the
 * other keys' values: it loads the file, puts the pairs over it, checks all its values, the eight
 * and the extension keys the file holds or the pairs give (vornsc_check with flags 0), and, when
 * they pass, writes the eight through the library's SettingSave (skipped when no pair is one of
 * the eight and the file exists) and then the extension keys given through the host's
 * QARNFileSetKeys. Both keep other keys' lines, comments and blank lines where they were and
 * replace the file atomically; an extension key's line is replaced in place, a new one appended.
 * The two writes are two replaces: when the second fails (VORNSC_E_IO) the eight are saved
 * already. A missing file is made (by libvornhost with mode 0644); the keys
 * not given then take a new record's values ("no", "", "0", "tcp", "0", "", "", ""). Filter names
 * are saved without the blanks around them and without empty items. Nothing is written unless
 * everything passed.
 * problems may be NULL when the caller does not want the list.
 *   VORNSC_OK         saved; *problems (when asked for) is an empty list.
 *   VORNSC_E_INVALID  a value breaks a rule; *problems lists why; the file is untouched.
 *   VORNSC_E_IO       the file exists but cannot be loaded (and not all eight keys were given),
 *                     or a write failed (no rights, a lock or a temporary file in the way).
 *   VORNSC_E_ARGUMENT a pair, key or value is NULL, or pairs is NULL with count > 0.
 *   VORNSC_E_NOMEM. */
VORNSC_API int vornsc_settings_save(const char *path, const vornsc_pair *pairs, size_t count,
                                    vornsc_problems **problems);

/* ===================================================================================== */
/* Connection test                                                                        */
/* ===================================================================================== */

/* How far the test got. Stages only move forward. */
#define VORNSC_STAGE_WAITING 0    /* not begun: waiting for the test before it to end */
#define VORNSC_STAGE_RESOLVING 1  /* resolving the server's name */
#define VORNSC_STAGE_CONNECTING 2 /* connecting to the server (TCP and TLS) */
#define VORNSC_STAGE_TLS 3        /* TLS handshake with the server */
#define VORNSC_STAGE_SENT 4       /* the test message has been sent */
#define VORNSC_STAGE_CONFIRMED 5  /* the server has confirmed it (TCP and TLS) */

/* How the test ended. */
#define VORNSC_RESULT_RUNNING 0   /* not ended yet */
#define VORNSC_RESULT_DELIVERED 1 /* TCP or TLS: the server has the test message */
#define VORNSC_RESULT_SENT 2      /* UDP: the message was sent; nothing acknowledges a datagram */
#define VORNSC_RESULT_FAILED 3    /* the reason (and the key, where one is at fault) say why */
#define VORNSC_RESULT_CANCELLED 4 /* vornsc_test_cancel ended it */
#define VORNSC_RESULT_BUSY 5      /* another connection test ran, on this host, in any process */

/* With this flag a test waits up to 30 s for the test before it rather than answering
 * VORNSC_RESULT_BUSY at once; it can be cancelled meanwhile. */
#define VORNSC_TEST_WAIT_BUSY 1u

typedef struct vornsc_test vornsc_test;

/* Starts a connection test of the settings in the pairs (server_addr, server_port, server_trans,
 * server_ssl, server_ca_path, and server_cert_path, server_key_path and server_format when
 * given; server_enable and the filters may be given and are only checked) and answers at once.
 * Pairs of server2_ keys alone test the second destination; its key at fault is then named as
 * a server2_ key. The test runs in a thread of its own: it checks the values (vornsc_check
 * with VORNSC_CHECK_FOR_TEST; a problem ends the test at once as failed with that key and
 * message), takes the host's test lock, runs the test script's start, writes one test message
 * into the test daemon, runs the script's stop, which confirms over TCP and TLS that the server
 * has the message, and gives the lock back. A failure the script knows early (a name that does
 * not resolve, a closed port, a certificate the CA file does not trust) ends the test as soon as
 * the script says so. One test runs on a host at a time; a test never leaves a daemon behind.
 *   VORNSC_OK         *test is the running test (or one that ended already).
 *   VORNSC_E_ARGUMENT test is NULL, a pair, key or value is NULL, or flags is unknown.
 *   VORNSC_E_SYSTEM   no thread or eventfd could be made; *test stays NULL.
 *   VORNSC_E_NOMEM    *test stays NULL. */
VORNSC_API int vornsc_test_start(const vornsc_pair *pairs, size_t count, unsigned flags,
                                 vornsc_test **test);

/* A descriptor for the caller's event loop (poll, epoll, select): readable whenever the stage
 * or the result changed. It is non-blocking; read 8 bytes from it to clear it, then ask
 * vornsc_test_stage and vornsc_test_result. It belongs to the handle (do not close it); -1 for
 * NULL. */
VORNSC_API int vornsc_test_fd(const vornsc_test *test);

/* Waits until the test has ended, at most timeout_ms milliseconds (negative: no limit; 0: only
 * looks).
 *   VORNSC_OK         the test has ended: vornsc_test_result tells how.
 *   VORNSC_E_TIMEOUT  it still runs.
 *   VORNSC_E_ARGUMENT test is NULL. */
VORNSC_API int vornsc_test_wait(vornsc_test *test, int timeout_ms);

/* The stage reached (VORNSC_STAGE_), and the result (VORNSC_RESULT_; RUNNING until the test has
 * ended). -1 for NULL. */
VORNSC_API int vornsc_test_stage(const vornsc_test *test);
VORNSC_API int vornsc_test_result(const vornsc_test *test);

/* Once the test has ended: the key at fault ("" when none is, or it still runs) and the reason,
 * one line in the admin's terms ("" on a pass and while it runs). The texts stay valid until
 * vornsc_test_free. "" for NULL. */
VORNSC_API const char *vornsc_test_key(const vornsc_test *test);
VORNSC_API const char *vornsc_test_reason(const vornsc_test *test);

/* Ends a running test: within 0.5 s the script it runs is killed with its children, the test
 * daemon is ended and its files removed, and the test ends as VORNSC_RESULT_CANCELLED. A test
 * that has ended already keeps its result.
 *   VORNSC_OK         asked (or the test had ended).  VORNSC_E_ARGUMENT test is NULL. */
VORNSC_API int vornsc_test_cancel(vornsc_test *test);

/* Cancels the test if it still runs (also the clean-up that follows a result known early),
 * waits for its thread, which ends the test daemon and removes its files as a cancel does
 * (within 0.5 s; a script that hangs regardless is killed after 10 s), and releases everything.
 * NULL is fine. */
VORNSC_API void vornsc_test_free(vornsc_test *test);

/* ===================================================================================== */
/* Forwarder status                                                                       */
/* ===================================================================================== */

#define VORNSC_STATE_UNKNOWN                                           \
    0 /* it cannot be told (no status file, a process this user cannot \
       * see, or a forwarder that ended without saying so) */
#define VORNSC_STATE_RUNNING 1
#define VORNSC_STATE_STOPPED 2

/* Counters, for vornsc_status_counter. */
#define VORNSC_COUNTER_PROCESSED 0 /* messages that entered the forwarder's destination */
#define VORNSC_COUNTER_DROPPED 1
#define VORNSC_COUNTER_QUEUED 2     /* waiting, in memory and on disk */
#define VORNSC_COUNTER_DISK_BYTES 3 /* size of the disk buffer's files */

typedef struct vornsc_status vornsc_status;

/* Reads the forwarder's status file (/run/vorn-syslogclient.status, readable by every user) and,
 * for root while it runs, its control socket (a bounded read) and its disk buffer. Running
 * means the pid in the file is alive with the start time the file names; stopped means the file
 * says so; anything else is unknown, never stopped.
 *   VORNSC_OK         *status holds what could be told.
 *   VORNSC_E_ARGUMENT status is NULL.  VORNSC_E_NOMEM. */
VORNSC_API int vornsc_status_read(vornsc_status **status);
/* VORNSC_STATE_; -1 for NULL. */
VORNSC_API int vornsc_status_state(const vornsc_status *status);
/* The forwarder's pid while it runs, else -1. */
VORNSC_API long long vornsc_status_pid(const vornsc_status *status);
/* The destination the forwarder was started with: server ("" when unknown), port (-1 when
 * unknown), transport ("udp", "tcp", or "" when unknown) and TLS (1, 0, or -1 when unknown). */
VORNSC_API const char *vornsc_status_server(const vornsc_status *status);
VORNSC_API long vornsc_status_port(const vornsc_status *status);
VORNSC_API const char *vornsc_status_transport(const vornsc_status *status);
VORNSC_API int vornsc_status_tls(const vornsc_status *status);
/* How many destinations the forwarder was started with: 1, 2 with a second destination
 * (server2_ keys), 0 when unknown. The second's server, port, transport and TLS as the first's
 * above ("", -1, "", -1 when there is none); the counters are the first destination's. */
VORNSC_API int vornsc_status_destinations(const vornsc_status *status);
VORNSC_API const char *vornsc_status_server2(const vornsc_status *status);
VORNSC_API long vornsc_status_port2(const vornsc_status *status);
VORNSC_API const char *vornsc_status_transport2(const vornsc_status *status);
VORNSC_API int vornsc_status_tls2(const vornsc_status *status);
/* A VORNSC_COUNTER_ value; -1 when unknown (not root, not running, no answer from the
 * forwarder, or an unknown counter). */
VORNSC_API long long vornsc_status_counter(const vornsc_status *status, int counter);
/* When the state last changed, in seconds since the epoch (-1 when unknown), and the last error
 * the forwarder reported (one line, "" when none). */
VORNSC_API long long vornsc_status_changed(const vornsc_status *status);
VORNSC_API const char *vornsc_status_last_error(const vornsc_status *status);
/* Why the state is unknown, in the admin's terms ("" when it is known). */
VORNSC_API const char *vornsc_status_unknown_reason(const vornsc_status *status);
VORNSC_API void vornsc_status_free(vornsc_status *status);
/* The relay to the host's old logger and the second destination's counters, for root while it
 * runs (-1 when unknown, as above). The relay has no flow control: what its queue cannot hold
 * while that logger is slow or gone is dropped, so that no program on the host waits for it.
 * vornsc_status_relay: 1 when the forwarder relays to a logger that had the log socket before
 * it, 0 when there was none (VORNSC_COUNTER_RELAY_DROPPED then reads 0), -1 when unknown.
 * vornsc_status_counter2: the second destination's VORNSC_COUNTER_PROCESSED, _DROPPED and
 * _QUEUED (-1 without one); the destinations share one queue directory, whose size
 * VORNSC_COUNTER_DISK_BYTES tells, so it answers -1 for that. */
#define VORNSC_COUNTER_RELAY_DROPPED 4 /* messages the relay to the old logger dropped */
VORNSC_API int vornsc_status_relay(const vornsc_status *status);
VORNSC_API long long vornsc_status_counter2(const vornsc_status *status, int counter);

/* ===================================================================================== */
/* Service control                                                                        */
/* ===================================================================================== */

#define VORNSC_SERVICE_START 0
#define VORNSC_SERVICE_STOP 1
#define VORNSC_SERVICE_RESTART 2

/* Runs the service's run script (/usr/vorn/syslogclient/scripts/runscript.sh) with start, stop
 * or restart as a clean child, waits for it (at most 120 s, then it is killed) and collects the
 * reasons it prints, one line each, "KEY: reason" or the reason alone (README.md, "Forwarding
 * service"). reasons may be NULL when the caller does not want them.
 *   VORNSC_OK          the script exited 0; *reasons holds what it printed (usually nothing).
 *   VORNSC_E_FAILED    it refused or failed (a non-zero exit, a signal, killed after 120 s, not
 *                      installed, or not startable); *reasons holds its reasons with code
 *                      VORNSC_CODE_SERVICE, the key where a line names one, and at least one
 *                      reason of the library's own when the script gave none.
 *   VORNSC_E_ARGUMENT  action is not one of the three.
 *   VORNSC_E_SYSTEM    no pipe could be made.  VORNSC_E_NOMEM. */
VORNSC_API int vornsc_service(int action, vornsc_problems **reasons);

#ifdef __cplusplus
}
#endif

#endif /* VORNSC_H */
