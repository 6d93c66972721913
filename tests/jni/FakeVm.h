// A virtual machine without Java for the library's natives: it attaches and detaches threads,
// each with a fake environment of its own, and records what reaches Java operations.
#pragma once

#include <jni.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "FakeJni.h"

namespace esktest {

// A virtual machine that tells a thread it has not attached so, and attaches and detaches
// threads, each with an environment of its own. It records the outcomes that reach Java
// operations (reads, writes and accepts) and counts the global references alive, over every
// thread's environment.
class FakeVm {
public:
    FakeVm() {
        table_.GetEnv = &GetEnv;
        table_.AttachCurrentThreadAsDaemon = &AttachAsDaemon;
        table_.DetachCurrentThread = &Detach;
        holder_.vm.functions = &table_;
        holder_.self = this;
    }
    FakeVm(const FakeVm&) = delete;
    FakeVm& operator=(const FakeVm&) = delete;

    JavaVM* Vm() { return &holder_.vm; }

    // Makes `jni` count its global references here and report its outcomes here.
    void Observe(FakeJni& jni) {
        jni.globalRefs = [this](int change) {
            std::lock_guard<std::mutex> guard(lock_);
            globalRefs_ += change;
        };
        jni.voidCall = [this](jint error, jint count) {
            std::lock_guard<std::mutex> guard(lock_);
            outcomes_.emplace_back(error, count);
            changed_.notify_all();
        };
        jni.voidLongCall = [this](jint error, jlong handle) {
            std::lock_guard<std::mutex> guard(lock_);
            accepts_.emplace_back(error, handle);
            changed_.notify_all();
        };
    }

    // The accepts' outcomes (error, handle) so far once there are `count` of them, or after
    // `bound` what there is.
    std::vector<std::pair<jint, jlong>> Accepts(size_t count, std::chrono::seconds bound) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_for(guard, bound, [&] { return accepts_.size() >= count; });
        return accepts_;
    }

    // The outcomes so far once there are `count` of them, or after `bound` what there is.
    std::vector<std::pair<jint, jint>> Outcomes(size_t count, std::chrono::seconds bound) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_for(guard, bound, [&] { return outcomes_.size() >= count; });
        return outcomes_;
    }
    int GlobalRefs() {
        std::lock_guard<std::mutex> guard(lock_);
        return globalRefs_;
    }
    int Attaches() {
        std::lock_guard<std::mutex> guard(lock_);
        return attaches_;
    }
    size_t Attached() {
        std::lock_guard<std::mutex> guard(lock_);
        return attached_.size();
    }

private:
    struct Holder {
        JavaVM vm;
        FakeVm* self;
    };
    static FakeVm* Self(JavaVM* vm) { return reinterpret_cast<Holder*>(vm)->self; }

    static jint JNICALL GetEnv(JavaVM* vm, void** env, jint) {
        FakeVm* self = Self(vm);
        std::lock_guard<std::mutex> guard(self->lock_);
        auto found = self->attached_.find(std::this_thread::get_id());
        *env = found != self->attached_.end() ? found->second->Env() : nullptr;
        return *env != nullptr ? JNI_OK : JNI_EDETACHED;
    }
    static jint JNICALL AttachAsDaemon(JavaVM* vm, void** env, void*) {
        FakeVm* self = Self(vm);
        auto jni = std::make_unique<FakeJni>();
        self->Observe(*jni);
        std::lock_guard<std::mutex> guard(self->lock_);
        ++self->attaches_;
        *env = jni->Env();
        self->attached_[std::this_thread::get_id()] = std::move(jni);
        return JNI_OK;
    }
    static jint JNICALL Detach(JavaVM* vm) {
        FakeVm* self = Self(vm);
        std::lock_guard<std::mutex> guard(self->lock_);
        return self->attached_.erase(std::this_thread::get_id()) == 1 ? JNI_OK : JNI_EDETACHED;
    }

    JNIInvokeInterface_ table_{};
    Holder holder_{};
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::thread::id, std::unique_ptr<FakeJni>> attached_;
    std::vector<std::pair<jint, jint>> outcomes_;
    std::vector<std::pair<jint, jlong>> accepts_;
    int globalRefs_ = 0;
    int attaches_ = 0;
};

}  // namespace esktest
