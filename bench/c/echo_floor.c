/*
 * The floor of the many-clients echo: the shape of the Java echo over plain AF_UNIX stream
 * sockets and epoll in C. One process, two threads: a server that accepts N connections and
 * echoes every 64-byte message, and a client loop that holds N connections, each making R round
 * trips (send 64 bytes, wait for the 64 back, again), all N at once.
 * Both threads stay on the CPUs the process was started on, as the Java echo's one JVM does.
 * Output: "R,c-af-unix,echo-N,array,rate,round trips/s,0,value".
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define TRANSPORT "c-af-unix"
#define MESSAGE 64
#define EVENTS 256
/* Every wait ends: a loop that sees nothing for this long gives up. */
#define BOUND_MS 60000

struct end {
    int fd;
    char buffer[MESSAGE];
    size_t filled; /* bytes of the current message read */
    size_t sent;   /* bytes of it written back (server) or out (client) */
    long done;     /* round trips completed (client) */
    int writing;   /* waiting for room to write the rest (EPOLLOUT watched instead of EPOLLIN) */
};

struct shared {
    struct sockaddr_un address;
    int listener;
    int clients;
    long round_trips;
};

static void die(const char* what) {
    fprintf(stderr, "echo_floor: %s: %s\n", what, strerror(errno));
    exit(1);
}

static void fail(const char* what) {
    fprintf(stderr, "echo_floor: %s\n", what);
    exit(1);
}

static double now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

static void watch(int epoll, int op, int fd, uint32_t events, void* data) {
    struct epoll_event event = {.events = events, .data.ptr = data};
    if (epoll_ctl(epoll, op, fd, &event) != 0) die("epoll_ctl");
}

static int wait_events(int epoll, struct epoll_event* events) {
    for (;;) {
        int n = epoll_wait(epoll, events, EVENTS, BOUND_MS);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) die("epoll_wait");
        if (n == 0) fail("no progress within the bound");
        return n;
    }
}

/* Switches what the end waits for only when it changes: the usual round trip needs no epoll_ctl. */
static void wait_for(int epoll, struct end* e, int writing) {
    if (e->writing == writing) return;
    e->writing = writing;
    watch(epoll, EPOLL_CTL_MOD, e->fd, writing ? EPOLLOUT : EPOLLIN, e);
}

/* Writes what is left of the message; 0 when the socket is full before the end. */
static int write_rest(struct end* e) {
    while (e->sent < MESSAGE) {
        ssize_t put = write(e->fd, e->buffer + e->sent, MESSAGE - e->sent);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno == EAGAIN) return 0;
        if (put <= 0) die("write");
        e->sent += (size_t)put;
    }
    return 1;
}

/* Reads what is there of the message; -1 at the peer's close, 1 once the message is whole. */
static int read_rest(struct end* e) {
    while (e->filled < MESSAGE) {
        ssize_t got = read(e->fd, e->buffer + e->filled, MESSAGE - e->filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return 0;
        if (got < 0) die("read");
        if (got == 0) return -1;
        e->filled += (size_t)got;
    }
    return 1;
}

/* A connection of the server: read a whole message, write it whole back, again. */
static void serve(int epoll, struct end* e, int* open) {
    if (e->writing) {
        if (!write_rest(e)) return;
        e->filled = e->sent = 0;
        wait_for(epoll, e, 0);
    }
    for (;;) {
        int state = read_rest(e);
        if (state < 0) {
            if (e->filled != 0) fail("a client closed in the middle of a message");
            close(e->fd);
            e->fd = -1;
            --*open;
            return;
        }
        if (state == 0) return;
        if (!write_rest(e)) {
            wait_for(epoll, e, 1);
            return;
        }
        e->filled = e->sent = 0;
    }
}

static void* server(void* argument) {
    const struct shared* s = argument;
    struct end* ends = calloc((size_t)s->clients, sizeof *ends);
    struct epoll_event* events = calloc(EVENTS, sizeof *events);
    if (ends == NULL || events == NULL) die("calloc");
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) die("epoll_create1");
    watch(epoll, EPOLL_CTL_ADD, s->listener, EPOLLIN, NULL);
    int accepted = 0, open = 0;
    while (accepted < s->clients || open > 0) {
        int n = wait_events(epoll, events);
        for (int i = 0; i < n; ++i) {
            struct end* e = events[i].data.ptr;
            if (e != NULL) {
                serve(epoll, e, &open);
                continue;
            }
            while (accepted < s->clients) {
                int fd = accept4(s->listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0 && (errno == EAGAIN || errno == EINTR)) break;
                if (fd < 0) die("accept4");
                ends[accepted].fd = fd;
                watch(epoll, EPOLL_CTL_ADD, fd, EPOLLIN, &ends[accepted]);
                ++accepted;
                ++open;
            }
            if (accepted == s->clients) watch(epoll, EPOLL_CTL_DEL, s->listener, 0, NULL);
        }
    }
    close(epoll);
    free(events);
    free(ends);
    return NULL;
}

