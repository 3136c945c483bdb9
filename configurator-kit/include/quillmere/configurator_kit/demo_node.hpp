#pragma once
// The demo Node: with "--demo" the Configurator runs without a service, against an in-memory
// imitation of one. Every connection is an in-memory duplex byte stream carrying the pipe's own
// frames, so the connection, the frame decoding and the Node store run unchanged. The demo Node
// answers the elevation handshake and gates ReloadPortals itself; everything else goes to the
// scripted scenario, which also says which state slices to push after each answer.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/async/watch.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/base/json_fwd.hpp"
#include "quillmere/configurator_kit/connection.hpp"
#include "quillmere/configurator_kit/elevation.hpp"
#include "quillmere/configurator_kit/portal_records.hpp"
#include "quillmere/configurator_kit/settings_records.hpp"
#include "quillmere/configurator_kit/status_records.hpp"
#include "quillmere/configurator_kit/store.hpp"
#include "quillmere/ipc/request_table.hpp"

namespace quillmere::configurator_kit {

// One end of an in-memory duplex byte stream: two unbounded queues of blocks, read crosswise.
// A write copies its bytes into one block and never waits; a read returns bytes of one block at
// most; closing an end completes its outgoing queue (the other end reads what is left, then the
// end) and ends a read of its own in progress.
class DemoStream final : public PipeStream {
 public:
  // (the connecting end, the serving end)
  static std::pair<std::unique_ptr<DemoStream>, std::unique_ptr<DemoStream>> create_pair();

  asio::awaitable<LinkResult<std::size_t>> read_some(std::span<std::uint8_t> into) override;
  // Io "The demo connection is closed." once this end is closed.
  asio::awaitable<LinkResult<void>> write_all(std::span<const std::uint8_t> bytes) override;
  void close() override;

 private:
  DemoStream(base::async::Sender<Bytes> out, base::async::Receiver<Bytes> in)
      : out_(std::move(out)), in_(std::move(in)) {}
  std::mutex mutex_;
  std::optional<base::async::Sender<Bytes>> out_;
  base::async::Receiver<Bytes> in_;
  base::async::Watch<bool> closed_{false};  // ends a read of this end in progress
  Bytes block_;
  std::size_t at_ = 0;
};

// The state slices the demo pushes; the name is the event's "type".
enum class DemoSlice : std::uint8_t {
  Status = 0,
  Members = 1,
  JoinRequests = 2,
  DiscoveredNodes = 3,
  Topology = 4,
  MeshSettings = 5,
  NodeConfig = 6,
  NetworkAccess = 7,
  PortalCatalogue = 8,
  AvailableUpdate = 9,
};
std::string_view name_of(DemoSlice slice);

// One answer: the response object (compact JSON) and the slices to push after it, in order.
struct DemoReply {
  std::string response;
  std::vector<DemoSlice> events;

  static DemoReply ok(std::vector<DemoSlice> events = {});
  static DemoReply error(std::string_view code, std::string_view detail);
  bool is_error() const;
  bool operator==(const DemoReply&) const = default;
};

// A request's type and its data; the readers yield none for a wrong shape.
class DemoRequest {
 public:
  DemoRequest(std::string type, const base::json::HeldValue* data)
      : type_(std::move(type)), data_(data) {}
  const std::string& type() const { return type_; }
  // The pipe's request of that name, or none for a name the pipe does not know.
  std::optional<ipc::RequestKind> kind() const { return ipc::request_kind(type_); }
  const base::json::HeldValue* data() const { return data_; }
  std::optional<std::string> text() const;
  std::optional<std::uint64_t> number() const;
  std::optional<bool> flag() const;
  std::optional<std::string> field(std::string_view name) const;
  std::optional<std::uint64_t> number_field(std::string_view name) const;
  // The named member of the data object, of any kind.
  const base::json::HeldValue* member(std::string_view name) const;

 private:
  std::string type_;
  const base::json::HeldValue* data_;
};

// The demo's Portal catalogue: the sample packages of its built-in "demo/portals.json" (read once
// per process), a user copy of "nebula" that shadows a newer built-in one and a package skipped
// as unreadable; the user's choice and per-Portal settings, in memory; and the programs of the
// Portal page's preview, the built-in "demo/<key>.dxbc". Not locked: the scenario's lock guards
// it.
class DemoPortals {
 public:
  explicit DemoPortals(bool no_portals);

