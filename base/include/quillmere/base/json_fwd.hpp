#pragma once
// The names of the JSON reader's values, for headers that declare readers without pulling in the
// reader itself (quillmere/base/json_read.hpp).

namespace quillmere::base::json {

struct HeldValue;

}  // namespace quillmere::base::json
