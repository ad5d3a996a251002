#include "c_stack.hpp"

#include <pthread.h>

namespace folivo {

thread_local uintptr_t c_stack_low = 0;

[[gnu::noinline]] uintptr_t find_c_stack_low() noexcept {
    uintptr_t low = 1;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* base = nullptr;
        size_t size = 0;
        size_t guard = 0;
        if (pthread_attr_getstack(&attributes, &base, &size) == 0 &&
            pthread_attr_getguardsize(&attributes, &guard) == 0) {
            low = reinterpret_cast<uintptr_t>(base) + guard;
        }
        pthread_attr_destroy(&attributes);
    }
    c_stack_low = low;
    return low;
}

}  // namespace folivo
