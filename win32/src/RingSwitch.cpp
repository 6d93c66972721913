#include "RingSwitch.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace standin {

namespace {

// The process's switch: 1 on, 0 off, -1 until read from the environment.
std::atomic<int> processSwitch{-1};

std::mutex namesLock;
// The keys of the names whose pipes keep the socket, a few at most.
std::vector<std::string> namesOff;

bool ProcessSwitchOn() {
    int on = processSwitch.load(std::memory_order_acquire);
    if (on < 0) {
        const char* value = getenv("WIN32_STANDIN_SHARED_MEMORY");
        const int fromEnvironment = value != nullptr && strcmp(value, "1") == 0 ? 1 : 0;
        // A call of SetRingPathForProcess that came first wins.
        processSwitch.compare_exchange_strong(on, fromEnvironment, std::memory_order_acq_rel);
        on = processSwitch.load(std::memory_order_acquire);
    }
    return on == 1;
}

}  // namespace

RingSwitch RingSwitchFor(const char* key) {
    if (!ProcessSwitchOn()) {
        return RingSwitch::kOffInProcess;
    }
    std::lock_guard<std::mutex> guard(namesLock);
    return std::find(namesOff.begin(), namesOff.end(), key) == namesOff.end()
               ? RingSwitch::kOn
               : RingSwitch::kOffForPipe;
}

void SetRingPathForProcess(bool on) { processSwitch.store(on ? 1 : 0, std::memory_order_release); }

bool SetRingPathForName(const char* key, bool on) {
    std::lock_guard<std::mutex> guard(namesLock);
    const auto found = std::find(namesOff.begin(), namesOff.end(), key);
    if (on) {
        if (found != namesOff.end()) {
            namesOff.erase(found);
        }
        return true;
    }
    if (found != namesOff.end()) {
        return true;
    }
    try {
        namesOff.emplace_back(key);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace standin
