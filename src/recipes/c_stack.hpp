// How much C stack the calling thread has left.
//
// A recipe that leads back to the store (through functools.partial, the key
// of sorted, Python code) makes a loop of C calls that the recursion limit
// does not always bound: from 3.12 the interpreter counts them against a C
// budget of its own, which a small thread stack cannot hold, and before 3.12
// a raised limit lets them run past the end of the stack. So every store
// entry also asks what is left of the stack itself, as the interpreter does
// from 3.14.
#pragma once

#include <cstdint>

namespace folivo {

/// Kept free below a store entry: one level of a loop through the store
/// (under 1 KiB through functools.partial, 5.5 KiB through sorted's key, 6.5
/// KiB under the sanitizers) many times over, and the RecursionError that
/// ends it; an eighth of a 512 KiB thread stack.
inline constexpr uintptr_t c_stack_margin = 64 * 1024;

/// True when less than the margin is left below the caller. A frame outside
/// the thread's own stack (one a library switched to) is never short, nor is
/// any frame of a thread whose stack bounds cannot be read.
bool c_stack_short() noexcept;

}  // namespace folivo
