// The switches of the shared-memory path: for the process and per pipe name.
#pragma once

namespace standin {

// Whether the pipes of a name offer and take rings, and if not, why.
enum class RingSwitch {
    kOn,
    kOffInProcess,  // off for every pipe of this process
    kOffForPipe,    // off for the pipes of this name
};

// The switch for the pipes of the name `key` now. The process's is the environment variable
// WIN32_STANDIN_SHARED_MEMORY, read once ("1" for on, off otherwise), until
// SetRingPathForProcess; a name's is on until SetRingPathForName turns it off. An instance
// decides when it is made and a client when it opens, so a change applies to later ones.
RingSwitch RingSwitchFor(const char* key);
void SetRingPathForProcess(bool on);
// False when there is no memory to keep the name.
bool SetRingPathForName(const char* key, bool on);

}  // namespace standin
