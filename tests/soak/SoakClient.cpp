// A soak client process in C++, over the foundation's pipe factory and IEskNamedPipe: the same
// exchanges, faults and counters as the Java client (tests/soak/java/.../SoakClient.java), so
// that the Java server meets clients of both kinds.
//   soak_client --dir DIR --long NAME --killed NAME --id ID [--threads 8]
// Each exchange: a 16-byte header (magic, size, delay, CRC-32), the payload, then the server's
// echo and its 8-byte trailer (size and CRC-32 it received); one message each on a message pipe.
// Half the injected timeouts stall the payload's write (the server waits before reading it), the
// others the reply.
// It stops when DIR/stop exists, and writes its counters to DIR/stats/ID once a second. While
// DIR/pause exists, holding a generation number G, its threads wait between connections, and
// once all of them wait it creates DIR/paused-ID-G: a quiet point with no connection open.
#include <windows.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eskfoundation/base/AutoReleasePool.h"
#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/data/UTF16String.h"
#include "eskfoundation/io/EskTimeOut.h"
#include "eskfoundation/io/IEskNamedPipe.h"
#include "eskfoundation/io/PipeFactory.h"
#include "eskfoundation/system/EskSysError.h"

using namespace eskfoundation;

namespace {

constexpr uint32_t kMagic = 0x4B414F53;
constexpr size_t kHeader = 16;
constexpr size_t kTrailer = 8;
constexpr size_t kMaxPayload = 4u << 20;
// Set in the header's delay: the server waits before it reads the payload, not before it replies.
constexpr uint32_t kDelayBeforeReading = 0x80000000u;

enum State { kActive, kDone, kClosed };

std::string Option(int argc, char** argv, const std::string& name, const char* fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == "--" + name) {
            return argv[i + 1];
        }
    }
    if (fallback == nullptr) {
        std::fprintf(stderr, "soak_client: --%s is required\n", name.c_str());
        std::exit(2);
    }
    return fallback;
}

uint32_t Crc32(const uint8_t* bytes, size_t count) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i) {
        crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

void PutLE(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint32_t GetLE(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// The counters of this process, written to its file in one rename so that a kill never leaves
// half a file.
class Counters {
public:
    explicit Counters(std::string file) : file_(std::move(file)) {}

    void Add(const std::string& key, int64_t amount = 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        values_[key] += amount;
    }

    void Write() {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string temporary = file_ + ".tmp";
        {
            std::ofstream out(temporary, std::ios::trunc);
            for (const auto& [key, value] : values_) {
                out << key << ' ' << value << '\n';
            }
        }
        std::rename(temporary.c_str(), file_.c_str());
    }

private:
    std::mutex mutex_;
    std::map<std::string, int64_t> values_;
    std::string file_;
};

// A failure that ends the exchange: the pipe raised, or the reply was cut short.
struct ExchangeError {
    std::string what;
    bool timedOut;
};

// Closes a pipe from its own thread at a chosen moment, unless the exchange ends first: the
// state word decides which of the two comes first.
class Closer {
public:
    Closer() : thread_([this] { Run(); }) {}
    ~Closer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    void Arm(io::IEskNamedPipe* pipe, std::atomic<int>* state, std::chrono::milliseconds delay) {
        std::lock_guard<std::mutex> lock(mutex_);
        pipe_ = Retain(pipe);
        state_ = state;
        deadline_ = std::chrono::steady_clock::now() + delay;
        changed_.notify_all();
    }

    // Returns once the closer can no longer touch the pipe.
    void Disarm() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pipe_ != nullptr) {
            Release(pipe_);
            pipe_ = nullptr;
        }
        changed_.notify_all();
    }

private:
    void Run() {
        base::AutoReleaseScope pool(base::AutoReleasePool::Push());
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return quit_ || pipe_ != nullptr; });
            if (quit_) {
                return;
            }
            if (changed_.wait_until(lock, deadline_,
                                    [this] { return quit_ || pipe_ == nullptr; })) {
                continue;
            }
            int expected = kActive;
            if (state_->compare_exchange_strong(expected, kClosed)) {
                pipe_->Close();
            }
            Release(pipe_);
            pipe_ = nullptr;
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    io::IEskNamedPipe* pipe_ = nullptr;
    std::atomic<int>* state_ = nullptr;
    std::chrono::steady_clock::time_point deadline_;
    bool quit_ = false;
    std::thread thread_;
};

