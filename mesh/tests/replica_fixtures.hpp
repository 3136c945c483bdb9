#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "quillmere/base/random.hpp"
#include "quillmere/base/storage.hpp"
#include "quillmere/mesh/replica.hpp"

namespace quillmere::mesh::testing {

inline domain::Screen screen(std::string id, std::string node, double x = 0, double y = 0,
                             double width = 600, double height = 400) {
  domain::Screen s = domain::Screen::new_assumed(node, x, y);
  s.id = std::move(id);
  s.width = width;
  s.height = height;
  return s;
}

inline Register screen_register(const domain::Screen& s, bool active, bool saved, double order,
                                Version version) {
  return Register{RegisterKey::screen(s.id),
                  RegisterValue::screen(ScreenEntry{s, active, saved, order}), std::move(version)};
}

inline Member member(std::string node, Version admitted, bool removed = false) {
  Member m;
  m.node_id = node;
  m.display_name = node;
  m.fingerprint.fill(7);
  m.admitted = std::move(admitted);
  m.removed = removed;
  return m;
}

inline Register member_register(Member m, Version version) {
  RegisterKey key = RegisterKey::member(m.node_id);
  return Register{std::move(key), RegisterValue::member(std::move(m)), std::move(version)};
}

inline RegisterMap map_of(std::vector<Register> list) {
  RegisterMap map;
  for (auto& reg : list) {
    RegisterKey key = reg.key;
    map.insert_or_assign(std::move(key), std::move(reg));
  }
  return map;
}

// A private temporary folder, removed with the object.
class TempDir {
 public:
  TempDir()
      : path_(std::filesystem::temp_directory_path() /
              ("quillmere-replica-" + base::random::hex_token128())) {
    if (!quillmere::base::storage::create_data_folder(path_))
      throw std::runtime_error("no temporary folder");
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quillmere::mesh::testing
