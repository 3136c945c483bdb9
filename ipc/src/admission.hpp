#pragma once
// Who may hold the pipe's connections. One user (a uid here, an account on Windows) holds at most
// half of them, and one is kept for the service's own user and the administrators, who are
// always let in: when every connection is taken, such a client takes the place of the oldest
// connection that has not completed its first frame, else of the oldest connection of the user
// holding the most. Thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillmere::ipc::server {

struct ClientIdentity {
  std::string user;         // who the client runs as
  bool privileged = false;  // the service's own user or an administrator
};

class Admission : public std::enable_shared_from_this<Admission> {
 public:
  explicit Admission(std::size_t limit) : limit_(limit) {}

  // A connection's place, given back when it is destroyed.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();
    // The connection completed its first frame.
    void served();
    // Gives the place back now.
    void release();

   private:
    friend class Admission;
    Ticket(std::shared_ptr<Admission> admission, std::uint64_t order)
        : admission_(std::move(admission)), order_(order) {}
    std::shared_ptr<Admission> admission_;
    std::uint64_t order_ = 0;
  };

  // What admitting a client did.
  struct Admitted {
    Ticket ticket;
    bool displaced = false;  // another connection was cut off to make room
  };

  // A place for the client, or none when it is refused. `cut` ends this connection from any
  // thread; it is called at most once, only while the ticket is held.
  std::optional<Admitted> admit(const ClientIdentity& client, std::function<void()> cut);

  std::size_t open() const;

  // The limit a refused client met: its user's share (half of the places) when the user holds
  // that many, else the places open to clients that are not privileged (all but one).
  std::size_t limit_met(const ClientIdentity& client) const;

 private:
  struct Entry {
    ClientIdentity client;
    bool served = false;
    std::function<void()> cut;
  };
  void remove_locked(std::map<std::uint64_t, Entry>::iterator at);
  bool displace_locked();

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::uint64_t next_order_ = 0;
  std::map<std::uint64_t, Entry> entries_;       // by the order of their connect
  std::map<std::string, std::size_t> per_user_;  // connections of each user
};

}  // namespace quillmere::ipc::server
