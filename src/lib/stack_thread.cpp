/*
 * Runs a callable on a thread with a chosen stack size and blocks until it ends. Because the
 * caller waits, the thread can borrow the callable by pointer instead of copying it.
 */
#include "lib/stack_thread.hpp"

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace talvio {

namespace {

#ifdef _WIN32
unsigned __stdcall trampoline(void* arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    return 0;
}
#else
void* trampoline(void* arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
}
#endif

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& f) {
    void* arg = const_cast<std::function<void()>*>(&f);
#ifdef _WIN32
    // With the reservation flag, stack_bytes sets the address space reserved for the stack;
    // without it, the number would be the amount committed at the start.
    auto handle = _beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), trampoline, arg,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) return false;
    WaitForSingleObject(reinterpret_cast<HANDLE>(handle), INFINITE);
    CloseHandle(reinterpret_cast<HANDLE>(handle));
    return true;
#else
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    // A size the system rejects skips pthread_create, but the attributes are still destroyed
    // below.
    bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
    pthread_t thread;
    ok = ok && pthread_create(&thread, &attr, trampoline, arg) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) return false;
    pthread_join(thread, nullptr);
    return true;
#endif
}

}  // namespace talvio
