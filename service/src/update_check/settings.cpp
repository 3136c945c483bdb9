#include <cstdlib>

#include "quillmere/service/update_check.hpp"

#ifndef QUILLMERE_UPDATE_URL
#define QUILLMERE_UPDATE_URL ""
#endif

namespace quillmere::service::update_client {

std::optional<UpdateClientSettings> settings(bool enabled) {
  if (!enabled) return std::nullopt;
  const char* address = std::getenv(std::string(address_variable).c_str());
  UpdateClientSettings s;
  s.base_address = address ? address : QUILLMERE_UPDATE_URL;
  s.version = std::string(this_version);
  s.os = "windows";
  s.arch = "amd64";
  s.clock = std::make_shared<SystemClock>();
  return s;
}

}  // namespace quillmere::service::update_client