/* The next message of a client: its round-trip number in every byte, so a mixed-up echo shows. */
static void next_message(struct end* e) {
    memset(e->buffer, (int)(e->done & 0xff), MESSAGE);
    e->filled = e->sent = 0;
}

/* A client: write the message whole, then read the echo whole and check it. */
static void drive(int epoll, struct end* e, long round_trips, int* running) {
    for (;;) {
        if (e->sent < MESSAGE) {
            if (!write_rest(e)) {
                wait_for(epoll, e, 1);
                return;
            }
            wait_for(epoll, e, 0);
        }
        char sent = (char)(e->done & 0xff);
        int state = read_rest(e);
        if (state < 0) fail("the server closed a connection");
        if (state == 0) return;
        for (size_t i = 0; i < MESSAGE; ++i) {
            if (e->buffer[i] != sent) fail("echo out of order");
        }
        if (++e->done == round_trips) {
            --*running;
            return;
        }
        next_message(e);
    }
}

static int parse(const char* text, long low) {
    char* end;
    long value = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < low || value > 1000000) {
        fail("bad number (usage: echo_floor --clients N --round-trips R)");
    }
    return (int)value;
}

int main(int argc, char** argv) {
    struct shared s = {.clients = 1000, .round_trips = 200};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--clients") == 0) {
            s.clients = parse(argv[i + 1], 1);
        } else if (strcmp(argv[i], "--round-trips") == 0) {
            s.round_trips = parse(argv[i + 1], 1);
        } else {
            fail("usage: echo_floor --clients N --round-trips R");
        }
    }
    if (argc % 2 == 0) fail("usage: echo_floor --clients N --round-trips R");

    char dir[] = "/tmp/echo_floor.XXXXXX";
    if (mkdtemp(dir) == NULL) die("mkdtemp");
    s.address.sun_family = AF_UNIX;
    snprintf(s.address.sun_path, sizeof s.address.sun_path, "%s/s", dir);
    s.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.listener < 0) die("socket");
    if (bind(s.listener, (const struct sockaddr*)&s.address, sizeof s.address) != 0) die("bind");
    if (listen(s.listener, s.clients) != 0) die("listen");
    pthread_t thread;
    if (pthread_create(&thread, NULL, server, &s) != 0) fail("pthread_create");

    /* All clients connect first; the clock starts when every one of them holds a connection. */
    struct end* ends = calloc((size_t)s.clients, sizeof *ends);
    struct epoll_event* events = calloc(EVENTS, sizeof *events);
    if (ends == NULL || events == NULL) die("calloc");
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) die("epoll_create1");
    for (int c = 0; c < s.clients; ++c) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) die("socket");
        while (connect(fd, (const struct sockaddr*)&s.address, sizeof s.address) != 0) {
            if (errno != EINTR) die("connect");
        }
        if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) die("fcntl");
        ends[c].fd = fd;
        next_message(&ends[c]);
        watch(epoll, EPOLL_CTL_ADD, fd, EPOLLIN, &ends[c]);
    }

    double start = now_ns();
    int running = s.clients;
    for (int c = 0; c < s.clients; ++c) drive(epoll, &ends[c], s.round_trips, &running);
    while (running > 0) {
        int n = wait_events(epoll, events);
        for (int i = 0; i < n; ++i) {
            struct end* e = events[i].data.ptr;
            if (e->done < s.round_trips) drive(epoll, e, s.round_trips, &running);
        }
    }
    double seconds = (now_ns() - start) / 1e9;

    for (int c = 0; c < s.clients; ++c) close(ends[c].fd);
    if (pthread_join(thread, NULL) != 0) fail("pthread_join");
    close(epoll);
    close(s.listener);
    unlink(s.address.sun_path);
    rmdir(dir);
    free(events);
    free(ends);
    printf("R,%s,echo-%d,array,rate,round trips/s,0,%.6g\n", TRANSPORT, s.clients,
           (double)s.clients * (double)s.round_trips / seconds);
    return 0;
}
