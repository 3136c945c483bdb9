#pragma once
// How a registered firewall product's rule categories are read out of their VARIANT.

#include <windows.h>
// After windows.h:
#include <oaidl.h>

#include "quillmere/platform/firewall_system.hpp"

namespace quillmere::platform::firewall {

// The VARIANT's type and its array as found. Elements are read only from a one-dimensional array
// of VT_I4 or VT_VARIANT; an index that cannot be read ends the elements.
CategoryVariant category_variant(const VARIANT& categories);

}  // namespace quillmere::platform::firewall
