#pragma once
// The names of the JSON reader's values, for headers that declare readers without pulling in the
// reader itself (quillmere/base/json_read.hpp).

namespace quillmere::json {

struct HeldValue;

}  // namespace quillmere::json
