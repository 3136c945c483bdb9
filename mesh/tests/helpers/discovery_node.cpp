// A child process for the LAN discovery test: one Node's discovery with the real responder, run
// inside a network namespace. It polls every 100 ms and prints the discovered list whenever it
// changes; commands on standard input change what it does. It ends on "quit" or end of input.
//
// Usage: discovery_node <node id> <listen address> <fingerprint byte> [mdnsd]
// (with "mdnsd" the portable responder of the Windows build, else avahi-core)
// Output lines:
//   LIST <active 0|1> [<id>|<name>|<size>|<alone 0|1>|<address>,<address>...]...
//   OK <command>            after enable, disable, grow
//   ERR <command> <text>    a failed enable
// Commands: enable, disable, grow (a second member joins this Node's Mesh), quit.
//
// This file is also picked up by the test program's source glob; only the helper's own target
// defines QUILLMERE_DISCOVERY_NODE_PROGRAM, so the test program compiles it to nothing.
#ifdef QUILLMERE_DISCOVERY_NODE_PROGRAM

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "quillmere/mesh/discovery.hpp"

using namespace quillmere;
using namespace quillmere::mesh;

namespace {

std::string describe(const DiscoveredNodes& value) {
  std::string line = value.active ? "LIST 1" : "LIST 0";
  for (const auto& n : value.nodes) {
    line += " " + n.node_id + "|" + n.display_name + "|" + std::to_string(n.mesh_size) + "|" +
            (n.alone ? "1" : "0") + "|";
    for (std::size_t i = 0; i < n.addresses.size(); ++i) {
      if (i) line += ",";
      line += n.addresses[i].to_string();
    }
  }
  return line;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "mdnsd")) {
    std::fprintf(stderr,
                 "usage: discovery_node <node id> <listen address> <fingerprint byte> [mdnsd]\n");
    return 2;
  }
  std::string id = argv[1];
  auto bind = base::SocketAddr::parse(argv[2]);
  if (!bind) {
    std::fprintf(stderr, "bad listen address %s\n", argv[2]);
    return 2;
  }
  transport::endpoint::Fingerprint fingerprint;
  fingerprint.bytes.fill(static_cast<std::uint8_t>(std::stoi(argv[3])));

  ReplicaView view;
  Member own;
  own.node_id = id;
  own.display_name = id + " desk";
  view.members.push_back(own);

  MdnsDiscovery discovery(id, *bind, fingerprint);
  auto factory = argc == 5 ? mdnsd_backend_factory() : avahi_backend_factory();
  auto published = discovery.subscribe();
  std::string input;
  for (;;) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&fd, 1, 100);
    if (ready > 0) {
      char buf[256];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
      input.append(buf, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = input.find('\n')) != std::string::npos) {
        std::string command = input.substr(0, end);
        input.erase(0, end + 1);
        if (command == "quit") return 0;
        if (command == "enable") {
          auto r = discovery.set_enabled(factory, view);
          say(r ? "OK enable" : "ERR enable " + r.error().text());
        } else if (command == "disable") {
          (void)discovery.set_enabled(nullptr, view);
          say("OK disable");
        } else if (command == "grow") {
          Member other;
          other.node_id = id + "-friend";
          other.display_name = "friend";
          view.members.push_back(other);
          discovery.refresh(view);
          say("OK grow");
        }
      }
    }
    discovery.poll();
    if (published.has_changed()) say(describe(published.get()));
  }
  return 0;
}

#endif
