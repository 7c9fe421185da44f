// Helpers of the run time for by-reference variants.
#pragma once

#include <cstddef>

#include "platform/com/variant.h"

namespace platform::com::detail {

// Bytes of the value a by-reference VARIANT of base type `base` points at; 0 for a type it cannot
// point at (VT_VARIANT included: that referent is a whole VARIANT).
size_t ReferredSize(VARTYPE base);

// Moves `value` (owned; of the referent's type, or any type for VT_BYREF | VT_VARIANT) into what
// the by-reference `target` points at, freeing what was there first. `value` is left VT_EMPTY.
void MoveIntoReference(const VARIANT& target, VARIANT* value);

}  // namespace platform::com::detail
