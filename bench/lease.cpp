// Remote input and the Input lease: the Focus Node's Pointer path and the record of a press
// (its atomic write gates every key-down), each next to its floor; a whole lease hand-over among
// three Nodes in virtual time, counted in messages next to the fewest it can take.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "quillmere/node/focus_node.hpp"
#include "quillmere/node/testing/lease_mesh.hpp"

namespace {

using namespace quillmere;
using namespace quillmere::node;

// An input back-end that only counts, so both Pointer benchmarks measure the same desktop.
class CountingInput final : public platform::InputBackend {
 public:
  std::string current_screen() const override { return screen_; }
  domain::Point pointer_position() const override { return position_; }
  bool has_focus() const override { return focus_; }
  void enter_screen(std::string screen, double x, double y) override {
    screen_ = std::move(screen);
    position_ = domain::Point{x, y};
  }
  void set_focus(bool focus) override { focus_ = focus; }
  void set_pointer_position(double x, double y) override { position_ = domain::Point{x, y}; }
  void set_cursor_visible(bool) override {}
  bool cursor_hidden() const override { return false; }
  std::vector<platform::EnteredScreen> entered_screens() const override { return {}; }
  platform::Outcome<> inject_key(std::uint16_t, bool) override {
    ++count;
    return {};
  }
  std::vector<platform::KeyInsertion> inserted_keys() const override { return {}; }
  void switch_layout() override {}
  std::uint64_t layout_switch_count() const override { return 0; }
  platform::Outcome<> inject_pointer(const domain::Screen&, double x, double,
                                     const PointerAction&) override {
    count += x > 0;
    return {};
  }
  platform::Outcome<> release_button(MouseButton) override { return {}; }
  bool cross_screen_edge(const domain::Screen&, double, double, std::int32_t,
                         std::int32_t) override {
    return false;
  }
  std::vector<platform::PointerInsertion> inserted_pointers() const override { return {}; }
  std::vector<MouseButton> released_buttons() const override { return {}; }
  void fail_pointer_insertions(std::uint32_t) override {}
  void fail_key_insertions(std::uint32_t) override {}
  std::vector<platform::PointerInsertion> rejected_pointers() const override { return {}; }
  std::vector<platform::KeyInsertion> rejected_keys() const override { return {}; }

  std::uint64_t count = 0;

 private:
  std::string screen_;
  domain::Point position_;
  bool focus_ = false;
};

// Eight Screens of four Nodes; this Node's is the last one searched.
domain::Topology layout() {
  domain::Topology t;
  for (int i = 0; i < 8; ++i) {
    domain::Screen s = domain::Screen::new_assumed("node" + std::to_string(i % 4), i * 600.0, 0);
    s.id = "screen-" + std::to_string(i);
    t.screens.push_back(std::move(s));
  }
  t.screens.back().node_id = "local";
  return t;
}

void BM_ApplyRemoteInputPointer(benchmark::State& state) {
  const domain::Topology t = layout();
  const domain::Screen& own = t.screens.back();
  auto input = std::make_shared<CountingInput>();
  auto node = FocusNode::create("local", input, std::nullopt);
  node->focused_screen = own.id;
  (void)node->receive_focus(own, own.x + 1, 1);
  protocol::messages::PeerMessage message = protocol::messages::Pointer{own.id, own.x + 10, 20, {}};
  auto& pointer = *message.get_if<protocol::messages::Pointer>();
  for (auto _ : state) {
    pointer.x = own.x + 10 + static_cast<double>(input->count % 500);
    benchmark::DoNotOptimize(node->apply_remote_input(message, t));
  }
}
BENCHMARK(BM_ApplyRemoteInputPointer);

// The floor: the same Screen found by id and the two back-end calls of an accepted Move.
void BM_ApplyRemoteInputPointerFloor(benchmark::State& state) {
  const domain::Topology t = layout();
  const domain::Screen& own = t.screens.back();
  CountingInput input;
  const PointerAction move;
  for (auto _ : state) {
    const double x = own.x + 10 + static_cast<double>(input.count % 500);
    const domain::Screen* s = t.screen(own.id);
    benchmark::DoNotOptimize(input.inject_pointer(*s, x, 20, move));
    input.set_pointer_position(x, 20);
  }
}
BENCHMARK(BM_ApplyRemoteInputPointerFloor);

std::filesystem::path bench_folder() {
  // On the work disk, not a memory file system: the flushes are what is measured.
  return std::filesystem::path("/work") / ("bench-lease-" + std::to_string(::getpid()));
}

// A new key pressed: held-input.json written atomically before the press may be inserted.
void BM_RecordPress(benchmark::State& state) {
  const auto folder = bench_folder();
  auto input = std::make_shared<CountingInput>();
  auto remote = RemoteInput::create(input, folder / held_input::file_name);
  if (!remote) {
    state.SkipWithError("could not start");
    return;
  }
  std::uint16_t key = 4;
  for (auto _ : state) {
    if (!remote->record_press(HeldInput::key(key))) state.SkipWithError("could not record");
    state.PauseTiming();
    remote->held.erase(HeldInput::key(key));
    key = static_cast<std::uint16_t>(key == 100 ? 4 : key + 1);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RecordPress)->Unit(benchmark::kMicrosecond);

// The floor: the bare system calls of an atomic replacement of the same bytes.
void BM_RecordPressFloor(benchmark::State& state) {
  const auto folder = bench_folder();
  std::filesystem::create_directories(folder);
  const std::string target = (folder / held_input::file_name).string();
  const std::string temporary = target + ".tmp";
  const std::string bytes = R"([{"Key":4}])";
  for (auto _ : state) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok =
        fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ok = fd >= 0 && ::fsync(fd) == 0 && ok;
    ok = fd >= 0 && ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dir >= 0 && ::fsync(dir) == 0 && ok;
    if (dir >= 0) ::close(dir);
    if (!ok) state.SkipWithError("could not write");
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RecordPressFloor)->Unit(benchmark::kMicrosecond);

// The lease moves round three Nodes: each iteration one member with local input takes it over.
void BM_LeaseHandOver(benchmark::State& state) {
  const std::vector<std::string> ids{"a", "b", "c"};
  testing::LeaseMesh m(ids);
  for (const auto& id : ids) m.start(id);
  if (!m.run_until([&] { return m.linked_all(ids) && m.holder("c") == "a"; })) {
    state.SkipWithError("no holder");
    return;
  }
  std::size_t next = 1;
  std::uint64_t messages = 0;
  for (auto _ : state) {
    const std::string& taker = ids[next];
    const std::uint64_t before = m.lease_messages();
    m.local_input(taker);
    const bool done = m.run_until([&] {
      const auto& lease = m.node(taker).lease;
      return lease.settled && lease.current && lease.current->input_source == taker;
    });
    if (!done) state.SkipWithError("the hand-over did not end");
    messages += m.lease_messages() - before;
    // Everyone settles on the new holder's record before the next round.
    const auto& record = *m.node(taker).lease.current;
    m.hop_to(taker, record.screen, record.x, record.y);
    m.advance(std::chrono::milliseconds(50));
    next = (next + 1) % ids.size();
  }
  state.counters["messages"] =
      static_cast<double>(messages) / static_cast<double>(state.iterations());
  // One request, an offer and an acknowledgement from each other member, one commit.
  state.counters["fewest"] = 2.0 * static_cast<double>(ids.size());
}
BENCHMARK(BM_LeaseHandOver)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
