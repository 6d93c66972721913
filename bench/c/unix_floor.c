/*
 * The floor: the same three benchmarks as the Java rows, over plain AF_UNIX stream sockets in C.
 * No Java transport can beat these figures on this kernel, so every Java row is compared to them.
 * The process forks: the child is the server, the parent the client that measures.
 * Output: one line per figure, "R,transport,benchmark,variant,metric,unit,round,value".
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Times 64-byte round trips, bulk transfers and connection setups between a forked server and the
   client that reports the figures. main builds one options struct and listens before it forks, so
   both sides start from the same counts and the first connect finds a listening socket. measure
   and serve then walk matching loops, with one connection for all round trips, one for each bulk
   round and one for each setup. A change to the loops of one side needs the same change in the
   other, or a side blocks or dies. Measured rounds are bracketed by marks; warmup rounds run the
   same traffic unmarked and unreported. */
#define TRANSPORT "c-af-unix"
#define PING_SIZE 64

struct options {
    int rounds;
    /* Runs before the measured rounds and in addition to them; 0 is accepted. */
    int warmup;
    /* Bytes sent in each throughput round, for each chunk size. */
    long long size_bytes;
    int pingpong;
    int connects;
};

static void die(const char* what) {
    fprintf(stderr, "unix_floor: %s: %s\n", what, strerror(errno));
    exit(1);
}

/* run.sh puts the measuring process on one CPU and names another for the server. */
static void pin_server(void) {
    /* Unset or empty leaves the affinity inherited from the parent. The call comes after the fork,
       so the client's own affinity is not touched. */
    const char* cpu = getenv("BENCH_SERVER_CPU");
    if (cpu == NULL || *cpu == '\0') return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(atoi(cpu), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) die("sched_setaffinity");
}

static double now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

/* A stream read may return only part of the bytes, so this loops until n have arrived. End of file
   before that is fatal, which is why serve does not use it for the first read of a ping. */
static void read_exactly(int fd, char* p, size_t n) {
    while (n > 0) {
        ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) die("read");
        p += got;
        n -= (size_t)got;
    }
}

static void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t put = write(fd, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) die("write");
        p += put;
        n -= (size_t)put;
    }
}

/* The socket is blocking, so a connect waits while the listener's queue is full instead of
   failing. */
static int connect_to(const struct sockaddr_un* address) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    if (connect(fd, (const struct sockaddr*)address, sizeof *address) != 0) die("connect");
    return fd;
}

static int accept_one(int listener) {
    int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) die("accept");
    return fd;
}

/* Phase marks for phase_counter, when it runs this process: no-ops otherwise. */
static int marks_fd = -2, acks_fd = -1;

static void mark(const char* line) {
    /* -2 means the environment has not been looked at yet, -1 that marks are off. The lookup
       happens once, at the first mark. */
    if (marks_fd == -2) {
        const char* marks = getenv("ESKBENCH_MARKS");
        const char* acks = getenv("ESKBENCH_ACKS");
        marks_fd = marks != NULL && acks != NULL ? open(marks, O_WRONLY | O_CLOEXEC) : -1;
        if (marks_fd >= 0) acks_fd = open(acks, O_RDONLY | O_CLOEXEC);
        if (marks_fd >= 0 && acks_fd < 0) die("open acks");
    }
    if (marks_fd < 0) return;
    char ack;
    write_all(marks_fd, line, strlen(line));
    /* Blocks until the counter has answered, so its snapshot is taken while the client stands
       still. */
    read_exactly(acks_fd, &ack, 1);
}

static void mark_begin(void) { mark("B\n"); }

/* The operations value is what phase_counter divides its counts by: 20000 round trips give costs
   per round trip, 256 for a 256 MiB transfer gives costs per MiB. */
static void mark_end(const char* benchmark, double operations, int round) {
    char line[256];
    snprintf(line, sizeof line, "E,%s,%s,native,%.17g,%d\n", TRANSPORT, benchmark, operations,
             round);
    mark(line);
}

/* The largest size must stay first: both sides allocate their buffer from chunk_sizes[0] and use
   it for every size. The names match by index, and the loops in serve and measure have the count 2
   written in. */
