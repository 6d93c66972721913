/*
 * Counts what a benchmark costs the system, phase by phase, for a whole tree of processes: the
 * system calls entered and those that failed (EAGAIN and the like), or the CPU time (user +
 * system) of every thread of every process the command starts. These counts do not move with
 * where the scheduler puts the processes, as times do.
 *
 * Usage: phase_counter --syscalls|--cpu OUT -- COMMAND [ARG...]
 * The command's measuring process marks its phases through two FIFOs named in the environment
 * (ESKBENCH_MARKS, ESKBENCH_ACKS): it writes "B\n" when a measured phase begins and
 * "E,transport,benchmark,variant,operations,round\n" when it ends, and waits for one byte back
 * each time, so that the counters are read while it stands still. Each end appends to OUT
 * "R,transport,benchmark,variant,METRIC,UNIT,round,value": with --syscalls for the metrics
 * syscalls and failing-syscalls (calls per operation), with --cpu for cpu (µs per operation).
 *
 * System calls are counted by kernel perf events on the raw_syscalls tracepoints, opened on the
 * command before it runs and inherited by every thread and process it creates; they count without
 * stopping anyone, unlike a tracer, but each system call still costs a little more, so times taken
 * under --syscalls are not to be used. CPU time is read from the process CPU clocks of every
 * process of the tree (all threads, also those that ended), which costs the processes nothing.
 * Exit status: the command's, or 3 when the counters cannot be opened.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <poll.h>
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { ENTERED, FAILED, CPU, COUNTERS };

static int count_syscalls;
static pid_t root;

static void die(const char* what) {
    fprintf(stderr, "phase_counter: %s: %s\n", what, strerror(errno));
    exit(3);
}

static long tracepoint_id(const char* event) {
    static const char* const roots[] = {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"};
    for (size_t i = 0; i < sizeof roots / sizeof roots[0]; ++i) {
        char path[256];
        snprintf(path, sizeof path, "%s/events/raw_syscalls/%s/id", roots[i], event);
        FILE* file = fopen(path, "r");
        if (file == NULL) continue;
        long id = -1;
        if (fscanf(file, "%ld", &id) != 1) id = -1;
        fclose(file);
        if (id >= 0) return id;
    }
    fprintf(stderr, "phase_counter: no tracepoint raw_syscalls:%s (tracefs not mounted?)\n", event);
    exit(3);
}

static int open_counter(pid_t pid, uint32_t type, uint64_t config) {
    struct perf_event_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.size = sizeof attr;
    attr.type = type;
    attr.config = config;
    attr.disabled = 1;
    attr.enable_on_exec = 1;
    attr.inherit = 1;
    attr.sample_period = 0;
    int fd = (int)syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0) die("perf_event_open");
    return fd;
}

static uint64_t read_counter(int fd) {
    uint64_t value = 0;
    if (read(fd, &value, sizeof value) != (ssize_t)sizeof value) die("read counter");
    return value;
}

/* The parent of a process and the CPU time of the children it has reaped (in ns, counted in
 * clock ticks), from /proc/PID/stat ("pid (comm) state ppid ..."); -1 if it is gone. */
static pid_t parent_of(const char* pid, uint64_t* reaped_ns) {
    char path[300], text[1024];
    snprintf(path, sizeof path, "/proc/%.255s/stat", pid);
    FILE* file = fopen(path, "r");
    if (file == NULL) return -1;
    size_t n = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[n] = '\0';
    char* close = strrchr(text, ')');
    char state;
    int ppid;
    long long cutime, cstime;
    if (close == NULL ||
        sscanf(close + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %lld %lld", &state,
               &ppid, &cutime, &cstime) != 4)
        return -1;
    static long tick;
    if (tick == 0) tick = sysconf(_SC_CLK_TCK);
    *reaped_ns = (uint64_t)(cutime + cstime) * (1000000000u / (uint64_t)tick);
    return (pid_t)ppid;
}

/* CPU time of every process in the tree under root, in ns: its own process clock each, and the
 * time of the children it has reaped, so that a process of the tree that ends between two marks
 * (a server that finishes with the client's last connection) still counts. */
