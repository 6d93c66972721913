// Fuzzes the reading side of a message pipe through the stand-in's Win32 calls: a server end
// made with CreateNamedPipeW reads with overlapped ReadFile, GetOverlappedResult without waiting
// and SetNamedPipeHandleState, while the peer's bytes come straight from the input through the
// socket of a client end, as a hostile client would write them. What each read must give is
// the stream model of MessageStreamModel.h.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <set>

#include "MessageStreamModel.h"

namespace {

using fuzzmodel::Check;

std::set<int> OpenSockets() {
    std::set<int> sockets;
    DIR* fds = opendir("/proc/self/fd");
    Check(fds != nullptr, "cannot list descriptors");
    while (const dirent* entry = readdir(fds)) {
        const int fd = atoi(entry->d_name);
        struct stat status;
        if (entry->d_name[0] != '.' && fd != dirfd(fds) && fstat(fd, &status) == 0 &&
            S_ISSOCK(status.st_mode)) {
            sockets.insert(fd);
        }
    }
    closedir(fds);
    return sockets;
}

class NamedPipeChannel {
public:
    // A zero-byte ReadFile completes at once without looking at the stream.
    static constexpr bool kEmptyReads = false;

    NamedPipeChannel() {
        static unsigned serial = 0;
        const std::string text = "\\\\.\\pipe\\fuzz-read-" + std::to_string(getpid()) + "-" +
                                 std::to_string(serial++);
        const std::u16string name(text.begin(), text.end());
        const LPCWSTR path = reinterpret_cast<LPCWSTR>(name.c_str());
        server_ = CreateNamedPipeW(path, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 65536,
                                   65536, 0, nullptr);
        Check(server_ != INVALID_HANDLE_VALUE, "CreateNamedPipeW failed");
        // The client's own socket is where a peer's bytes enter; it is the one socket the open
        // adds.
        const std::set<int> before = OpenSockets();
        client_ = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
        Check(client_ != INVALID_HANDLE_VALUE, "CreateFileW failed");
        for (int fd : OpenSockets()) {
            sockaddr_un peer;
            socklen_t length = sizeof peer;
            if (before.count(fd) == 0 &&
                getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
                Check(writer_ < 0, "the open added more than one connected socket");
                writer_ = fd;
            }
        }
        Check(writer_ >= 0, "the open added no connected socket");
        event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        Check(event_ != nullptr, "CreateEventW failed");
    }

    ~NamedPipeChannel() { Close(); }
    NamedPipeChannel(const NamedPipeChannel&) = delete;
    NamedPipeChannel& operator=(const NamedPipeChannel&) = delete;

    int WriterFd() const { return writer_; }

    // Closes the ends; a read still waiting ends with them, while its buffer still exists.
    void Close() {
        for (HANDLE* handle : {&server_, &client_, &event_}) {
            if (*handle != nullptr && *handle != INVALID_HANDLE_VALUE) CloseHandle(*handle);
            *handle = nullptr;
        }
    }

    DWORD Read(char* buffer, DWORD length, DWORD& done, bool messageMode, bool carryOn) {
        const DWORD mode = messageMode ? PIPE_READMODE_MESSAGE : PIPE_READMODE_BYTE;
        if (mode != mode_) {
            DWORD wanted = mode;
            Check(SetNamedPipeHandleState(server_, &wanted, nullptr, nullptr) != FALSE,
                  "SetNamedPipeHandleState failed");
            mode_ = mode;
        }
        DWORD count = 0;
        if (carryOn) {
            if (GetOverlappedResult(server_, &overlapped_, &count, FALSE)) {
                done = count;
                return ERROR_SUCCESS;
            }
            const DWORD error = GetLastError();
            if (error == ERROR_IO_INCOMPLETE) return ERROR_IO_PENDING;
            done = count;
            return error;
        }
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = event_;
        if (ReadFile(server_, buffer, length, &count, &overlapped_)) {
            done = count;
            return ERROR_SUCCESS;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) done = count;
        return error;
    }

    DWORD Cancel(char*, DWORD, DWORD& done, bool) {
        Check(CancelIoEx(server_, &overlapped_) != FALSE, "CancelIoEx found no read");
        DWORD count = 0;
        const BOOL ok = GetOverlappedResult(server_, &overlapped_, &count, TRUE);
        done = count;
        if (ok) return ERROR_SUCCESS;
        const DWORD error = GetLastError();
        if (error == ERROR_OPERATION_ABORTED) {
            Check(count == 0, "a cancelled read reported bytes");
        }
        return error;
    }

private:
    HANDLE server_ = INVALID_HANDLE_VALUE;
    HANDLE client_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = nullptr;
    int writer_ = -1;
    DWORD mode_ = PIPE_READMODE_MESSAGE;
    OVERLAPPED overlapped_{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    NamedPipeChannel channel;
    fuzzmodel::Run<NamedPipeChannel> run(input, channel);
    for (int step = 0; step < 200 && input.remaining_bytes() > 0 && !run.Ended(); ++step) {
        run.Step();
    }
    run.Finish();
    channel.Close();
    return 0;
}
