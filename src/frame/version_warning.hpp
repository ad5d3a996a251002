// The warning for a module loaded into a Python it was not built for.
#pragma once

namespace folivo {

/// Issues a RuntimeWarning when the running interpreter's major.minor
/// differs from the version the module was built for. Returns -1 when the
/// warning was turned into an exception, else 0.
int warn_on_version_mismatch(const char* full_name) noexcept;

}  // namespace folivo