static uint64_t tree_cpu_ns(void) {
    static pid_t *pids, *parents, *tree;
    static uint64_t *reaped, *tree_reaped;
    static size_t room;
    size_t n = 0;
    DIR* proc = opendir("/proc");
    if (proc == NULL) die("opendir /proc");
    for (struct dirent* entry; (entry = readdir(proc)) != NULL;) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        uint64_t reaped_ns;
        pid_t parent = parent_of(entry->d_name, &reaped_ns);
        if (parent < 0) continue;
        if (n == room) {
            room = room ? 2 * room : 1024;
            pids = realloc(pids, room * sizeof *pids);
            parents = realloc(parents, room * sizeof *parents);
            tree = realloc(tree, room * sizeof *tree);
            reaped = realloc(reaped, room * sizeof *reaped);
            tree_reaped = realloc(tree_reaped, room * sizeof *tree_reaped);
            if (pids == NULL || parents == NULL || tree == NULL || reaped == NULL ||
                tree_reaped == NULL)
                die("realloc");
        }
        pids[n] = (pid_t)atoi(entry->d_name);
        reaped[n] = reaped_ns;
        parents[n++] = parent;
    }
    closedir(proc);
    if (n == 0) return 0;
    /* Breadth first from root; each process has one parent, so none is taken twice. */
    size_t size = 0;
    for (size_t j = 0; j < n; ++j)
        if (pids[j] == root) {
            tree_reaped[size] = reaped[j];
            tree[size++] = root;
        }
    for (size_t i = 0; i < size; ++i)
        for (size_t j = 0; j < n && size < room; ++j)
            if (parents[j] == tree[i]) {
                tree_reaped[size] = reaped[j];
                tree[size++] = pids[j];
            }
    uint64_t total = 0;
    for (size_t i = 0; i < size; ++i) {
        clockid_t clock;
        struct timespec ts;
        if (clock_getcpuclockid(tree[i], &clock) != 0 || clock_gettime(clock, &ts) != 0) continue;
        total += (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec + tree_reaped[i];
    }
    return total;
}

