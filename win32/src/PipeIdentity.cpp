// Who is at each end of a connected pipe: the Win32 process-id queries and the stand-in's
// account calls, all from the credentials of the connection.
#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include <vector>

#include "Internal.h"
#include "PipeCredentials.h"
#include "StandinAccounts.h"

namespace standin {

namespace {

// Unit count of the UTF-16 form of the UTF-8 `text`, written to `out` when it is not null; a
// byte that starts no valid sequence becomes U+FFFD.
DWORD Utf16FromUtf8(const char* text, WCHAR* out) {
    DWORD length = 0;
    // Counts each unit even when `out` is null, so a measuring call and a writing call over the
    // same text agree. No terminating NUL is written or counted.
    auto put = [&](char32_t unit) {
        if (out != nullptr) out[length] = static_cast<WCHAR>(unit);
        ++length;
    };
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    while (*bytes != 0) {
        const unsigned char lead = *bytes;
        // The lead byte's high bits give the number of continuation bytes: 0xC3 shifted right by 5
        // is 0x6, so one follows. A stray continuation byte such as 0x82 matches no pattern and
        // gives -1.
        int more = lead < 0x80           ? 0
                   : (lead >> 5) == 0x6  ? 1
                   : (lead >> 4) == 0xE  ? 2
                   : (lead >> 3) == 0x1E ? 3
                                         : -1;
        char32_t point = more == 0   ? lead
                         : more == 1 ? lead & 0x1F
                         : more == 2 ? lead & 0x0F
                                     : lead & 0x07;
        int taken = 1;
        for (int i = 1; more > 0 && i <= more; ++i, ++taken) {
            // The terminating NUL fails this test too, so a sequence cut off at the end of the
            // text is never read past it.
            if ((bytes[i] & 0xC0) != 0x80) {
                more = -1;
                break;
            }
            point = (point << 6) | (bytes[i] & 0x3F);
        }
        // A longer form than the value needs is refused: C0 AF decodes to 0x2F, below 0x80.
        const bool overlong = (more == 1 && point < 0x80) || (more == 2 && point < 0x800) ||
                              (more == 3 && point < 0x10000);
        if (more < 0 || overlong || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            put(0xFFFD);
            // Only the lead byte is skipped, so the bytes after it are decoded afresh: E2 82 41
            // becomes U+FFFD, U+FFFD, "A".
            bytes += 1;
            continue;
        }
        if (point >= 0x10000) {
            // U+1F600 leaves 0xF600 after the subtraction, which gives the pair D83D DE00.
            put(0xD800 + ((point - 0x10000) >> 10));
            put(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            put(point);
        }
        bytes += taken;
    }
    return length;
}

}  // namespace

}  // namespace standin

extern "C" {

// At the server's end the client is the peer; at the client's end it is the calling process
// itself.
BOOL WINAPI GetNamedPipeClientProcessId(HANDLE pipe, PULONG clientProcessId) {
    standin::PeerCredentials peer;
    if (const DWORD error = standin::ReadPeerCredentials(pipe, peer)) {
        return standin::Fail(error);
    }
    if (clientProcessId == nullptr) {
        return standin::Fail(ERROR_INVALID_PARAMETER);
    }
    *clientProcessId = peer.serverEnd ? peer.processId : static_cast<ULONG>(getpid());
    return TRUE;
}

BOOL WINAPI GetNamedPipeServerProcessId(HANDLE pipe, PULONG serverProcessId) {
    standin::PeerCredentials peer;
    if (const DWORD error = standin::ReadPeerCredentials(pipe, peer)) {
        return standin::Fail(error);
    }
    if (serverProcessId == nullptr) {
        return standin::Fail(ERROR_INVALID_PARAMETER);
    }
    *serverProcessId = peer.serverEnd ? static_cast<ULONG>(getpid()) : peer.processId;
    return TRUE;
}

// Reports the other end whichever end `pipe` is; both pointers are required, and neither is
// written on failure.
BOOL StandinGetNamedPipePeer(HANDLE pipe, DWORD* processId, DWORD* userId) {
    standin::PeerCredentials peer;
    if (const DWORD error = standin::ReadPeerCredentials(pipe, peer)) {
        return standin::Fail(error);
    }
    if (processId == nullptr || userId == nullptr) {
        return standin::Fail(ERROR_INVALID_PARAMETER);
    }
    *processId = peer.processId;
    *userId = peer.userId;
    return TRUE;
}

DWORD StandinGetCurrentUser(void) { return static_cast<DWORD>(geteuid()); }

// Returns the length in units without a NUL. The buffer is filled only when `capacity` covers the
// whole name, so a result above `capacity` means nothing was written.
DWORD StandinGetAccountName(DWORD userId, WCHAR* buffer, DWORD capacity) {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no suggestion.
    std::vector<char> scratch(suggested > 0 ? static_cast<size_t>(suggested) : 1024);
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    // A database line longer than the suggested size asks for more room.
    while ((error = getpwuid_r(static_cast<uid_t>(userId), &entry, scratch.data(), scratch.size(),
                               &found)) == ERANGE &&
           scratch.size() < (1u << 20)) {
        scratch.resize(scratch.size() * 2);
    }
    char number[16];
    // The name points into `scratch`, which must stay unchanged until the conversion below is
    // done.
    const char* name = entry.pw_name;
    if (error != 0 || found == nullptr || name == nullptr || name[0] == '\0') {
        snprintf(number, sizeof number, "%u", userId);
        name = number;
    }
    const DWORD length = standin::Utf16FromUtf8(name, nullptr);
    if (buffer != nullptr && capacity >= length) {
        standin::Utf16FromUtf8(name, buffer);
    }
    return length;
}

}  // extern "C"