  // The catalogue entries, a new list each time.
  std::vector<PortalOption> options() const;
  PortalCatalogueState catalogue() const;
  // The declaration of the first entry of that key that is in use and usable.
  std::optional<PortalDeclaration> declaration(std::string_view key) const;
  // The answer to GetPortalProgram for the key.
  DemoReply program(std::string_view key) const;
  // The answer to one Portal request; a success pushes the PortalCatalogue slice.
  DemoReply handle(const DemoRequest& request);
  // One palette edit {"type", "data"} applied to a Portal's settings; a failure is its text.
  [[nodiscard]] static std::expected<PortalSettings, std::string> apply(
      const base::json::HeldValue& edit, const PortalSettings& settings,
      const PortalDeclaration& declaration);
  // The samples; empty when the resource is missing or does not read.
  static const DemoPortalSamples& load();

 private:
  PortalSettings settings_of(std::string_view key) const;
  void store(std::string_view key, PortalSettings settings);

  PortalChoice choice_;
  std::vector<std::pair<std::string, PortalSettings>> settings_;  // in the order first stored
  bool no_portals_;
  bool reloaded_ = false;
};

// A typed join address as the demo reads it.
struct DemoEndpoint {
  enum class Kind : std::uint8_t { Address, UnknownHost, Invalid };
  Kind kind = Kind::Invalid;
  std::string text;  // Address: "a.b.c.d:port" or "[v6]:port"; UnknownHost: the host typed

  static DemoEndpoint address(std::string value) { return {Kind::Address, std::move(value)}; }
  static DemoEndpoint unknown_host(std::string host) {
    return {Kind::UnknownHost, std::move(host)};
  }
  static DemoEndpoint invalid() { return {}; }

  // An IPv4 or IPv6 address (port 9240 unless given), one of the demo's two known host names in
  // the .local domain, another well-formed host name, or nothing usable.
  static DemoEndpoint parse(std::string_view typed);
  // "Address { Value = … }", "UnknownHost { Host = … }", "Invalid { }"
  std::string to_string() const;
  bool operator==(const DemoEndpoint&) const = default;
};

// Where the demo reads the time: the injectable clock, unless a test gives its own.
using DemoClock = std::function<base::clock::TimePoint()>;

// The scripted state of the demo Node and its answers; one lock guards all of it.
class DemoScenario {
 public:
  DemoScenario(std::optional<DemoClock> clock, bool third_party_firewall, bool no_portals);
  ~DemoScenario();
  DemoScenario(const DemoScenario&) = delete;
  DemoScenario& operator=(const DemoScenario&) = delete;

  DemoReply handle(const DemoRequest& request);
  // The slices whose content changed because a join request expired.
  std::vector<DemoSlice> expire();
  // {"type": slice name, "data": content}, compact.
  std::string message(DemoSlice slice);

  struct State;

 private:
  std::mutex lock_;
  std::unique_ptr<State> state_;
};

class DemoNode {
 public:
  static constexpr std::string_view demo = "--demo";
  static constexpr std::string_view third_party_firewall = "--demo-third-party-firewall";
  static constexpr std::string_view no_portals = "--demo-no-portals";
  static constexpr std::string_view update_flyout = "--demo-update-flyout";
  static constexpr base::clock::Duration default_tick = std::chrono::milliseconds(500);

  // True when one argument is exactly "--demo".
  static bool is_requested(std::span<const std::string> arguments);

  DemoNode(asio::any_io_executor executor, std::optional<DemoClock> clock = std::nullopt,
           std::optional<base::clock::Duration> tick = std::nullopt,
           bool third_party_firewall = false, bool no_portals = false);
  ~DemoNode();
  DemoNode(const DemoNode&) = delete;
  DemoNode& operator=(const DemoNode&) = delete;

  // A connection on a fresh demo connection, its serve loop started; the Node store's connector.
  asio::awaitable<LinkResult<std::shared_ptr<NodeConnection>>> connect_async(
      NodeConnection::EventHandler handler);
  NodeConnector connector();
  // Grants the nonce from a second demo connection: 0 when accepted, 50 otherwise.
  asio::awaitable<std::int32_t> launch_elevation_async(std::string nonce);
  ElevationLauncher launcher();

  // Serves one demo connection until its client end closes or a frame cannot be read.
  asio::awaitable<void> serve_async(std::shared_ptr<DemoStream> stream);

  DemoScenario& scenario() { return scenario_; }
  // How many nonces wait for their grant.
  std::size_t pending_grants() const;

  struct Served;

 private:
  asio::awaitable<void> tick_async(std::shared_ptr<Served> served);
  asio::awaitable<LinkResult<void>> write_async(Served& served, std::string body);
  asio::awaitable<LinkResult<void>> push_async(Served& served, DemoSlice slice);
  asio::awaitable<LinkResult<void>> push_elevation_async(Served& served, bool elevated);
  void drop_nonce(Served& served);

  asio::any_io_executor executor_;
  base::clock::Duration tick_;
  DemoScenario scenario_;
  mutable std::mutex grants_lock_;
  std::map<std::string, std::weak_ptr<Served>> grants_;  // nonce -> the connection it elevates
};

}  // namespace quillmere::configurator_kit
