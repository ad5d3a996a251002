// Item access with a constant integer index (obj[0], obj[1], obj[-1]).
#pragma once

#include "py_ref.hpp"

namespace folivo {

/// Returns obj[index]: exact lists and tuples are indexed directly, other
/// sequences through their sequence protocol (a negative index counted from
/// their length), everything else through general subscription.
Ref get_item_at(PyObject* obj, Py_ssize_t index) noexcept;

}  // namespace folivo
