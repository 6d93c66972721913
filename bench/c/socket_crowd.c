/*
 * Holds N unrelated Unix-domain sockets open while a command runs: the crowd that a busy machine
 * has, for measuring whether opening a connection costs more with every socket around.
 *
 * Usage: socket_crowd N -- COMMAND [ARG...]
 * Each socket is a datagram socket bound to an abstract address of its own, so it shows in the
 * network namespace's socket table (/proc/net/unix) and leaves no file behind. Abstract addresses
 * belong to the network namespace: run.sh starts this inside a private one (unshare -n), so the
 * crowd is seen by nothing else on the machine. The sockets are spread over as many holder
 * processes as the descriptor limit asks for; they are all closed before this returns.
 * Exit status: the command's.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

static void die(const char* what) {
    fprintf(stderr, "socket_crowd: %s: %s\n", what, strerror(errno));
    exit(3);
}

/* One holder: binds sockets first to last, says so on ready, then waits for the end of hold. */
static void hold_sockets(long first, long last, int ready, int hold) {
    for (long i = first; i < last; ++i) {
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) die("socket");
        struct sockaddr_un address;
        memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        int length = snprintf(address.sun_path + 1, sizeof address.sun_path - 1,
                              "eskbench-crowd-%ld-%ld", (long)getppid(), i);
        if (bind(fd, (const struct sockaddr*)&address,
                 (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + (size_t)length)) != 0)
            die("bind");
    }
    if (write(ready, "r", 1) != 1) die("write");
    char byte;
    while (read(hold, &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
}

int main(int argc, char** argv) {
    if (argc < 4 || strcmp(argv[2], "--") != 0) {
        fprintf(stderr, "usage: socket_crowd N -- COMMAND [ARG...]\n");
        return 2;
    }
    char* end;
    long count = strtol(argv[1], &end, 10);
    if (*argv[1] == '\0' || *end != '\0' || count < 0 || count > 1000000) {
        fprintf(stderr, "socket_crowd: bad count %s\n", argv[1]);
        return 2;
    }

    /* Each holder takes what its descriptor limit allows, raised to the hard limit. */
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) die("getrlimit");
    struct rlimit raised = {limit.rlim_max, limit.rlim_max};
    long per_holder = (long)(raised.rlim_cur > 1100000 ? 1000000 : raised.rlim_cur) - 32;
    if (per_holder < 1) {
        fprintf(stderr, "socket_crowd: descriptor limit too low\n");
        return 3;
    }
    int ready[2], hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) die("pipe");
    long holders = 0;
    for (long first = 0; first < count; first += per_holder, ++holders) {
        pid_t holder = fork();
        if (holder < 0) die("fork");
        if (holder == 0) {
            close(ready[0]);
            close(hold[1]);
            if (setrlimit(RLIMIT_NOFILE, &raised) != 0) die("setrlimit");
            hold_sockets(first, first + per_holder < count ? first + per_holder : count, ready[1],
                         hold[0]);
        }
    }
    close(ready[1]);
    close(hold[0]);
    for (long i = 0; i < holders; ++i) {
        char byte;
        ssize_t got = read(ready[0], &byte, 1);
        if (got < 0 && errno == EINTR) {
            --i;
            continue;
        }
        if (got != 1) {
            fprintf(stderr, "socket_crowd: a holder failed\n");
            return 3;
        }
    }

    int status = 0;
    pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) {
        execvp(argv[3], argv + 3);
        fprintf(stderr, "socket_crowd: exec %s: %s\n", argv[3], strerror(errno));
        _exit(127);
    }
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) die("waitpid");
    }
    /* The end of hold lets every holder go; their sockets are closed before we return. */
    close(hold[1]);
    while (wait(NULL) > 0 || errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
