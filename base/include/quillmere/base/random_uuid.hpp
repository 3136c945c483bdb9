#pragma once

#include <string>

namespace quillmere::base::random_uuid {

// A new random version-4 UUID (RFC 4122) in its 36-character lowercase text form,
// for example "1b4e28ba-2fa1-4d2b-883f-0016d3cca427".
std::string create();

}  // namespace quillmere::base::random_uuid
