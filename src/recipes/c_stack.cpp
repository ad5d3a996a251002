#include "c_stack.hpp"

#include <pthread.h>

namespace folivo {

// The lowest usable address of this thread's stack: 0 until it is read, 1
// when it cannot be.
static thread_local uintptr_t stack_low = 0;

[[gnu::noinline]] static uintptr_t find_stack_low() noexcept {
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
    stack_low = low;
    return low;
}

// Link-time optimisation inlines this into the method entry.
bool c_stack_short() noexcept {
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    uintptr_t low = stack_low;
    if (low == 0) {
        low = find_stack_low();
    }
    // Unsigned: an address below `low` wraps round to a large distance.
    return here - low < c_stack_margin;
}

}  // namespace folivo
