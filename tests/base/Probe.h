// Counted test objects that record their destruction, so that tests can assert the exact order
// in which pools and references release them.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "eskfoundation/base/IEskType.h"

namespace esktest {

class EventLog {
public:
    void Add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(events_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

class Probe : public eskfoundation::IEskType {
public:
    Probe(EventLog* log, std::string name) : log_(log), name_(std::move(name)) {}
    ~Probe() override { log_->Add("~" + name_); }

private:
    EventLog* log_;
    std::string name_;
};

}  // namespace esktest
