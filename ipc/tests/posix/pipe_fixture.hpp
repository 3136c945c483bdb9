#pragma once
// A pipe server on a real socket in a temporary folder, a fake service behind it, and clients
// that speak the frames over real connections. Everything runs on one io_context driven by the
// test in virtual time.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_service.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/async/watch.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/base/random.hpp"
#include "quillmere/ipc/server.hpp"

namespace quillmere::ipc::testing {

// A temporary folder removed at the end.
struct TempFolder {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("quillmere-pipe-" + base::random::hex_token128().substr(0, 12));
  TempFolder() { std::filesystem::create_directories(path); }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// A client on a plain blocking socket: sends request frames and collects the frames that have
// arrived, as their JSON text.
class Client {
 public:
  explicit Client(const std::filesystem::path& path);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // {"id":id,"request":request}
  void send(std::uint64_t id, std::string_view request);
  void send_raw(std::string_view bytes);
  // Reads whatever has arrived; true when the server closed the connection.
  bool drain();
  // The frames received and not yet taken.
  std::vector<std::string> take();
  void shutdown_reading() { ::shutdown(fd_, SHUT_RD); }
  void close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string bytes_;
  std::vector<std::string> frames_;
};

class PipeTest : public ::testing::Test {
 protected:
  PipeTest();
  ~PipeTest() override;

  // A server the test started, and how it ended once it has.
  struct Server {
    base::async::Task task;
    std::shared_ptr<std::optional<server::ServerError>> result;
    const std::optional<server::ServerError>& ended() const { return *result; }
  };
  // Starts a console pipe server at `path` (the fixture's socket when empty).
  Server start_server(std::filesystem::path path = {});
  Server start_pipe(server::PipeOptions options);
  // Runs everything that is ready, also real socket input that is on its way.
  void settle();
  // Moves virtual time and runs what becomes due.
  void advance(base::clock::Duration d);
  // Settles until the client has `count` frames or the server closed it; gives them.
  std::vector<std::string> frames(Client& client, std::size_t count);

  base::clock::VirtualTime virtual_time_;
  asio::io_context io_;
  TempFolder folder_;
  std::filesystem::path socket_ = folder_.path / "quillmere.sock";
  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
  Server server_;
};

}  // namespace quillmere::ipc::testing
