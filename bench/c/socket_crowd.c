/*
 * Holds N unrelated Unix-domain sockets open while a command runs: the crowd that a busy machine
 * has, for measuring whether opening a connection costs more with every socket around.
 *
 * Usage: socket_crowd N -- COMMAND [ARG...]
 * Each socket is a datagram socket bound to an abstract address of its own, so it shows in the
 * network namespace's socket table (/proc/net/unix) and leaves no file behind. Abstract addresses
 * belong to the network namespace: run.sh starts this inside a private one (unshare -n), so the
 * crowd is seen by nothing else on the machine. Exit status: the command's.
 */
#define _GNU_SOURCE
#include <errno.h>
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

    /* The crowd needs its own descriptors beyond the usual limit; the command gets the old one. */
    struct rlimit old, wanted;
    if (getrlimit(RLIMIT_NOFILE, &old) != 0) die("getrlimit");
    wanted.rlim_cur = wanted.rlim_max = (rlim_t)count + 64 > old.rlim_max ? (rlim_t)count + 64
                                                                          : old.rlim_max;
    if (count > 0 && setrlimit(RLIMIT_NOFILE, &wanted) != 0) die("setrlimit (raise the limit)");

    for (long i = 0; i < count; ++i) {
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) die("socket");
        struct sockaddr_un address;
        memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        int length = snprintf(address.sun_path + 1, sizeof address.sun_path - 1,
                              "eskbench-crowd-%ld-%ld", (long)getpid(), i);
        if (bind(fd, (const struct sockaddr*)&address,
                 (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + (size_t)length)) != 0)
            die("bind");
    }

    pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) {
        if (setrlimit(RLIMIT_NOFILE, &old) != 0) _exit(3);
        execvp(argv[3], argv + 3);
        fprintf(stderr, "socket_crowd: exec %s: %s\n", argv[3], strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) die("waitpid");
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