class Client {
public:
    Client(std::string dir, std::string id, int threads, std::vector<std::string> names,
           Counters& counters)
        : dir_(std::move(dir)),
          id_(std::move(id)),
          threads_(threads),
          names_(std::move(names)),
          counters_(counters),
          pool_(2 * kMaxPayload) {
        std::mt19937_64 random(std::random_device{}());
        for (auto& byte : pool_) {
            byte = static_cast<uint8_t>(random());
        }
    }

    bool Stopping() const { return std::ifstream(dir_ + "/stop").good(); }

    // The kill epoch of the server that the run kills: odd while a kill is under way.
    long long Epoch() const {
        std::ifstream in(dir_ + "/epoch");
        long long value = -1;
        in >> value;
        return value;
    }

    void Work(uint64_t seed) {
        std::mt19937_64 random(seed);
        std::vector<uint8_t> received(kMaxPayload + 1);
        Closer closer;
        while (!Stopping()) {
            PauseIfAsked();
            if (Stopping()) {
                break;
            }
            base::AutoReleaseScope pool(base::AutoReleasePool::Push());
            const size_t target = random() % names_.size();
            const bool killable = target >= 2;
            const bool message = target % 2 == 0;
            const long long epoch = Epoch();
            io::IEskNamedPipe* pipe = nullptr;
            try {
                pipe = Open(names_[target], message, random);
            } catch (const base::IEskException& e) {
                Fail(killable && KillHit(epoch) ? "fault.server_kill" : "lost.open", names_[target],
                     Text(e));
                continue;
            }
            const int exchanges = 1 + static_cast<int>(random() % 8);
            for (int i = 0; i < exchanges && !Stopping(); ++i) {
                if (!Exchange(pipe, message, random, killable, epoch, received, closer)) {
                    break;
                }
            }
            pipe->Close();
        }
    }

private:
    std::string PauseGeneration() const {
        std::ifstream in(dir_ + "/pause");
        std::string generation;
        in >> generation;
        return generation;
    }