static const size_t chunk_sizes[] = {64 * 1024, 4 * 1024};
static const char* const chunk_names[] = {"throughput-64k", "throughput-4k"};

/* The server follows the client's script phase by phase, so no control messages are needed. */
static void serve(int listener, const struct options* o) {
    char ping[PING_SIZE];
    int fd = accept_one(listener);
    for (;;) {
        /* A plain read, because end of file between two pings is the normal end of this phase. The
           server thus needs no count of round trips. */
        ssize_t got = read(fd, ping, sizeof ping);
        if (got == 0) break;
        if (got < 0) die("read");
        size_t have = (size_t)got;
        if (have < sizeof ping) read_exactly(fd, ping + have, sizeof ping - have);
        write_all(fd, ping, sizeof ping);
    }
    close(fd);

    char* buffer = malloc(chunk_sizes[0]);
    if (buffer == NULL) die("malloc");
    for (size_t c = 0; c < 2; ++c) {
        for (int r = 0; r < o->warmup + o->rounds; ++r) {
            fd = accept_one(listener);
            long long left = o->size_bytes;
            while (left > 0) {
                size_t want = left < (long long)chunk_sizes[c] ? (size_t)left : chunk_sizes[c];
                ssize_t got = read(fd, buffer, want);
                if (got <= 0) die("read");
                left -= got;
            }
            /* Sent only after the last byte was read, so the client's time covers delivery and not
               just filling the socket buffer. */
            write_all(fd, "k", 1);
            close(fd);
        }
    }
    free(buffer);

    for (int r = 0; r < o->warmup + o->rounds; ++r) {
        for (int i = 0; i < o->connects; ++i) {
            char byte;
            fd = accept_one(listener);
            read_exactly(fd, &byte, 1);
            write_all(fd, &byte, 1);
            close(fd);
        }
    }
}

static int compare_doubles(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    /* Gives -1, 0 or 1. Returning x - y as an int would turn a difference of 0.4 into 0. */
    return (x > y) - (x < y);
}

static void emit(const char* benchmark, const char* metric, const char* unit, int round,
                 double value) {
    printf("R,%s,%s,native,%s,%s,%d,%.6g\n", TRANSPORT, benchmark, metric, unit, round, value);
}

static void measure(const struct sockaddr_un* address, const struct options* o) {
    char ping[PING_SIZE];
    memset(ping, 'p', sizeof ping);
    double* samples = malloc(sizeof(double) * (size_t)o->pingpong);
    if (samples == NULL) die("malloc");
    int fd = connect_to(address);
    for (int r = 0; r < o->warmup + o->rounds; ++r) {
        if (r >= o->warmup) mark_begin();
        for (int i = 0; i < o->pingpong; ++i) {
            double start = now_ns();
            write_all(fd, ping, sizeof ping);
            read_exactly(fd, ping, sizeof ping);
            samples[i] = now_ns() - start;
        }
        if (r < o->warmup) continue;
        /* Comes before the sort and the output, so their cost stays out of the counted phase. */
        mark_end("pingpong-64", o->pingpong, r - o->warmup);
        qsort(samples, (size_t)o->pingpong, sizeof(double), compare_doubles);
        /* The upper middle of the sorted samples: with 20000 of them, index 10000. Dividing by 1e3
           turns ns into µs. */
        emit("pingpong-64", "median", "us", r - o->warmup, samples[o->pingpong / 2] / 1e3);
        /* With 20000 samples, 19999 * 0.99 = 19799.01, so index 19799; a single sample gives index
           0. */
        emit("pingpong-64", "p99", "us", r - o->warmup,
             samples[(size_t)((o->pingpong - 1) * 0.99)] / 1e3);
    }
    /* Ends the server's ping loop. Until then it accepts no further connection, and the next phase
       would wait for its acknowledgement forever. */
    close(fd);
    free(samples);

    char* buffer = malloc(chunk_sizes[0]);
    if (buffer == NULL) die("malloc");
    memset(buffer, 'x', chunk_sizes[0]);
    for (size_t c = 0; c < 2; ++c) {
        for (int r = 0; r < o->warmup + o->rounds; ++r) {
            char ack;
            fd = connect_to(address);
            /* The connection is made before the mark and the clock, so connect itself is not part
               of the throughput figures. */
            if (r >= o->warmup) mark_begin();
            double start = now_ns();
            long long left = o->size_bytes;
            while (left > 0) {
                size_t n = left < (long long)chunk_sizes[c] ? (size_t)left : chunk_sizes[c];
                write_all(fd, buffer, n);
                left -= (long long)n;
            }
            read_exactly(fd, &ack, 1);
            double seconds = (now_ns() - start) / 1e9;
            close(fd);
            if (r >= o->warmup) {
                mark_end(chunk_names[c], (double)o->size_bytes / (1024.0 * 1024.0), r - o->warmup);
                emit(chunk_names[c], "rate", "MiB/s", r - o->warmup,
                     (double)o->size_bytes / (1024.0 * 1024.0) / seconds);
            }
        }
    }
    free(buffer);

    for (int r = 0; r < o->warmup + o->rounds; ++r) {
        if (r >= o->warmup) mark_begin();
        double start = now_ns();
        for (int i = 0; i < o->connects; ++i) {
            char byte = 'c';
            fd = connect_to(address);
            write_all(fd, &byte, 1);
            /* connect can succeed while the connection is still queued; the echoed byte proves
               that the server has accepted and served it. */
            read_exactly(fd, &byte, 1);
            close(fd);
        }
        double seconds = (now_ns() - start) / 1e9;
        if (r >= o->warmup) {
            mark_end("connect", o->connects, r - o->warmup);
            emit("connect", "rate", "1/s", r - o->warmup, o->connects / seconds);
        }
    }
}

