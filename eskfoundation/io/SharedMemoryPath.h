// The path by which the two ends of a pipe move their bytes through memory they share instead of
// the system's pipe, where both are this library on one machine and both take it: its switches,
// and where a pipe end's bytes go. The stand-in has such a path. Windows has none yet: there the
// switches are accepted and change nothing, and every pipe says so.
#pragma once

namespace eskfoundation::data {
class IEskString;
}

namespace eskfoundation::io {

class SharedMemoryPath {
public:
    // For every pipe this process makes or opens from now on.
    static void SetForProcess(bool on) noexcept;
    // For the pipes of the full pipe path `name` that this process makes or opens from now on,
    // under the process's switch. Raises EskSysError for a name that is no local pipe name and
    // when the name cannot be kept.
    static void SetForName(const data::IEskString* name, bool on);
    // Where the bytes of the pipe end behind the system handle `pipe` go: "ring", or a text
    // that starts with the way they take instead and says why. Null for a handle that is no
    // pipe.
    static const char* Of(void* pipe) noexcept;
};

}  // namespace eskfoundation::io
