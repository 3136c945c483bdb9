#pragma once
// The binary forms of the domain records (Layout, Portal settings, Portal timing, Copies). They
// come from the records' descriptions beside the records; this header brings the records and the
// codec together.

#include "quillmere/domain/clipboard.hpp"
#include "quillmere/domain/layout.hpp"
#include "quillmere/domain/portal_settings.hpp"
#include "quillmere/domain/portal_timing.hpp"
#include "quillmere/protocol/binary_codec.hpp"
