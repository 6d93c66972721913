// The library's named pipes without the Java layer: the same script as the C floor and the Java
// rows, through the factory functions and IEskChannel. Its figures split the distance between the
// floor and the Java rows into what the pipe itself costs and what JNI and Java add. It runs as
// two processes: `server` and `client`, started by run.sh with the same options; the client
// retries its first open until the server listens. `--phases` picks the parts of the script;
// the phase connect-scale opens connections for a time budget beside `--idle` connections held
// open on the same name, and ends itself with a last connection that carries 'e'.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "eskfoundation/base/AutoReleasePool.h"
#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/data/UTF16String.h"
#include "eskfoundation/io/IEskChannel.h"
#include "eskfoundation/io/IEskNamedPipe.h"
#include "eskfoundation/io/IEskPipeServer.h"
#include "eskfoundation/io/PipeFactory.h"

namespace {

using eskfoundation::base::AutoReleasePool;
using eskfoundation::base::AutoReleaseScope;
using eskfoundation::io::IEskChannel;

constexpr int kPingSize = 64;
// Serve and Measure walk this array by index in the same order, and kChunkNames runs parallel to
// it. The largest size has to stay first, because both sides size their transfer buffer from
// kChunks[0].
constexpr size_t kChunks[] = {64 * 1024, 4 * 1024};
const char* const kChunkNames[] = {"throughput-64k", "throughput-4k"};

// Nothing here is negotiated over the pipe: each process derives the connections, transfer sizes
// and phases from its own copy, so with different options one side could wait for connections or
// bytes that never come.
struct Options {
    bool message = false;
    bool pingpongPhase = true;
    bool throughputPhase = true;
    bool connectPhase = true;
    bool scalePhase = false;
    int idle = 0;
    int budgetMs = 1000;
    std::string name;
    int rounds = 5;
    int warmup = 1;
    int64_t sizeBytes = 256LL * 1024 * 1024;
    int pingpong = 20000;
    int connects = 2000;
};

const char* Transport(const Options& o) {
    return o.message ? "esk-native-message" : "esk-native-stream";
}

double NowNs() {
    return std::chrono::duration<double, std::nano>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Widens each char to one UTF-16 unit without decoding, so the name has to be ASCII. The string
// belongs to the current autorelease pool, so a pool must be in place at the call.
eskfoundation::data::UTF16String* PipeName(const Options& o) {
    std::string full = "\\\\.\\pipe\\" + o.name;
    std::vector<uint16_t> units(full.begin(), full.end());
    return eskfoundation::data::UTF16String::CreateAutoreleased(units.data(),
                                                                static_cast<int64_t>(units.size()));
}

// False at end of stream before the first byte.
bool ReadExactly(IEskChannel* channel, char* p, int64_t n) {
    // Read may deliver less than was asked for, so the loop adds up the pieces: 40 bytes and then
    // 24 make one 64-byte ping. The request is never empty, so a result of 0 can be taken as end
    // of stream.
    int64_t have = 0;
    while (have < n) {
        int32_t got = channel->Read(p + have, static_cast<uint64_t>(n - have));
        if (got == 0) {
            if (have == 0) {
                return false;
            }
            std::fprintf(stderr, "NativePipeBench: end of stream inside a message\n");
            std::exit(1);
        }
        have += got;
    }
    return true;
}

// Write may take only part of the data, so the pointer and the remaining count move on by what it
// took.
void WriteAll(IEskChannel* channel, const char* p, int64_t n) {
    while (n > 0) {
        int32_t put = channel->Write(p, static_cast<uint64_t>(n));
        p += put;
        n -= put;
    }
}

// Phase marks for phase_counter when it runs this process (it names two FIFOs in the
// environment); no-ops otherwise. The client waits for the counter's acknowledgement, so the
// counters are read while it stands still.
class Marks {
public:
    void Begin() { Send("B\n"); }

    void End(const Options& o, const char* benchmark, double operations, int round) {
        char line[256];
        std::snprintf(line, sizeof line, "E,%s,%s,native,%.17g,%d\n", Transport(o), benchmark,
                      operations, round);
        Send(line);
    }

private:
    void Send(const char* line) {
        // The environment is looked at once, on the first mark; when either variable is missing,
        // marks_ stays null and later calls do nothing. Opening a FIFO normally blocks until its
        // other end is opened, so the order, marks before acks, has to suit the counter's.
        if (!opened_) {
            opened_ = true;
            const char* marks = std::getenv("ESKBENCH_MARKS");
            const char* acks = std::getenv("ESKBENCH_ACKS");
            if (marks != nullptr && acks != nullptr) {
                marks_ = std::fopen(marks, "w");
                acks_ = std::fopen(acks, "r");
                if (marks_ == nullptr || acks_ == nullptr) {
                    std::fprintf(stderr, "NativePipeBench: cannot open the phase marks\n");
                    std::exit(1);
                }
            }
        }
        if (marks_ == nullptr) {
            return;
        }
        std::fputs(line, marks_);
        // Without the flush the line could stay in the stdio buffer while the next statement waits
        // for its acknowledgement, and neither process would move on. One byte is consumed per
        // line sent.
        std::fflush(marks_);
        if (std::fgetc(acks_) == EOF) {
            std::fprintf(stderr, "NativePipeBench: the phase counter went away\n");
            std::exit(1);
        }
    }

    bool opened_ = false;
    std::FILE* marks_ = nullptr;
    std::FILE* acks_ = nullptr;
};

Marks marks;

// One connection's worth of work in its own pool, so that the accepted or opened pipe is gone
// when the connection is.
template <class Work>
void InPool(Work work) {
    // In Serve this pool nests in the outer one and is destroyed by the pop; in the client the
    // outermost call reuses the thread's idle pool. If work throws, the scope's destructor does
    // the pop.
    AutoReleaseScope scope(AutoReleasePool::Push());
    work();
    scope.Pop();
}

// The phases come in the same order as in Measure, since the server tells the phases' connections
// apart only by when they arrive.
void Serve(const Options& o) {
    AutoReleaseScope outer(AutoReleasePool::Push());
    eskfoundation::io::IEskPipeServer* server =
        o.message ? eskfoundation::io::CreateMessageServer(PipeName(o), 65536, 65536)
                  : eskfoundation::io::CreateStreamServer(PipeName(o), 65536, 65536);
    std::printf("READY\n");
    // When stdout is a pipe it is fully buffered, so the flush is what lets a waiting reader see
    // the line now.
    std::fflush(stdout);
    if (o.pingpongPhase) {
        InPool([&] {
            IEskChannel* c = server->Accept();
            char ping[kPingSize];
            // No round count is needed here: the loop ends when the client closes and ReadExactly
            // meets the end of the stream before a first byte.
            while (ReadExactly(c, ping, kPingSize)) {
                WriteAll(c, ping, kPingSize);
            }
            c->Close();
        });
    }
    std::vector<char> buffer(kChunks[0]);
    for (size_t k = 0; o.throughputPhase && k < 2; ++k) {
        for (int r = 0; r < o.warmup + o.rounds; ++r) {
            InPool([&] {
                IEskChannel* c = server->Accept();
                int64_t left = o.sizeBytes;
                while (left > 0) {
                    int32_t got = c->Read(
                        buffer.data(), static_cast<uint64_t>(std::min<int64_t>(left, kChunks[k])));
                    if (got == 0) {
                        std::fprintf(stderr, "NativePipeBench: end of stream in a transfer\n");
                        std::exit(1);
                    }
                    left -= got;
                }
                // The client stops its clock on this byte, so its time covers the arrival of the
                // whole transfer and not just the handing over of the last write.
                WriteAll(c, "k", 1);
                c->Close();
            });
        }
    }
    // Echoes one byte; false when it was the client's 'e' that ends a phase.
    auto echo = [&] {
        bool more = true;
        InPool([&] {
            IEskChannel* c = server->Accept();
            char byte;
            if (!ReadExactly(c, &byte, 1)) {
                std::fprintf(stderr, "NativePipeBench: no byte from the client\n");
                std::exit(1);
            }
            WriteAll(c, &byte, 1);
            c->Close();
            more = byte != 'e';
        });
        return more;
    };
    // The number of connections is fixed here, so the result of echo is not needed: by default 6
    // rounds of 2000 make 12000, which the client has to match.
    for (int r = 0; o.connectPhase && r < o.warmup + o.rounds; ++r) {
        for (int i = 0; i < o.connects; ++i) {
            echo();
        }
    }
    if (o.scalePhase) {
        InPool([&] {
            // The idle connections stay in this pool until the phase ends.
            for (int i = 0; i < o.idle; ++i) {
                IEskChannel* c = server->Accept();
                char byte;
                if (!ReadExactly(c, &byte, 1)) {
                    std::fprintf(stderr, "NativePipeBench: no byte from an idle client\n");
                    std::exit(1);
                }
                WriteAll(c, &byte, 1);
            }
            // The client's rounds can end by time, so the number of connections is unknown here
            // and the byte 'e' stops the loop. Each echo has a nested pool, which leaves the idle
            // connections above untouched.
            while (echo()) {
            }
        });
    }
    server->Close();
    outer.Pop();
}

// Once one open has succeeded, a later failure is passed on at once, as a retry would put its 10
// ms sleep into the measured time. Each failed attempt leaves its name string in the caller's pool
// until that pool is popped.
eskfoundation::io::IEskNamedPipe* Open(const Options& o) {
    static bool serverUp = false;
    for (int attempt = 0;; ++attempt) {
        try {
            eskfoundation::data::IEskString* name = PipeName(o);
            eskfoundation::io::IEskNamedPipe* pipe =
                o.message ? eskfoundation::io::CreateMessagePipe(name)
                          : eskfoundation::io::CreateStreamPipe(name, 3);
            serverUp = true;
            return pipe;
        } catch (const eskfoundation::base::IEskException&) {
            // Only the first open waits for the server process to come up, for ten seconds.
            if (serverUp || attempt >= 1000) {
                throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

void Emit(const Options& o, const char* benchmark, const char* metric, const char* unit, int round,
          double value) {
    // Gives a line such as R,esk-native-stream,connect,native,rate,1/s,0,8000. Measured rounds are
    // numbered from 0, with the warm-up left out.
    std::printf("R,%s,%s,native,%s,%s,%d,%.6g\n", Transport(o), benchmark, metric, unit, round,
                value);
}

// One connection of the connection benchmarks: open, one byte each way, close.
void ConnectOnce(const Options& o, char byte) {
    InPool([&] {
        eskfoundation::io::IEskNamedPipe* c = Open(o);
        WriteAll(c, &byte, 1);
        ReadExactly(c, &byte, 1);
        c->Close();
    });
}

// Connections per second beside o.idle open ones, each round for o.budgetMs at most (at least
// one connection, at most o.connects), so that a slow level still ends in time.
void MeasureScale(const Options& o) {
    // This pool holds the idle connections through all rounds; ConnectOnce nests its own pool and
    // drops only its own connection.
    InPool([&] {
        // Each idle connection makes one round trip, so the server has taken it and made its
        // next instance before the next one opens.
        for (int i = 0; i < o.idle; ++i) {
            IEskChannel* c = Open(o);
            char byte = 'i';
            WriteAll(c, &byte, 1);
            ReadExactly(c, &byte, 1);
        }
        for (int r = 0; r < o.warmup + o.rounds; ++r) {
            double start = NowNs();
            // A deadline in nanoseconds: 1000 ms gives start + 1e9. It is checked before each
            // connection, so the last one may run past it; the rate therefore divides by the time
            // really taken.
            double budget = start + o.budgetMs * 1e6;
            int done = 0;
            // The test for done == 0 lets the first connection through even with a budget of 0, so
            // the rate is never computed from zero connections.
            while (done < o.connects && (done == 0 || NowNs() < budget)) {
                ConnectOnce(o, 'c');
                ++done;
            }
            double seconds = (NowNs() - start) / 1e9;
            if (r >= o.warmup) {
                Emit(o, "connect-scale", "rate", "1/s", r - o.warmup, done / seconds);
            }
        }
        // Has to follow the last round, because the server leaves its echo loop on this byte and
        // accepts nothing more.
        ConnectOnce(o, 'e');
    });
}

void Measure(const Options& o) {
    if (o.scalePhase) {
        MeasureScale(o);
        return;
    }
    if (o.pingpongPhase) {
        InPool([&] {
            eskfoundation::io::IEskNamedPipe* c = Open(o);
            char ping[kPingSize];
            std::memset(ping, 'p', sizeof ping);
            std::vector<double> samples(static_cast<size_t>(o.pingpong));
            for (int r = 0; r < o.warmup + o.rounds; ++r) {
                if (r >= o.warmup) {
                    marks.Begin();
                }
                for (double& sample : samples) {
                    double start = NowNs();
                    WriteAll(c, ping, kPingSize);
                    ReadExactly(c, ping, kPingSize);
                    sample = NowNs() - start;
                }
                if (r < o.warmup) {
                    continue;
                }
                // Comes before the sort, so that the counters cover the round trips and not their
                // evaluation.
                marks.End(o, "pingpong-64", o.pingpong, r - o.warmup);
                std::sort(samples.begin(), samples.end());
                // Of 20000 sorted samples this takes index 10000, the upper of the two middle
                // ones; dividing by 1e3 turns nanoseconds into microseconds.
                Emit(o, "pingpong-64", "median", "us", r - o.warmup,
                     samples[samples.size() / 2] / 1e3);
                // With 20000 samples, 19999 * 0.99 is 19799.01, cut to index 19799. Starting from
                // size - 1 keeps the index in range, down to a single sample at index 0.
                Emit(o, "pingpong-64", "p99", "us", r - o.warmup,
                     samples[static_cast<size_t>((samples.size() - 1) * 0.99)] / 1e3);
            }
            c->Close();
        });
    }
    std::vector<char> buffer(kChunks[0], 'x');
    for (size_t k = 0; o.throughputPhase && k < 2; ++k) {
        for (int r = 0; r < o.warmup + o.rounds; ++r) {
            InPool([&] {
                eskfoundation::io::IEskNamedPipe* c = Open(o);
                if (r >= o.warmup) {
                    marks.Begin();
                }
                // The clock starts after the open and the mark's acknowledgement, so neither
                // counts as transfer time. The close further down is outside the time but inside
                // the marks.
                double start = NowNs();
                int64_t left = o.sizeBytes;
                while (left > 0) {
                    // The size is given in whole mebibytes, which both chunk sizes divide, so each
                    // piece is a full chunk: 256 MiB makes 4096 pieces of 64 KiB or 65536 of 4
                    // KiB.
                    int64_t n = std::min<int64_t>(left, kChunks[k]);
                    WriteAll(c, buffer.data(), n);
                    left -= n;
                }
                char ack;
                ReadExactly(c, &ack, 1);
                double seconds = (NowNs() - start) / 1e9;
                c->Close();
                if (r >= o.warmup) {
                    marks.End(o, kChunkNames[k],
                              static_cast<double>(o.sizeBytes) / (1024.0 * 1024.0), r - o.warmup);
                    Emit(o, kChunkNames[k], "rate", "MiB/s", r - o.warmup,
                         static_cast<double>(o.sizeBytes) / (1024.0 * 1024.0) / seconds);
                }
            });
        }
    }
    for (int r = 0; o.connectPhase && r < o.warmup + o.rounds; ++r) {
        if (r >= o.warmup) {
            marks.Begin();
        }
        double start = NowNs();
        for (int i = 0; i < o.connects; ++i) {
            ConnectOnce(o, 'c');
        }
        double seconds = (NowNs() - start) / 1e9;
        if (r >= o.warmup) {
            marks.End(o, "connect", o.connects, r - o.warmup);
            Emit(o, "connect", "rate", "1/s", r - o.warmup, o.connects / seconds);
        }
    }
}

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: NativePipeBench server|client --name NAME [--message] [--rounds N]"
                 " [--warmup N] [--size-mib N] [--pingpong N] [--connects N]"
                 " [--phases pingpong,throughput,connect | --phases connect-scale] [--idle N]"
                 " [--budget-ms N]\n");
    std::exit(2);
}

long Number(const char* text) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // strtol stops at the first character it cannot use, so "12x" leaves end on the x and is
    // refused, as are an empty text and a negative number.
    if (*text == '\0' || *end != '\0' || value < 0) {
        Usage();
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        Usage();
    }
    const std::string role = argv[1];
    Options o;
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--message") {
            o.message = true;
            continue;
        }
        if (i + 1 >= argc) {
            Usage();
        }
        const char* value = argv[++i];
        if (flag == "--name") {
            o.name = value;
        } else if (flag == "--rounds") {
            o.rounds = static_cast<int>(Number(value));
        } else if (flag == "--warmup") {
            o.warmup = static_cast<int>(Number(value));
        } else if (flag == "--size-mib") {
            o.sizeBytes = Number(value) * 1024LL * 1024;
        } else if (flag == "--pingpong") {
            o.pingpong = static_cast<int>(Number(value));
        } else if (flag == "--connects") {
            o.connects = static_cast<int>(Number(value));
        } else if (flag == "--idle") {
            o.idle = static_cast<int>(Number(value));
        } else if (flag == "--budget-ms") {
            o.budgetMs = static_cast<int>(Number(value));
        } else if (flag == "--phases") {
            // The commas at both ends make whole names match: ",connect-scale," does not contain
            // ",connect,", so asking for the one does not switch on the other.
            std::string phases = ",";
            phases += value;
            phases += ',';
            auto has = [&](const char* phase) {
                std::string wanted = ",";
                wanted += phase;
                wanted += ',';
                return phases.find(wanted) != std::string::npos;
            };
            o.pingpongPhase = has("pingpong");
            o.throughputPhase = has("throughput");
            o.connectPhase = has("connect");
            o.scalePhase = has("connect-scale");
            // Measure returns after the scale phase, while Serve would run the other phases first,
            // so a mix would leave the two sides out of step.
            if (o.scalePhase && (o.pingpongPhase || o.throughputPhase || o.connectPhase)) {
                Usage();
            }
        } else {
            Usage();
        }
    }
    // Measure indexes the sorted samples, so at least one ping-pong is needed; warm-up, idle and
    // budget may be 0.
    if ((role != "server" && role != "client") || o.name.empty() || o.rounds < 1 ||
        o.pingpong < 1 || o.connects < 1 || o.sizeBytes < 1) {
        Usage();
    }
    try {
        if (role == "server") {
            Serve(o);
        } else {
            Measure(o);
        }
    } catch (const eskfoundation::base::IEskException& e) {
        // The scopes have popped their pools on the way here; the message of an EskException
        // outlives them, because the exception holds its own clone.
        const eskfoundation::data::IEskString* message = e.Message();
        std::fprintf(stderr, "NativePipeBench %s: %s\n", role.c_str(),
                     message != nullptr ? message->CString() : "(no message)");
        return 1;
    }
    std::fflush(stdout);
    return 0;
}
