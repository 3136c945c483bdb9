#pragma once
// A scriptable registration system: the service's states as a script (then a steady state),
// the Node's answers as a script, any operation told to fail, the waits counted as virtual time,
// and every changing call recorded in order.

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quillmere/configurator_kit/registration_system.hpp"

namespace quillmere::configurator_kit::testing {

class FakeRegistrationSystem final : public IRegistrationSystem {
 public:
  // The changing calls, in order: "write_shortcut", "create_machine_data", "create_service",
  // "write_scheme", "delete_*", "start_service", "stop_service", "remove_firewall_rules".
  std::vector<std::string> calls;
  // Operation name → the failure it gives.
  std::map<std::string, std::string> failures;

  ServiceState state = ServiceState::NotInstalled;
  std::deque<ServiceState> states;  // taken one per query before `state`
  int queries = 0;
  std::deque<bool> answers;  // taken one per probe before `answers_after`
  bool answers_after = false;
  int probes = 0;

  bool shortcut = false;
  bool data_exists = false;
  std::optional<std::string> scheme;
  std::optional<ServiceDefinition> created;
  std::string sddl;
  std::filesystem::path shortcut_target;
  MachineDataInspection inspection{
      true, {{"/pd/quillmere", false, "S-1-5-32-544", {"S-1-5-18", "S-1-5-32-544"}}}};
  std::string user = "S-1-5-21-1-2-3-1001";
  std::set<std::string> missing;  // program file names
  std::chrono::milliseconds waited{0};

  ServiceState query_service() override {
    ++queries;
    if (states.empty()) return state;
    const ServiceState next = states.front();
    states.pop_front();
    return next;
  }
  SystemResult<> create_service(const ServiceDefinition& definition) override {
    if (auto f = step("create_service"); !f) return f;
    created = definition;
    state = ServiceState::Stopped;
    return {};
  }
  SystemResult<> delete_service() override {
    if (auto f = step("delete_service"); !f) return f;
    state = ServiceState::NotInstalled;
    return {};
  }
  SystemResult<> start_service() override { return step("start_service"); }
  SystemResult<> stop_service() override { return step("stop_service"); }
  std::filesystem::path machine_data() override { return "/pd/quillmere"; }
  bool machine_data_exists() override { return data_exists; }
  SystemResult<> create_machine_data(std::string_view text) override {
    if (auto f = step("create_machine_data"); !f) return f;
    sddl = text;
    data_exists = true;
    return {};
  }
  SystemResult<> delete_machine_data() override {
    if (auto f = step("delete_machine_data"); !f) return f;
    data_exists = false;
    return {};
  }
  SystemResult<MachineDataInspection> inspect_machine_data() override {
    if (auto f = fails("inspect_machine_data")) return std::unexpected(*f);
    return inspection;
  }
  std::string current_user_sid() override { return user; }
  SystemResult<> remove_firewall_rules() override { return step("remove_firewall_rules"); }
  bool node_answers() override {
    ++probes;
    if (answers.empty()) return answers_after;
    const bool next = answers.front();
    answers.pop_front();
    return next;
  }
  SystemResult<std::optional<std::string>> read_scheme() override {
    if (auto f = fails("read_scheme")) return std::unexpected(*f);
    return scheme;
  }
  SystemResult<> write_scheme(std::string_view command) override {
    if (auto f = step("write_scheme"); !f) return f;
    scheme = std::string(command);
    return {};
  }
  SystemResult<> delete_scheme() override {
    if (auto f = step("delete_scheme"); !f) return f;
    scheme.reset();
    return {};
  }
  bool shortcut_exists() override { return shortcut; }
  SystemResult<> write_shortcut(const std::filesystem::path& target) override {
    if (auto f = step("write_shortcut"); !f) return f;
    shortcut = true;
    shortcut_target = target;
    return {};
  }
  SystemResult<> delete_shortcut() override {
    if (auto f = step("delete_shortcut"); !f) return f;
    shortcut = false;
    return {};
  }
  bool is_real_file(const std::filesystem::path& path) override {
    return !missing.contains(path.filename().string());
  }
  void pause(std::chrono::milliseconds duration) override { waited += duration; }

 private:
  std::optional<SystemFailure> fails(const std::string& op) const {
    const auto found = failures.find(op);
    if (found == failures.end()) return std::nullopt;
    return SystemFailure{found->second};
  }
  SystemResult<> step(const std::string& op) {
    calls.push_back(op);
    if (auto f = fails(op)) return std::unexpected(*f);
    return {};
  }
};

}  // namespace quillmere::configurator_kit::testing
