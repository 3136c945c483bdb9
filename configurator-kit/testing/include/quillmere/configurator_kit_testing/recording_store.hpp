#pragma once
// An arrangement store for tests: a Topology and member list set by the test, every request
// recorded in order and answered by the next queued answer (none left: success at once), after
// that answer's delay on the injectable clock.

#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <variant>
#include <vector>

#include "quillmere/base/clock.hpp"
#include "quillmere/configurator_kit/arrangement_editor.hpp"
#include "quillmere/configurator_kit_testing/recorded_answers.hpp"

namespace quillmere::configurator_kit::testing {

using RecordedRequest = std::variant<ipc::ScreenResize, ipc::request::MoveNode, ipc::ScreenMove,
                                     ipc::request::ForgetScreen, ipc::request::ResetScreenSize>;

class RecordingStore : public ArrangementStore, public RecordedAnswers<RecordedRequest> {
 public:
  std::optional<ConfiguratorTopology> topology_value;
  std::optional<SharedList<MemberStatus>> members_value;

  std::optional<ConfiguratorTopology> topology() const override { return topology_value; }
  std::optional<SharedList<MemberStatus>> members() const override { return members_value; }

  asio::awaitable<std::optional<IpcFailure>> arrange_screen_async(ipc::ScreenMove r) override {
    return answer(std::move(r));
  }
  asio::awaitable<std::optional<IpcFailure>> move_node_async(ipc::request::MoveNode r) override {
    return answer(std::move(r));
  }
  asio::awaitable<std::optional<IpcFailure>> resize_screen_async(ipc::ScreenResize r) override {
    return answer(std::move(r));
  }
  asio::awaitable<std::optional<IpcFailure>> forget_screen_async(std::string screen) override {
    return answer(ipc::request::ForgetScreen{std::move(screen)});
  }
  asio::awaitable<std::optional<IpcFailure>> reset_screen_size_async(std::string screen) override {
    return answer(ipc::request::ResetScreenSize{std::move(screen)});
  }
};

}  // namespace quillmere::configurator_kit::testing
