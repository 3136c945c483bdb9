#pragma once
// The JSON forms of the domain records: objects keyed by field name in their listed order, every
// field written, enumerations by their name. They come from the records' descriptions beside the
// records; this header brings the records and the JSON writers together.

#include "quillmere/base/json_write.hpp"
#include "quillmere/domain/clipboard.hpp"
#include "quillmere/domain/layout.hpp"
#include "quillmere/domain/node_config.hpp"
#include "quillmere/domain/portal_settings.hpp"
#include "quillmere/domain/portal_timing.hpp"
