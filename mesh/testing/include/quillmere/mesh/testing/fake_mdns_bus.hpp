#pragma once
// An in-memory stand-in for the LAN, for tests of discovery and of the connection manager.

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "quillmere/mesh/discovery.hpp"

namespace quillmere::mesh::testing {

// Backends started from one bus see each other's announcements (and their own, as a real
// browser does); releasing a backend withdraws its announcement. Tests can also put arbitrary
// browse events on the bus and make the next start or announcement fail.
class FakeMdnsBus {
 public:
  FakeMdnsBus();

  std::shared_ptr<MdnsBackendFactory> factory() const;

  // Delivers the event to every running backend.
  void inject(const mdns::BrowseEvent& event);
  // The next start (or announce) fails with this text.
  void fail_next_start(std::string text);
  void fail_next_announce(std::string text);

  std::size_t running_backends() const;
  // Successful announcements so far, over all backends.
  std::size_t announce_count() const;
  // The announcement each running backend holds, by full service name.
  std::map<std::string, MdnsAnnouncement> announcements() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillmere::mesh::testing
