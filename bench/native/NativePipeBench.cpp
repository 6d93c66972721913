// The library's named pipes without the Java layer: the same script as the C floor and the Java
// rows, through the factory functions and IEskChannel. Its figures split the distance between the
// floor and the Java rows into what the pipe itself costs and what JNI and Java add. It runs as
// two processes: `server` and `client`, started by run.sh with the same options; the client
// retries opening until the server listens.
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
constexpr size_t kChunks[] = {64 * 1024, 4 * 1024};
const char* const kChunkNames[] = {"throughput-64k", "throughput-4k"};

struct Options {
    bool message = false;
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

eskfoundation::data::UTF16String* PipeName(const Options& o) {
    std::string full = "\\\\.\\pipe\\" + o.name;
    std::vector<uint16_t> units(full.begin(), full.end());
    return eskfoundation::data::UTF16String::CreateAutoreleased(units.data(),
                                                                static_cast<int64_t>(units.size()));
}

// False at end of stream before the first byte.
bool ReadExactly(IEskChannel* channel, char* p, int64_t n) {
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

void WriteAll(IEskChannel* channel, const char* p, int64_t n) {
    while (n > 0) {
        int32_t put = channel->Write(p, static_cast<uint64_t>(n));
        p += put;
        n -= put;
    }
}

// One connection's worth of work in its own pool, so that the accepted or opened pipe is gone
// when the connection is.
template <class Work>
void InPool(Work work) {
    AutoReleaseScope scope(AutoReleasePool::Push());
    work();
    scope.Pop();
}

void Serve(const Options& o) {
    AutoReleaseScope outer(AutoReleasePool::Push());
    eskfoundation::io::IEskPipeServer* server =
        o.message ? eskfoundation::io::CreateMessageServer(PipeName(o), 65536, 65536)
                  : eskfoundation::io::CreateStreamServer(PipeName(o), 65536, 65536);
    std::printf("READY\n");
    std::fflush(stdout);
    InPool([&] {
        IEskChannel* c = server->Accept();
        char ping[kPingSize];
        while (ReadExactly(c, ping, kPingSize)) {
            WriteAll(c, ping, kPingSize);
        }
        c->Close();
    });
    std::vector<char> buffer(kChunks[0]);
    for (size_t k = 0; k < 2; ++k) {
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
                WriteAll(c, "k", 1);
                c->Close();
            });
        }
    }
    for (int r = 0; r < o.warmup + o.rounds; ++r) {
        for (int i = 0; i < o.connects; ++i) {
            InPool([&] {
                IEskChannel* c = server->Accept();
                char byte;
                if (!ReadExactly(c, &byte, 1)) {
                    std::fprintf(stderr, "NativePipeBench: no byte from the client\n");
                    std::exit(1);
                }
                WriteAll(c, &byte, 1);
                c->Close();
            });
        }
    }
    server->Close();
    outer.Pop();
}

eskfoundation::io::IEskNamedPipe* Open(const Options& o, bool retry) {
    for (int attempt = 0;; ++attempt) {
        try {
            eskfoundation::data::IEskString* name = PipeName(o);
            return o.message ? eskfoundation::io::CreateMessagePipe(name)
                             : eskfoundation::io::CreateStreamPipe(name, 3);
        } catch (const eskfoundation::base::IEskException&) {
            // Only the first open waits for the server process to come up, for ten seconds.
            if (!retry || attempt >= 1000) {
                throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

void Emit(const Options& o, const char* benchmark, const char* metric, const char* unit, int round,
          double value) {
    std::printf("R,%s,%s,native,%s,%s,%d,%.6g\n", Transport(o), benchmark, metric, unit, round,
                value);
}

void Measure(const Options& o) {
    InPool([&] {
        eskfoundation::io::IEskNamedPipe* c = Open(o, true);
        char ping[kPingSize];
        std::memset(ping, 'p', sizeof ping);
        std::vector<double> samples(static_cast<size_t>(o.pingpong));
        for (int r = 0; r < o.warmup + o.rounds; ++r) {
            for (double& sample : samples) {
                double start = NowNs();
                WriteAll(c, ping, kPingSize);
                ReadExactly(c, ping, kPingSize);
                sample = NowNs() - start;
            }
            if (r < o.warmup) {
                continue;
            }
            std::sort(samples.begin(), samples.end());
            Emit(o, "pingpong-64", "median", "us", r - o.warmup, samples[samples.size() / 2] / 1e3);
            Emit(o, "pingpong-64", "p99", "us", r - o.warmup,
                 samples[static_cast<size_t>((samples.size() - 1) * 0.99)] / 1e3);
        }
        c->Close();
    });
    std::vector<char> buffer(kChunks[0], 'x');
    for (size_t k = 0; k < 2; ++k) {
        for (int r = 0; r < o.warmup + o.rounds; ++r) {
            InPool([&] {
                eskfoundation::io::IEskNamedPipe* c = Open(o, false);
                double start = NowNs();
                int64_t left = o.sizeBytes;
                while (left > 0) {
                    int64_t n = std::min<int64_t>(left, kChunks[k]);
                    WriteAll(c, buffer.data(), n);
                    left -= n;
                }
                char ack;
                ReadExactly(c, &ack, 1);
                double seconds = (NowNs() - start) / 1e9;
                c->Close();
                if (r >= o.warmup) {
                    Emit(o, kChunkNames[k], "rate", "MiB/s", r - o.warmup,
                         static_cast<double>(o.sizeBytes) / (1024.0 * 1024.0) / seconds);
                }
            });
        }
    }
    for (int r = 0; r < o.warmup + o.rounds; ++r) {
        double start = NowNs();
        for (int i = 0; i < o.connects; ++i) {
            InPool([&] {
                eskfoundation::io::IEskNamedPipe* c = Open(o, false);
                char byte = 'c';
                WriteAll(c, &byte, 1);
                ReadExactly(c, &byte, 1);
                c->Close();
            });
        }
        double seconds = (NowNs() - start) / 1e9;
        if (r >= o.warmup) {
            Emit(o, "connect", "rate", "1/s", r - o.warmup, o.connects / seconds);
        }
    }
}

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: NativePipeBench server|client --name NAME [--message] [--rounds N]"
                 " [--warmup N] [--size-mib N] [--pingpong N] [--connects N]\n");
    std::exit(2);
}

long Number(const char* text) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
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
        } else {
            Usage();
        }
    }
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
        const eskfoundation::data::IEskString* message = e.Message();
        std::fprintf(stderr, "NativePipeBench %s: %s\n", role.c_str(),
                     message != nullptr ? message->CString() : "(no message)");
        return 1;
    }
    std::fflush(stdout);
    return 0;
}
