// How a pipe name becomes the abstract AF_UNIX addresses of its instances, and how the
// instances of a name are found, in any process of the machine.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <windows.h>

namespace standin {

// Instances of one name are numbered from 0; the bound keeps the search of a name short.
constexpr unsigned kMaxInstanceIndex = 1024;
constexpr size_t kNameKeyLength = 48;

// What every instance of a name shares, published with each instance.
struct PipeMeta {
    uint32_t uid = 0;
    bool message = false;
    DWORD maxInstances = 0;
    DWORD outBufferSize = 0;
    DWORD inBufferSize = 0;
};

struct InstanceEntry {
    unsigned index;
    PipeMeta meta;
};

// The key of a pipe name: hexadecimal digits of the first 192 bits of the SHA-256 of the
// name's text after the prefix, case-folded to upper case, as UTF-16LE. False when `name` is
// not of the form \\.\pipe\<one to 247 characters>.
bool PipeNameKey(LPCWSTR name, char (&key)[kNameKeyLength + 1]);

// The address a client connects to: "\0win32-standin/p/<key>/<index>".
socklen_t InstanceAddress(const char* key, unsigned index, sockaddr_un& address);

// The address that announces an instance and its PipeMeta:
// "\0win32-standin/m/<key>/<index>/<uid:8><flags:1><max:2><out:8><in:8>" (hexadecimal).
socklen_t AnnouncementAddress(const char* key, unsigned index, const PipeMeta& meta,
                              sockaddr_un& address);

// The instances of `key` announced at this moment, in increasing index order; at most `max`.
size_t ListInstances(const char* key, InstanceEntry* entries, size_t max);

}  // namespace standin
