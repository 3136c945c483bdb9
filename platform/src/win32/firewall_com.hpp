#pragma once
// The conversions between the Windows Firewall's COM objects and the layer's records.

#include <windows.h>
// After windows.h:
#include <netfw.h>
#include <oaidl.h>

#include "quillmere/platform/firewall_system.hpp"

namespace quillmere::platform::firewall {

// A rule's properties, in the order they are read; a property that cannot be read is none.
RuleProperties read_rule(INetFwRule& rule);

// Sets every property of a rule not yet added, in the order they must be set (the protocol before
// the ports); the first failure stops the rest.
HRESULT write_rule(INetFwRule& rule, const NewRule& properties);

// A product's rule categories: the VARIANT's type and its array as found. Elements are read only
// from a one-dimensional array of VT_I4 or VT_VARIANT; an index that cannot be read ends them.
CategoryVariant category_variant(const VARIANT& categories);

}  // namespace quillmere::platform::firewall
