// numbered_sender [-t TAG] SOCKET FIRST COUNT RATE [SECONDS]: sends the messages "n=FIRST" ..
// "n=FIRST+COUNT-1" with the program name TAG ("bench") to a local datagram log socket by its
// name, as a logging program does, RATE a second (0: as fast as the socket takes them). Prints
// "taken=N refused=M seconds=S"; a send that waits 2 s counts as refused. With SECONDS it stops
// sending after that long and counts what it did not send as refused: a reader that takes a message
// only every few milliseconds (a disk queue syncing each one) would otherwise hold it for minutes.
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    const char *tag = "bench";
    if (argc > 2 && std::strcmp(argv[1], "-t") == 0) {
        tag = argv[2];
        argv[2] = argv[0];
        argv += 2;
        argc -= 2;
    }
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s [-t TAG] SOCKET FIRST COUNT RATE [SECONDS]\n", argv[0]);
        return 2;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(argv[1]) >= sizeof(address.sun_path)) {
        return 2;
    }
    std::strcpy(address.sun_path, argv[1]);
    const long first = std::atol(argv[2]);
    const long count = std::atol(argv[3]);
    const long rate = std::atol(argv[4]);
    const long seconds = argc == 6 ? std::atol(argv[5]) : 0;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval wait{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    long taken = 0;
    long refused = 0;
    char message[128];
    for (long i = 0; i < count; ++i) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (seconds > 0 && now.tv_sec - start.tv_sec >= seconds) {
            refused += count - i;
            break;
        }
        if (rate > 0) {
            const long long due =
                start.tv_sec * 1000000000LL + start.tv_nsec + i * 1000000000LL / rate;
            timespec at{static_cast<time_t>(due / 1000000000LL),
                        static_cast<long>(due % 1000000000LL)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        }
        const int size = std::snprintf(message, sizeof(message), "<14>Dec 24 12:00:00 %s: n=%ld",
                                       tag, first + i);
        if (sendto(fd, message, size, 0, reinterpret_cast<const sockaddr *>(&address),
                   sizeof(address)) == size) {
            ++taken;
        } else {
            ++refused;
        }
    }
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    std::printf("taken=%ld refused=%ld seconds=%.3f\n", taken, refused,
                (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9);
    close(fd);
    return 0;
}
