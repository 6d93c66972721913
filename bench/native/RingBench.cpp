// The stand-in's shared ring alone, without the pipe layer: the script of the C floor (64-byte
// round trips, one-way transfers in 64 KiB and 4 KiB writes) between two processes over one
// ring per direction, with the ends' spin-then-futex wait; and the CPU time that an end waiting
// on an idle ring takes. The figures show what the pipe path over the ring could reach at most,
// beside the floor of the same run. The process forks: the child serves, the parent measures.
// Output: one line per figure, "R,transport,benchmark,variant,metric,unit,round,value".
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "RingFraming.h"
#include "RingHandshake.h"
#include "RingWait.h"
#include "SharedRing.h"

namespace {

using namespace standin;

constexpr const char* kTransport = "esk-ring-native";
constexpr size_t kPingSize = 64;
constexpr size_t kChunks[] = {64 * 1024, 4 * 1024};
const char* const kChunkNames[] = {"throughput-64k", "throughput-4k"};

struct Options {
    int rounds = 5;
    int warmup = 1;
    int64_t sizeBytes = 256LL * 1024 * 1024;
    int pingpong = 20000;
    int idleMs = 1000;
};

[[noreturn]] void Die(const char* what) {
    std::fprintf(stderr, "ring_bench: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

double NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double CpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// One end: the ring, the socket that proves the peer alive, and a spin per direction.
class End {
public:
    End(SharedRing& ring, int socket) : ring_(ring), socket_(socket) {}

    // Writes all of `bytes`, waiting for room as it must.
    void WriteAll(const char* bytes, size_t count) {
        size_t done = 0;
        while (done < count) {
            done += ring_.Out().Write(bytes + done, count - done);
            WakeConsumer(ring_.Out());
            if (done < count && WaitForRing(
                                    writeSpin_, ring_.Out(), [&] { return ring_.Out().Room() > 0; },
                                    socket_, -1) != RingWaitEnd::kReady) {
                Die("peer gone while writing");
            }
        }
    }

    // Reads up to `count` bytes, at least one; 0 once the peer has gone.
    size_t ReadSome(char* bytes, size_t count) {
        DWORD done = 0;
        DWORD result = ERROR_IO_PENDING;
        const auto ready = [&] {
            result = reader_.Read(ring_.In(), bytes, static_cast<DWORD>(count), done, false, false);
            return result != ERROR_IO_PENDING;
        };
        if (WaitForRing(readSpin_, ring_.In(), ready, socket_, -1) != RingWaitEnd::kReady) {
            return 0;
        }
        WakeProducer(ring_.In());
        if (result != ERROR_SUCCESS) Die("ring broken");
        return done;
    }

    void ReadExactly(char* bytes, size_t count) {
        size_t have = 0;
        while (have < count) {
            const size_t got = ReadSome(bytes + have, count - have);
            if (got == 0) Die("peer gone while reading");
            have += got;
        }
    }

private:
    SharedRing& ring_;
    int socket_;
    RingReader reader_{false};
    RingSpin readSpin_;
    RingSpin writeSpin_;
};

// Phase marks for phase_counter, when it runs this process: no-ops otherwise.
int marksFd = -2;
int acksFd = -1;

void Mark(const std::string& line) {
    if (marksFd == -2) {
        const char* marks = std::getenv("ESKBENCH_MARKS");
        const char* acks = std::getenv("ESKBENCH_ACKS");
        marksFd = marks != nullptr && acks != nullptr ? open(marks, O_WRONLY | O_CLOEXEC) : -1;
        if (marksFd >= 0) acksFd = open(acks, O_RDONLY | O_CLOEXEC);
        if (marksFd >= 0 && acksFd < 0) Die("open acks");
    }
    if (marksFd < 0) return;
    if (write(marksFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        Die("write mark");
    }
    char ack;
    if (read(acksFd, &ack, 1) != 1) Die("read ack");
}

void MarkBegin() { Mark("B\n"); }

void MarkEnd(const char* benchmark, double operations, int round) {
    char line[256];
    std::snprintf(line, sizeof line, "E,%s,%s,native,%.17g,%d\n", kTransport, benchmark, operations,
                  round);
    Mark(line);
}

void Emit(const char* benchmark, const char* metric, const char* unit, int round, double value) {
    std::printf("R,%s,%s,native,%s,%s,%d,%.6g\n", kTransport, benchmark, metric, unit, round,
                value);
}

void PinServer() {
    const char* cpu = std::getenv("BENCH_SERVER_CPU");
    if (cpu == nullptr || *cpu == '\0') return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(std::atoi(cpu), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) Die("sched_setaffinity");
}

// The server follows the client's script phase by phase, as the floor's does.
void Serve(End& end, const Options& o) {
    char ping[kPingSize];
    for (int i = 0; i < (o.warmup + o.rounds) * o.pingpong; ++i) {
        end.ReadExactly(ping, sizeof ping);
        end.WriteAll(ping, sizeof ping);
    }
    std::vector<char> buffer(kChunks[0]);
    for (size_t c = 0; c < 2; ++c) {
        for (int r = 0; r < o.warmup + o.rounds; ++r) {
            int64_t left = o.sizeBytes;
            while (left > 0) {
                const size_t want = static_cast<size_t>(std::min<int64_t>(left, kChunks[c]));
                left -= static_cast<int64_t>(end.ReadSome(buffer.data(), want));
            }
            end.WriteAll("k", 1);
        }
    }
    // Idle rounds: the CPU time this end took while it waited for the next byte.
    for (int r = 0; r < o.rounds; ++r) {
        const double before = CpuNs();
        char byte;
        end.ReadExactly(&byte, 1);
        const double used = CpuNs() - before;
        end.WriteAll(reinterpret_cast<const char*>(&used), sizeof used);
    }
}

void Sleep(int ms) {
    const timespec pause{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000};
    nanosleep(&pause, nullptr);
}

void Measure(End& end, const Options& o, pid_t server) {
    char ping[kPingSize];
    std::memset(ping, 'p', sizeof ping);
    std::vector<double> samples(static_cast<size_t>(o.pingpong));
    for (int r = 0; r < o.warmup + o.rounds; ++r) {
        if (r >= o.warmup) MarkBegin();
        for (int i = 0; i < o.pingpong; ++i) {
            const double start = NowNs();
            end.WriteAll(ping, sizeof ping);
            end.ReadExactly(ping, sizeof ping);
            samples[static_cast<size_t>(i)] = NowNs() - start;
        }
        if (r < o.warmup) continue;
        MarkEnd("pingpong-64", o.pingpong, r - o.warmup);
        std::sort(samples.begin(), samples.end());
        Emit("pingpong-64", "median", "us", r - o.warmup, samples[samples.size() / 2] / 1e3);
        Emit("pingpong-64", "p99", "us", r - o.warmup,
             samples[static_cast<size_t>((samples.size() - 1) * 0.99)] / 1e3);
    }
    std::vector<char> buffer(kChunks[0], 'x');
    for (size_t c = 0; c < 2; ++c) {
        for (int r = 0; r < o.warmup + o.rounds; ++r) {
            if (r >= o.warmup) MarkBegin();
            const double start = NowNs();
            int64_t left = o.sizeBytes;
            while (left > 0) {
                const size_t n = static_cast<size_t>(std::min<int64_t>(left, kChunks[c]));
                end.WriteAll(buffer.data(), n);
                left -= static_cast<int64_t>(n);
            }
            char ack;
            end.ReadExactly(&ack, 1);
            const double seconds = (NowNs() - start) / 1e9;
            if (r >= o.warmup) {
                const double mib = static_cast<double>(o.sizeBytes) / (1024.0 * 1024.0);
                MarkEnd(kChunkNames[c], mib, r - o.warmup);
                Emit(kChunkNames[c], "rate", "MiB/s", r - o.warmup, mib / seconds);
            }
        }
    }
    // The server waits while this end sleeps. Its CPU clock, read from here once the wait has
    // settled (100 ms: past the spin and the futex) and at the end, gives the idle cost; what
    // the whole wait cost it, spin included, is its answer.
    clockid_t serverClock;
    if (clock_getcpuclockid(server, &serverClock) != 0) Die("clock_getcpuclockid");
    const auto serverCpu = [&] {
        timespec ts{};
        if (clock_gettime(serverClock, &ts) != 0) Die("clock_gettime");
        return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
    };
    for (int r = 0; r < o.rounds; ++r) {
        Sleep(100);
        const double before = serverCpu();
        Sleep(o.idleMs);
        const double after = serverCpu();
        end.WriteAll("i", 1);
        double used = 0;
        end.ReadExactly(reinterpret_cast<char*>(&used), sizeof used);
        Emit("idle", "cpu", "us/s", r, (after - before) / 1e3 / (o.idleMs / 1000.0));
        Emit("idle", "cpu-per-wait", "us", r, used / 1e3);
    }
}

long Parse(const char* text, const char* name) {
    char* endp;
    const long value = std::strtol(text, &endp, 10);
    if (*text == '\0' || *endp != '\0' || value < 0) {
        std::fprintf(stderr, "ring_bench: bad value for %s: %s\n", name, text);
        std::exit(2);
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const long v = Parse(argv[i + 1], argv[i]);
        const std::string flag = argv[i];
        if (flag == "--rounds") {
            o.rounds = static_cast<int>(v);
        } else if (flag == "--warmup") {
            o.warmup = static_cast<int>(v);
        } else if (flag == "--size-mib") {
            o.sizeBytes = v * 1024LL * 1024;
        } else if (flag == "--pingpong") {
            o.pingpong = static_cast<int>(v);
        } else if (flag == "--idle-ms") {
            o.idleMs = static_cast<int>(v);
        } else if (flag != "--connects") {
            // --connects is taken and ignored: the ring has no connection of its own to set up.
            std::fprintf(stderr,
                         "usage: ring_bench [--rounds N] [--warmup N] [--size-mib N] "
                         "[--pingpong N] [--idle-ms N]\n");
            return 2;
        }
    }
    if (o.rounds < 1 || o.pingpong < 1 || o.sizeBytes < 1 || o.idleMs < 1) {
        std::fprintf(stderr, "ring_bench: rounds, pingpong, size and idle must be positive\n");
        return 2;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Die("socketpair");
    const uint32_t capacity = SharedRing::CapacityFor(0);
    std::fflush(stdout);
    const pid_t server = fork();
    if (server < 0) Die("fork");
    if (server == 0) {
        close(fds[0]);
        PinServer();
        SharedRing ring;
        OfferOutcome outcome = OfferOutcome::kNotYet;
        while (outcome == OfferOutcome::kNotYet) {
            char probe;
            if (recv(fds[1], &probe, 1, MSG_PEEK) <= 0) Die("no offer");
            outcome = ReceiveRingOffer(fds[1], ring).outcome;
        }
        if (outcome != OfferOutcome::kTaken) Die("offer refused");
        End end(ring, fds[1]);
        Serve(end, o);
        _exit(0);
    }
    close(fds[1]);
    SharedRing ring;
    if (ring.Create(capacity, capacity) != RingRefusal::kNone) Die("ring");
    if (!SendRingOffer(fds[0], ring, capacity, capacity)) Die("offer");
    ring.CloseDescriptor();
    End end(ring, fds[0]);
    Measure(end, o, server);
    std::fflush(stdout);
    int status = 0;
    if (waitpid(server, &status, 0) < 0) Die("waitpid");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