    // Waits while the run asks for a quiet point; the last thread to wait reports it.
    void PauseIfAsked() {
        const std::string generation = PauseGeneration();
        if (generation.empty()) {
            return;
        }
        if (++pausedThreads_ == threads_) {
            std::ofstream(dir_ + "/paused-" + id_ + "-" + generation);
        }
        while (PauseGeneration() == generation && !Stopping()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        --pausedThreads_;
    }

    static std::string Text(const base::IEskException& e) {
        return e.Message() != nullptr ? e.Message()->CString() : "";
    }

    bool KillHit(long long epochAtOpen) const {
        return epochAtOpen % 2 != 0 || Epoch() != epochAtOpen;
    }

    // Opens, retrying while the server is down or busy, for at most 20 seconds.
    io::IEskNamedPipe* Open(const std::string& name, bool message, std::mt19937_64& random) {
        const std::string path = "\\\\.\\pipe\\" + name;
        const std::u16string units(path.begin(), path.end());
        data::IEskString* string = data::UTF16String::CreateAutoreleased(
            reinterpret_cast<const uint16_t*>(units.data()), static_cast<int64_t>(units.size()));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            try {
                io::IEskNamedPipe* pipe =
                    message ? io::CreateMessagePipe(string) : io::CreateStreamPipe(string, 3);
                counters_.Add("client.opens");
                return pipe;
            } catch (const system::EskSysError& e) {
                if ((e.Code() != 2 && e.Code() != 231) || std::chrono::steady_clock::now() > end) {
                    throw;
                }
                counters_.Add(e.Code() == 2 ? "client.open_retries_absent"
                                            : "client.open_retries_busy");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % 10));
        }
    }

    static size_t PayloadSize(std::mt19937_64& random) {
        static constexpr size_t kEdges[] = {
            0,          1, 8191, 8192, 8193, 32767, 32768, 65535, 65536, 65537, kMaxPayload - 1,
            kMaxPayload};
        const unsigned kind = random() % 100;
        size_t size;
        if (kind < 8) {
            size = kEdges[random() % std::size(kEdges)];
        } else if (kind < 15) {
            size = 0;
        } else if (kind < 45) {
            size = 1 + random() % 256;
        } else if (kind < 75) {
            size = 257 + random() % (65536 - 257);
        } else if (kind < 93) {
            size = 65536 + random() % ((1u << 20) - 65536);
        } else {
            size = (1u << 20) + random() % (kMaxPayload - (1u << 20) + 1);
        }
        return size;
    }

    static void WriteAll(io::IEskNamedPipe* pipe, bool message, const uint8_t* bytes, size_t size) {
        if (message) {
            const int32_t put = pipe->Write(bytes, size);
            if (static_cast<size_t>(put) != size) {
                throw ExchangeError{"message write took " + std::to_string(put) + " of " +
                                        std::to_string(size) + " bytes",
                                    false};
            }
            return;
        }
        size_t done = 0;
        while (done < size) {
            done += static_cast<size_t>(pipe->Write(bytes + done, size - done));
        }
    }

    static void ReadReply(io::IEskNamedPipe* pipe, bool message, uint8_t* into, size_t size,
                          const char* what) {
        if (message) {
            // One byte of room more than expected, so that a longer message shows as longer.
            const int32_t got = pipe->Read(into, size + 1);
            if (static_cast<size_t>(got) != size) {
                throw ExchangeError{std::string(what) + " message of " + std::to_string(got) +
                                        " bytes instead of " + std::to_string(size),
                                    false};
            }
            return;
        }
        size_t done = 0;
        while (done < size) {
            const int32_t got = pipe->Read(into + done, size - done);
            if (got == 0) {
                throw ExchangeError{"end of stream after " + std::to_string(done) + " of " +
                                        std::to_string(size) + " bytes of the " + what,
                                    false};
            }
            done += static_cast<size_t>(got);
        }
    }

    // One exchange; false when the connection is over.
    bool Exchange(io::IEskNamedPipe* pipe, bool message, std::mt19937_64& random, bool killable,
                  long long epoch, std::vector<uint8_t>& received, Closer& closer) {
        const unsigned faultKind = random() % 100;
        const bool timeoutFault = faultKind < 3;
        const bool closeFault = faultKind >= 3 && faultKind < 6;
        // Half the timeouts stall the payload's write: the server waits before it reads a
        // payload too large for the pipe's buffers. The others stall the reply.
        const bool writeStalls = timeoutFault && random() % 2 == 0;
        const size_t size = writeStalls ? (1u << 20) + random() % (kMaxPayload - (1u << 20) + 1)
                                        : PayloadSize(random);
        const size_t offset = random() % (pool_.size() - size + 1);
        const uint8_t* payload = pool_.data() + offset;
        const uint32_t crc = Crc32(payload, size);
        uint32_t timeoutMs;
        uint32_t delayMs;
        if (timeoutFault) {
            timeoutMs = 20 + random() % 181;
            // Far beyond the timeout, so that the reply cannot come in time.
            delayMs = (timeoutMs + 3000) | (writeStalls ? kDelayBeforeReading : 0);
        } else {
            timeoutMs = 10000 + random() % 20001;
            delayMs = closeFault ? random() % 31 : 0;
        }
        std::atomic<int> state{kActive};
        if (closeFault) {
            closer.Arm(pipe, &state, std::chrono::milliseconds(random() % 31));
        }
        const std::string described = std::string(message ? "MESSAGE" : "STREAM") +
                                      " exchange of " + std::to_string(size) + " bytes";
        std::string mismatch;
        bool writing = true;
        base::AutoReleaseScope exchangePool(base::AutoReleasePool::Push());
        try {
            pipe->SetTimeout(timeoutMs / 1000.0);
            uint8_t header[kHeader];
            PutLE(header, kMagic);
            PutLE(header + 4, static_cast<uint32_t>(size));
            PutLE(header + 8, delayMs);
            PutLE(header + 12, crc);
            WriteAll(pipe, message, header, kHeader);
            WriteAll(pipe, message, payload, size);
            writing = false;
            ReadReply(pipe, message, received.data(), size, "echo");
            if (std::memcmp(received.data(), payload, size) != 0) {
                size_t at = 0;
                while (received[at] == payload[at]) {
                    ++at;
                }
                mismatch = "echo differs at byte " + std::to_string(at);
            }
            uint8_t trailer[kTrailer + 1];
            ReadReply(pipe, message, trailer, kTrailer, "trailer");
            if (mismatch.empty() && (GetLE(trailer) != size || GetLE(trailer + 4) != crc)) {
                mismatch = "server received " + std::to_string(GetLE(trailer)) +
                           " bytes with CRC " + std::to_string(GetLE(trailer + 4));
            }
        } catch (const io::EskTimeOut& e) {
            return Ended(closer, state, timeoutFault, true, writing, killable, epoch, described,
                         Text(e));
        } catch (const base::IEskException& e) {
            return Ended(closer, state, timeoutFault, false, writing, killable, epoch, described,
                         Text(e));
        } catch (const ExchangeError& e) {
            return Ended(closer, state, timeoutFault, e.timedOut, writing, killable, epoch,
                         described, e.what);
        }
        int expected = kActive;
        const bool closed = !state.compare_exchange_strong(expected, kDone);
        closer.Disarm();
        if (!mismatch.empty()) {
            Fail("corrupted", described, mismatch);
            return false;
        }
        if (closed) {
            // The close came after the last byte had arrived: the exchange is whole, but the
            // connection is over.
            counters_.Add("fault.close_after_reply");
        } else if (timeoutFault) {
            Fail("lost.timeout_not_fired", described, "timeout " + std::to_string(timeoutMs));
            return false;
        }
        counters_.Add("completed");
        counters_.Add("bytes", 2 * static_cast<int64_t>(size));
        return !closed;
    }

    bool Ended(Closer& closer, std::atomic<int>& state, bool timeoutFault, bool timedOut,
               bool writing, bool killable, long long epoch, const std::string& described,
               const std::string& cause) {
        const bool closed = state.exchange(kDone) == kClosed;
        closer.Disarm();
        if (closed) {
            counters_.Add("fault.close");
        } else if (timeoutFault && timedOut) {
            counters_.Add("fault.timeout");
            counters_.Add(writing ? "fault.timeout.write" : "fault.timeout.read");
        } else if (killable && KillHit(epoch)) {
            counters_.Add("fault.server_kill");
        } else {
            Fail(timedOut ? "lost.hang" : "lost.error", described, cause);
        }
        return false;
    }

    void Fail(const std::string& counter, const std::string& what, const std::string& cause) {
        counters_.Add(counter);
        std::fprintf(stderr, "soak client: %s: %s: %s\n", counter.c_str(), what.c_str(),
                     cause.c_str());
        counters_.Write();
    }

    std::string dir_;
    std::string id_;
    int threads_;
    std::atomic<int> pausedThreads_{0};
    std::vector<std::string> names_;
    Counters& counters_;
    std::vector<uint8_t> pool_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = Option(argc, argv, "dir", nullptr);
    const std::string id = Option(argc, argv, "id", nullptr);
    const std::string longLived = Option(argc, argv, "long", nullptr);
    const std::string killed = Option(argc, argv, "killed", nullptr);
    const int threads = std::stoi(Option(argc, argv, "threads", "8"));
    Counters counters(dir + "/stats/" + id);
    Client client(dir, id, threads,
                  {longLived + "-msg", longLived + "-stream", killed + "-msg", killed + "-stream"},
                  counters);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            counters.Write();
        }
    });
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        const uint64_t seed = std::random_device{}() + static_cast<uint64_t>(i);
        workers.emplace_back([&client, seed] {
            base::AutoReleaseScope pool(base::AutoReleasePool::Push());
            client.Work(seed);
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    done = true;
    writer.join();
    counters.Write();
    return 0;
}
