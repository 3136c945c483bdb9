// quillmere-core.exe run for real as a console Node: it makes its data folder and files and
// answers a Configurator client on its named pipe.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quillmere/base/child_process.hpp"
#include "quillmere/base/testing/read_file.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/ipc_testing/pipe_client.hpp"
#include "quillmere/transport/identity.hpp"

namespace quillmere::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using base::testing::read_file;

// Sets the variables for the children started while it lives.
class Environment {
 public:
  Environment(std::initializer_list<std::pair<std::string, std::string>> variables) {
    for (const auto& [name, value] : variables) {
      names_.push_back(name);
      _putenv((name + "=" + value).c_str());
    }
  }
  ~Environment() {
    for (const auto& name : names_) _putenv((name + "=").c_str());
  }

 private:
  std::vector<std::string> names_;
};

TEST(ConsoleNodeOnWindows, MakesItsDataFolderAndAnswersPingOnItsPipe) {
  base::testing::TempFolder root;
  const fs::path data = root.path() / "data";
  const std::string pipe = ipc::testing::unique_pipe_name();
  Environment environment{{"QUILLMERE_DATA_DIR", data.string()}, {"QUILLMERE_IPC", pipe}};
  auto core = base::process::ChildProcess::start(QUILLMERE_CORE, {});
  ASSERT_TRUE(core) << core.error();

  // Its log is read while it starts, so that a full output pipe never holds it up.
  std::string output;
  std::optional<ipc::testing::PipeClient> client;
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until;) {
    while (auto line = core->read_line(10ms)) output += *line + "\n";
    client.emplace(pipe, 200ms);
    if (client->connected() || core->wait(0ms)) break;
  }
  ASSERT_TRUE(client && client->connected()) << output;
  ASSERT_TRUE(client->send(1, R"({"type":"Ping"})"));
  EXPECT_EQ(client->frame(), R"({"id":1,"response":{"type":"Pong"}})");

  for (const char* file : {"config.json", "identity.json", "mesh.json"})
    EXPECT_TRUE(fs::is_regular_file(data / file)) << file;
  // The identity it made is one this build takes as its own, and loading leaves it as it is.
  const std::string identity = read_file(data / "identity.json");
  EXPECT_TRUE(transport::endpoint::load_or_create_identity(data / "identity.json"));
  EXPECT_EQ(read_file(data / "identity.json"), identity);
  EXPECT_TRUE(core->kill());
}

}  // namespace
}  // namespace quillmere::service