static long parse(const char* text, const char* name) {
    char* end;
    long value = strtol(text, &end, 10);
    /* The test for empty text is needed because strtol then leaves end at the terminator, which
       looks like a full parse. Zero passes here; main rejects it for everything but the warmup. */
    if (*text == '\0' || *end != '\0' || value < 0) {
        fprintf(stderr, "unix_floor: bad value for %s: %s\n", name, text);
        exit(2);
    }
    return value;
}

int main(int argc, char** argv) {
    struct options o = {5, 1, 256LL * 1024 * 1024, 20000, 2000};
    for (int i = 1; i + 1 < argc; i += 2) {
        long v = parse(argv[i + 1], argv[i]);
        if (strcmp(argv[i], "--rounds") == 0)
            o.rounds = (int)v;
        else if (strcmp(argv[i], "--warmup") == 0)
            o.warmup = (int)v;
        else if (strcmp(argv[i], "--size-mib") == 0)
            o.size_bytes = v * 1024LL * 1024;
        else if (strcmp(argv[i], "--pingpong") == 0)
            o.pingpong = (int)v;
        else if (strcmp(argv[i], "--connects") == 0)
            o.connects = (int)v;
        else {
            fprintf(stderr,
                    "usage: unix_floor [--rounds N] [--warmup N] [--size-mib N] "
                    "[--pingpong N] [--connects N]\n");
            return 2;
        }
    }
    if (o.rounds < 1 || o.pingpong < 1 || o.connects < 1 || o.size_bytes < 1) {
        fprintf(stderr, "unix_floor: rounds, pingpong, connects and size must be positive\n");
        return 2;
    }

    char directory[] = "/tmp/eskbench-XXXXXX";
    if (mkdtemp(directory) == NULL) die("mkdtemp");
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s/floor.sock", directory);

    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) die("socket");
    if (bind(listener, (const struct sockaddr*)&address, sizeof address) != 0) die("bind");
    if (listen(listener, 128) != 0) die("listen");

    fflush(stdout);
    pid_t server = fork();
    if (server < 0) die("fork");
    if (server == 0) {
        pin_server();
        serve(listener, &o);
        /* Leaves without running exit handlers or flushing stdio buffers copied from the parent. */
        _exit(0);
    }
    /* Leaves the server as the only holder of the listener, so if it dies, later connects are
       refused instead of queueing unanswered. */
    close(listener);
    measure(&address, &o);
    fflush(stdout);

    int status = 0;
    if (waitpid(server, &status, 0) < 0) die("waitpid");
    unlink(address.sun_path);
    rmdir(directory);
    /* A server that failed or was killed by a signal makes the whole run fail, even when the
       client printed its figures. */
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
