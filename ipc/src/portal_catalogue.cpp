#include "quillmere/ipc/portal_catalogue.hpp"

#include "quillmere/base/json_write.hpp"

namespace quillmere::ipc {

void write_json(json::JsonWriter& w, const ProgramCode& code) { w.base64_string(code); }

}  // namespace quillmere::ipc