static void snapshot(const int* fds, uint64_t* values) {
    if (count_syscalls) {
        values[ENTERED] = read_counter(fds[ENTERED]);
        values[FAILED] = read_counter(fds[FAILED]);
        values[CPU] = 0;
    } else {
        values[ENTERED] = values[FAILED] = 0;
        values[CPU] = tree_cpu_ns();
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

/* One mark: "B" or "E,transport,benchmark,variant,operations,round". */
static void handle_mark(char* line, const int* fds, uint64_t* begin, FILE* out, int ack) {
    uint64_t now[COUNTERS];
    snapshot(fds, now);
    if (strcmp(line, "B") == 0) {
        memcpy(begin, now, sizeof now);
    } else if (line[0] == 'E' && line[1] == ',') {
        char* fields[5];
        char* rest = line + 2;
        int n = 0;
        for (; n < 5; ++n) {
            fields[n] = strsep(&rest, ",");
            if (fields[n] == NULL) break;
        }
        double ops = n == 5 ? strtod(fields[3], NULL) : 0;
        if (ops > 0 && rest == NULL) {
            const char* prefix[3] = {fields[0], fields[1], fields[2]};
            if (count_syscalls) {
                fprintf(out, "R,%s,%s,%s,syscalls,calls,%s,%.6g\n", prefix[0], prefix[1],
                        prefix[2], fields[4], (double)(now[ENTERED] - begin[ENTERED]) / ops);
                fprintf(out, "R,%s,%s,%s,failing-syscalls,calls,%s,%.6g\n", prefix[0], prefix[1],
                        prefix[2], fields[4], (double)(now[FAILED] - begin[FAILED]) / ops);
            } else if (now[CPU] >= begin[CPU]) {
                fprintf(out, "R,%s,%s,%s,cpu,us,%s,%.6g\n", prefix[0], prefix[1], prefix[2],
                        fields[4], (double)(now[CPU] - begin[CPU]) / 1e3 / ops);
            } else {
                /* A process of the tree ended between the marks without being reaped where
                   the counter sees it: its time is gone from the total, and the difference
                   would wrap round. The round goes without this figure. */
                fprintf(stderr,
                        "phase_counter: CPU time fell between the marks of %s %s; "
                        "figure dropped\n",
                        prefix[0], prefix[1]);
            }
            fflush(out);
        } else {
            fprintf(stderr, "phase_counter: malformed mark ignored\n");
        }
    } else {
        fprintf(stderr, "phase_counter: unknown mark ignored\n");
    }
    write_all(ack, "k", 1);
}

int main(int argc, char** argv) {
    if (argc < 5 || strcmp(argv[3], "--") != 0 ||
        (strcmp(argv[1], "--syscalls") != 0 && strcmp(argv[1], "--cpu") != 0)) {
        fprintf(stderr, "usage: phase_counter --syscalls|--cpu OUT -- COMMAND [ARG...]\n");
        return 2;
    }
    count_syscalls = strcmp(argv[1], "--syscalls") == 0;
    argv += 1;
    FILE* out = fopen(argv[1], "a");
    if (out == NULL) die(argv[1]);

    char directory[] = "/tmp/eskcount-XXXXXX";
    if (mkdtemp(directory) == NULL) die("mkdtemp");
    char marks_path[64], acks_path[64];
    snprintf(marks_path, sizeof marks_path, "%s/marks", directory);
    snprintf(acks_path, sizeof acks_path, "%s/acks", directory);
    if (mkfifo(marks_path, 0600) != 0 || mkfifo(acks_path, 0600) != 0) die("mkfifo");
    /* Read-write opens never block and never see end of file while we hold them. */
    int marks = open(marks_path, O_RDWR | O_CLOEXEC);
    int acks = open(acks_path, O_RDWR | O_CLOEXEC);
    if (marks < 0 || acks < 0) die("open fifo");
    setenv("ESKBENCH_MARKS", marks_path, 1);
    setenv("ESKBENCH_ACKS", acks_path, 1);

    /* The child waits on a pipe until its counters exist, so that they see its exec. */
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) die("pipe");
    pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) {
        char byte;
        close(go[1]);
        if (read(go[0], &byte, 1) != 1) _exit(3);
        execvp(argv[3], argv + 3);
        fprintf(stderr, "phase_counter: exec %s: %s\n", argv[3], strerror(errno));
        _exit(127);
    }
    close(go[0]);
    root = child;
    int fds[COUNTERS] = {-1, -1, -1};
    if (count_syscalls) {
        fds[ENTERED] =
            open_counter(child, PERF_TYPE_TRACEPOINT, (uint64_t)tracepoint_id("sys_enter"));
        fds[FAILED] =
            open_counter(child, PERF_TYPE_TRACEPOINT, (uint64_t)tracepoint_id("sys_exit"));
        if (ioctl(fds[FAILED], PERF_EVENT_IOC_SET_FILTER, "ret < 0") != 0) die("tracepoint filter");
    }
    write_all(go[1], "g", 1);
    close(go[1]);

    uint64_t begin[COUNTERS] = {0};
    char line[512];
    size_t have = 0;
    int status = 0;
    for (;;) {
        struct pollfd p = {marks, POLLIN, 0};
        int ready = poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) die("poll");
        if (ready > 0) {
            ssize_t got = read(marks, line + have, sizeof line - 1 - have);
            if (got < 0 && errno != EINTR) die("read marks");
            if (got > 0) have += (size_t)got;
            char* end;
            while ((end = memchr(line, '\n', have)) != NULL) {
                *end = '\0';
                handle_mark(line, fds, begin, out, acks);
                size_t used = (size_t)(end - line) + 1;
                memmove(line, end + 1, have - used);
                have -= used;
            }
            if (have == sizeof line - 1) have = 0;
            continue;
        }
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done < 0) die("waitpid");
        if (done == child) break;
    }
    unlink(marks_path);
    unlink(acks_path);
    rmdir(directory);
    fclose(out);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
