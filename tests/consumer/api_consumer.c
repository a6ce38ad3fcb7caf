/* api_consumer DIR [live]: every call of vornsc.h from C11, against the installed package.
 * With "live" it runs as root in a namespace of its own where the scripts are installed and a
 * TCP receiver listens on 127.0.0.1:5140: a test that passes, one that fails fast, one
 * cancelled midway and two threads testing at once; status also as the user nobody. */
#define _GNU_SOURCE
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vornsc.h>

/* Counts failed checks and decides the exit status in main. It has no lock: expect is called from
   the main thread alone, and the test threads hand back their results instead. */
static int failures = 0;

/* Prints the outcome and carries on after a failure, so one run shows all the broken calls. */
static void expect(int ok, const char *what) {
    printf("%s: %s\n", ok ? "ok" : "FAIL", what);
    if (!ok) {
        failures++;
    }
}

/* One bad value for each key: the check names that key. */
static void checks(void) {
    /* Each value is wrong for its own key by itself, since the pairs are checked one at a time:
       0514 has a leading zero, ca.pem is not an absolute path, and in "kern,nope" one bad item
       spoils the list. */
    static const vornsc_pair bad[] = {
        {"server_enable", "maybe"},
        {"server_addr", "1.2.3"},
        {"server_port", "0514"},
        {"server_trans", "tls"},
        {"server_ssl", "2"},
        {"server_ca_path", "ca.pem"},
        {"server_facfilter", "kern,nope"},
        {"server_sevfilter", "loud"},
    };
    for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
        vornsc_problems *problems = NULL;
        const int answer = vornsc_check(&bad[i], 1, 0, &problems);
        char what[128];
        snprintf(what, sizeof(what), "check names %s", bad[i].key);
        /* The order matters: the count must be 1 before problem 0 is looked at, and the conditions
           stop at the first that fails. */
        expect(answer == VORNSC_E_INVALID && vornsc_problems_count(problems) == 1 &&
                   strcmp(vornsc_problem_key(problems, 0), bad[i].key) == 0 &&
                   vornsc_problem_code(problems, 0) != 0 &&
                   vornsc_problem_message(problems, 0)[0] != '\0',
               what);
        vornsc_problems_free(problems);
    }
}

static void settings(const char *dir) {
    char path[4096];
    snprintf(path, sizeof(path), "%s/c.conf", dir);
    const vornsc_pair pairs[] = {{"server_addr", "192.0.2.10"}, {"server_port", "514"}};
    vornsc_problems *problems = NULL;
    expect(vornsc_settings_save(path, pairs, 2, &problems) == VORNSC_OK &&
               vornsc_problems_count(problems) == 0,
           "settings save");
    vornsc_problems_free(problems);
    vornsc_settings *settings = NULL;
    /* Two pairs were saved, but eight settings come back, as a new file is filled up with
       defaults. Index 1 is server_addr because the library lists settings in its own order, with
       server_enable first. */
    expect(vornsc_settings_load(path, &settings) == VORNSC_OK &&
               vornsc_settings_count(settings) == 8 &&
               strcmp(vornsc_settings_key(settings, 1), "server_addr") == 0 &&
               strcmp(vornsc_settings_value(settings, 1), "192.0.2.10") == 0 &&
               strcmp(vornsc_settings_get(settings, "server_port"), "514") == 0,
           "settings load");
    vornsc_settings_free(settings);
}

/* Runs one delivery test to its end and returns its result, or -1 if it could not be started. key
   may be null; otherwise it receives the setting the test blames, cut to key_size. */
static int run_test(const vornsc_pair *pairs, size_t count, unsigned flags, char *key,
                    size_t key_size) {
    vornsc_test *test = NULL;
    if (vornsc_test_start(pairs, count, flags, &test) != VORNSC_OK) {
        return -1;
    }
    /* The caller's own loop: poll the descriptor until the result is in. */
    struct pollfd ready = {vornsc_test_fd(test), POLLIN, 0};
    /* A wait of 0 just asks whether the test is done, and poll does the sleeping. The 200 turns
       bound the loop, so a test that never ends cannot hang it forever. */
    for (int i = 0; i < 200 && vornsc_test_wait(test, 0) == VORNSC_E_TIMEOUT; i++) {
        if (poll(&ready, 1, 60000) > 0) {
            uint64_t count_read;
            /* Reading takes the event off the descriptor. Left unread, it would make the next poll
               return at once and the loop would burn through its turns. */
            if (read(ready.fd, &count_read, sizeof(count_read)) < 0) {
                count_read = 0;
            }
        }
        (void)vornsc_test_stage(test);
    }
    const int result = vornsc_test_result(test);
    if (key != NULL) {
        /* Copied out before vornsc_test_free, so the caller's key does not depend on the test
           handle. */
        snprintf(key, key_size, "%s", vornsc_test_key(test));
    }
    if (result == VORNSC_RESULT_FAILED) {
        printf("  reason: %s\n", vornsc_test_reason(test));
    }
    vornsc_test_free(test);
    return result;
}

static const vornsc_pair receiver[] = {{"server_addr", "127.0.0.1"}, {"server_port", "5140"}};

/* The result travels as the thread's return pointer, through intptr_t so that the sizes fit. flags
   points into the caller's array, which must live until the join. */
static void *thread_test(void *flags) {
    return (void *)(intptr_t)run_test(receiver, 2, *(unsigned *)flags, NULL, 0);
}

