#include "jni/EngineThreads.h"

#include <atomic>

#include "eskfoundation/io/WinCompletionEngine.h"

namespace eskfoundation::jni {

namespace {

std::atomic<JavaVM*> engineVm{nullptr};

// The exit hook of every service thread: a thread that a delivery attached leaves detached, so
// that the virtual machine keeps no record of a thread that has gone.
void DetachEngineThread() {
    JavaVM* vm = engineVm.load();
    void* env = nullptr;
    if (vm != nullptr && vm->GetEnv(&env, JNI_VERSION_1_4) == JNI_OK) {
        vm->DetachCurrentThread();
    }
}

}  // namespace

void UseEngineThreadsWith(JavaVM* vm) noexcept {
    engineVm.store(vm);
    io::WinCompletionEngine::SetThreadExitHook(&DetachEngineThread);
}

void StopEngineThreads() noexcept { io::WinCompletionEngine::StopProcess(); }

JNIEnv* EngineThreadEnv() noexcept {
    JavaVM* vm = engineVm.load();
    if (vm == nullptr) {
        return nullptr;
    }
    void* env = nullptr;
    if (vm->GetEnv(&env, JNI_VERSION_1_4) == JNI_OK) {
        return static_cast<JNIEnv*>(env);
    }
    // A daemon, so that a service thread never keeps the virtual machine from ending.
    if (vm->AttachCurrentThreadAsDaemon(&env, nullptr) != JNI_OK) {
        return nullptr;
    }
    return static_cast<JNIEnv*>(env);
}

}  // namespace eskfoundation::jni
