// How a pipe name becomes the key that names its files in the user's pipe directory.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <windows.h>

namespace standin {

constexpr size_t kNameKeyLength = 48;

// What every instance of a name shares; the uid is the user of the process that holds it.
struct PipeMeta {
    uint32_t uid = 0;
    bool message = false;
    DWORD maxInstances = 0;
    DWORD outBufferSize = 0;
    DWORD inBufferSize = 0;
};

enum class PipeNameKind { kLocal, kRemote, kInvalid };

// The key of a pipe name \\<host>\pipe\<one to 247 characters>: hexadecimal digits of the
// first 192 bits of the SHA-256 of the name's text after the prefix, case-folded to upper case,
// as UTF-16LE. kRemote (and no key) for a host other than ".", kInvalid for any other form.
PipeNameKind PipeNameKey(LPCWSTR name, char (&key)[kNameKeyLength + 1]);

}  // namespace standin
