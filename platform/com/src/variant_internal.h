// Helpers of the run time shared by the VARIANT, conversion and SAFEARRAY code.
#pragma once

#include <cstddef>

#include "platform/com/variant.h"

namespace platform::com::detail {

// Scalar types a VARIANT may hold by value.
bool IsScalar(VARTYPE vt);
// Element types of the arrays the layer makes.
bool IsArrayElement(VARTYPE vt);
// Types a VARIANT may carry (by value, as an array or by reference).
bool IsValid(VARTYPE vt);

// Bytes of the value a by-reference VARIANT of base type `base` points at; 0 for a type it cannot
// point at (VT_VARIANT included: that referent is a whole VARIANT).
size_t ReferredSize(VARTYPE base);

// Moves `value` (owned; of the referent's type, or any type for VT_BYREF | VT_VARIANT) into what
// the by-reference `target` points at. With `freeOld` (an [in, out] argument) what was there is
// freed first; without it (an [out] argument) it is neither read nor freed, only overwritten.
// `value` is left VT_EMPTY.
void MoveIntoReference(const VARIANT& target, VARIANT* value, bool freeOld);

}  // namespace platform::com::detail