static int status_state(void) {
    vornsc_status *status = NULL;
    if (vornsc_status_read(&status) != VORNSC_OK) {
        return -1;
    }
    const int state = vornsc_status_state(status);
    (void)vornsc_status_pid(status);
    (void)vornsc_status_server(status);
    (void)vornsc_status_port(status);
    (void)vornsc_status_transport(status);
    (void)vornsc_status_tls(status);
    (void)vornsc_status_changed(status);
    (void)vornsc_status_last_error(status);
    (void)vornsc_status_unknown_reason(status);
    const long long queued = vornsc_status_counter(status, VORNSC_COUNTER_QUEUED);
    const int relay = vornsc_status_relay(status);
    const long long queued2 = vornsc_status_counter2(status, VORNSC_COUNTER_QUEUED);
    vornsc_status_free(status);
    /* Counters, the relay's too, are told only of a forwarder that runs. */
    return state == VORNSC_STATE_RUNNING || (queued == -1 && relay == -1 && queued2 == -1) ? state
                                                                                           : -2;
}

static void live(void) {
    char key[64];
    expect(run_test(receiver, 2, 0, NULL, 0) == VORNSC_RESULT_DELIVERED, "test delivered");
    const vornsc_pair closed[] = {{"server_addr", "127.0.0.1"}, {"server_port", "5141"}};
    expect(run_test(closed, 2, 0, key, sizeof(key)) == VORNSC_RESULT_FAILED &&
               strcmp(key, "server_port") == 0,
           "closed port fails with server_port");

    /* A listener that never accepts: the TLS handshake would never end; the test is cancelled
     * while its daemon is being started. */
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* A port of the kernel's choosing: a fixed one may be held by another test running at once. */
    socklen_t length = sizeof(address);
    const int listening = bind(silent, (struct sockaddr *)&address, sizeof(address)) == 0 &&
                          listen(silent, 4) == 0 &&
                          getsockname(silent, (struct sockaddr *)&address, &length) == 0;
    char silent_port[8];
    snprintf(silent_port, sizeof(silent_port), "%u", (unsigned)ntohs(address.sin_port));
    /* Over TCP, so that nothing known early (the TLS check of a CA file without a certificate)
     * ends the test before the cancel: the server takes the connection and never closes it. */
    const vornsc_pair tls[] = {{"server_addr", "127.0.0.1"}, {"server_port", silent_port}};
    vornsc_test *test = NULL;
    int started = listening && vornsc_test_start(tls, 2, 0, &test) == VORNSC_OK;
    for (int i = 0; started && i < 500 && vornsc_test_stage(test) < VORNSC_STAGE_RESOLVING &&
                    vornsc_test_result(test) == VORNSC_RESULT_RUNNING;
         i++) {
        usleep(10000);
    }
    started = started && vornsc_test_cancel(test) == VORNSC_OK &&
              vornsc_test_wait(test, 60000) == VORNSC_OK;
    expect(started && vornsc_test_result(test) == VORNSC_RESULT_CANCELLED, "test cancelled");
    if (started && vornsc_test_result(test) != VORNSC_RESULT_CANCELLED) {
        printf("  result %d at stage %d: %s\n", vornsc_test_result(test), vornsc_test_stage(test),
               vornsc_test_reason(test));
    }
    vornsc_test_free(test);
    close(silent);

    unsigned flags[2] = {0, VORNSC_TEST_WAIT_BUSY};
    for (int round = 0; round < 2; round++) {
        pthread_t one, two;
        void *first, *second;
        pthread_create(&one, NULL, thread_test, &flags[round]);
        pthread_create(&two, NULL, thread_test, &flags[round]);
        pthread_join(one, &first);
        pthread_join(two, &second);
        const int a = (int)(intptr_t)first, b = (int)(intptr_t)second;
        const int both = a == VORNSC_RESULT_DELIVERED && b == VORNSC_RESULT_DELIVERED;
        const int one_busy = (a == VORNSC_RESULT_BUSY) != (b == VORNSC_RESULT_BUSY) &&
                             (a == VORNSC_RESULT_DELIVERED || b == VORNSC_RESULT_DELIVERED);
        expect(round == 0 ? both || one_busy : both,
               round == 0 ? "two threads: one busy or both delivered" : "two threads waiting");
    }

    expect(status_state() >= 0, "status as root");
    const pid_t child = fork();
    if (child == 0) {
        _exit(setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0
                  ? status_state()
                  : 100);
    }
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    expect(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) <= VORNSC_STATE_STOPPED,
           "status as nobody");
    vornsc_problems *reasons = NULL;
    const int answer = vornsc_service(VORNSC_SERVICE_STOP, &reasons);
    expect((answer == VORNSC_OK || answer == VORNSC_E_FAILED) &&
               (answer == VORNSC_OK || vornsc_problems_count(reasons) > 0),
           "service stop answers with its reasons");
    vornsc_problems_free(reasons);
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: api_consumer DIR [live]\n");
        return 2;
    }
    checks();
    settings(argv[1]);
    /* A value the check refuses ends the test at once, before anything runs. */
    const vornsc_pair bad_port[] = {{"server_addr", "192.0.2.1"}, {"server_port", "99999"}};
    char key[64];
    /* 99999 is above 65535, the highest port. The start itself still succeeds and the refusal
       comes as a failed result: a refused start would have made run_test return -1. */
    expect(run_test(bad_port, 2, 0, key, sizeof(key)) == VORNSC_RESULT_FAILED &&
               strcmp(key, "server_port") == 0,
           "refused settings end the test at once");
    /* The live part needs root, the installed scripts and the receiver, so it runs only on
       request. */
    if (argc > 2 && strcmp(argv[2], "live") == 0) {
        live();
    }
    return failures == 0 ? 0 : 1;
}
