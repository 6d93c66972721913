// The other end of a pipe in a process of its own, for the two-process tests.
//   io_pipe_peer echo-server <suffix>: serves one message client and echoes the messages of the
//     exchange; exits 0 when every message arrived whole and the client then closed.
//   io_pipe_peer echo-client <suffix>: connects to a message server, sends the messages of the
//     exchange and checks each echo; exits 0 when all came back whole.
//   io_pipe_peer exit-client <suffix>: connects, sends "bye" and ends without closing or releasing.
//   io_pipe_peer pid-client <suffix>: connects, sends its process id in decimal and waits for the
//     server to close.
//   io_pipe_peer pid-exit-client <suffix>: connects, sends its process id in decimal and ends at
//     once.
//   io_pipe_peer connect-exit-client <suffix>: connects and ends at once, sending nothing.
//   io_pipe_peer pid-server <suffix>: serves one message client, sends it its process id in
//     decimal and waits for the client to close.
// Every wait is bounded: the process ends with 99 after 30 seconds whatever it is doing.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PipeTestSupport.h"
#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/io/EskFileNotFound.h"
#include "eskfoundation/io/IEskNamedPipe.h"
#include "eskfoundation/io/IEskPipeServer.h"
#include "eskfoundation/io/PipeFactory.h"
#include "eskfoundation/system/EskSysError.h"

using namespace eskfoundation;
using namespace pipetest;

namespace {

enum ExitCode {
    kOk = 0,
    kUsage = 1,
    kOpenFailed = 2,
    kWrongSize = 3,
    kWrongContent = 4,
    kRaised = 5,
    kNotClosed = 6,
    kWatchdog = 99,
};

// Opens the client end, waiting for the server to appear (or to have a free instance).
io::IEskNamedPipe* Open(const std::string& path) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    for (;;) {
        try {
            return io::CreateMessagePipe(String(path));
        } catch (const system::EskSysError& error) {
            if ((error.Code() != 2 && error.Code() != 231) ||
                std::chrono::steady_clock::now() > end) {
                std::_Exit(kOpenFailed);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int EchoServer(const std::string& path) {
    io::IEskPipeServer* server = io::CreateMessageServer(String(path), 65536, 65536);
    auto* pipe = static_cast<io::IEskNamedPipe*>(server->Accept());
    pipe->SetTimeout(kPipeTimeout);
    std::vector<char> buffer(kLargestMessage + 1);
    for (size_t size : kMessageSizes) {
        int32_t got = pipe->Read(buffer.data(), buffer.size());
        if (static_cast<size_t>(got) != size) {
            return kWrongSize;
        }
        if (std::string(buffer.data(), size) != Message(size)) {
            return kWrongContent;
        }
        pipe->Write(buffer.data(), size);
    }
    // The client closes after the last echo.
    if (pipe->Read(buffer.data(), buffer.size()) != 0) {
        return kNotClosed;
    }
    return kOk;
}

int EchoClient(const std::string& path) {
    io::IEskNamedPipe* pipe = Open(path);
    pipe->SetTimeout(kPipeTimeout);
    std::vector<char> buffer(kLargestMessage + 1);
    for (size_t size : kMessageSizes) {
        const std::string message = Message(size);
        if (static_cast<size_t>(pipe->Write(message.data(), size)) != size) {
            return kWrongSize;
        }
        int32_t got = pipe->Read(buffer.data(), buffer.size());
        if (static_cast<size_t>(got) != size) {
            return kWrongSize;
        }
        if (std::string(buffer.data(), size) != message) {
            return kWrongContent;
        }
    }
    pipe->Close();
    return kOk;
}

int ExitClient(const std::string& path) {
    io::IEskNamedPipe* pipe = Open(path);
    pipe->Write("bye", 3);
    std::_Exit(kOk);
}

// Sends this process's id, then reads until the other end closes.
int SendIdAndWait(io::IEskNamedPipe* pipe) {
    pipe->SetTimeout(kPipeTimeout);
    const std::string id = std::to_string(GetCurrentProcessId());
    if (pipe->Write(id.data(), id.size()) != static_cast<int32_t>(id.size())) {
        return kWrongSize;
    }
    char buffer[16];
    while (pipe->Read(buffer, sizeof buffer) > 0) {
    }
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::_Exit(kWatchdog);
    }).detach();
    if (argc != 3) {
        return kUsage;
    }
    ThreadPool pool;
    const std::string mode = argv[1];
    const std::string path = PipePath(argv[2]);
    try {
        if (mode == "echo-server") {
            return EchoServer(path);
        }
        if (mode == "echo-client") {
            return EchoClient(path);
        }
        if (mode == "exit-client") {
            return ExitClient(path);
        }
        if (mode == "pid-client") {
            return SendIdAndWait(Open(path));
        }
        if (mode == "pid-exit-client") {
            io::IEskNamedPipe* pipe = Open(path);
            const std::string id = std::to_string(GetCurrentProcessId());
            pipe->Write(id.data(), id.size());
            std::_Exit(kOk);
        }
        if (mode == "connect-exit-client") {
            Open(path);
            std::_Exit(kOk);
        }
        if (mode == "pid-server") {
            io::IEskPipeServer* server = io::CreateMessageServer(String(path), 65536, 65536);
            return SendIdAndWait(static_cast<io::IEskNamedPipe*>(server->Accept()));
        }
    } catch (const base::IEskException&) {
        return kRaised;
    }
    return kUsage;
}
