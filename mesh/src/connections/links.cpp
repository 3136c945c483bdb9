#include "connections/links.hpp"

#include <utility>

#include "connections/commands.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/mesh/connections.hpp"
#include "quillmere/transport/streams.hpp"

namespace quillmere::mesh {

namespace {
constexpr std::string_view relay_target = "quillmere_core::mesh::clipboard";
}

// ---- the Copy carrier

LinkRelay::LinkRelay(base::async::Sender<std::shared_ptr<const protocol::messages::Copy>> outgoing,
                     base::async::Task sender, base::async::Task receiver)
    : outgoing_(std::move(outgoing)), sender_(std::move(sender)), receiver_(std::move(receiver)) {}

LinkRelay::~LinkRelay() {
  sender_.abort();
  receiver_.abort();
}

void LinkRelay::send(std::shared_ptr<const protocol::messages::Copy> copy) {
  (void)outgoing_.send(std::move(copy));
}

SpawnedRelay spawn_link_relay(const asio::any_io_executor& executor,
                              std::shared_ptr<transport::Connection> connection) {
  auto [out_tx, out_rx] = base::async::channel<std::shared_ptr<const protocol::messages::Copy>>();
  auto [in_tx, in_rx] =
      base::async::bounded_channel<protocol::messages::Copy>(LinkRelay::incoming_capacity);
  base::async::Task sender = base::async::spawn(
      executor, std::string(relay_target),
      [connection, rx = std::move(out_rx)]() mutable -> asio::awaitable<void> {
        while (true) {
          auto copy = co_await rx.recv();
          if (!copy) co_return;
          auto sent = co_await transport::streams::send_copy(*connection, **copy);
          if (!sent) {
            base::log::warn(relay_target, "could not send a Copy",
                            {base::log::field("error", sent.error().text())});
          }
        }
      });
  base::async::Task receiver =
      base::async::spawn(executor, std::string(relay_target),
                         [connection, tx = std::move(in_tx)]() mutable -> asio::awaitable<void> {
                           while (true) {
                             auto stream = co_await connection->accept_uni();
                             if (!stream) co_return;  // the connection ended
                             auto copy = co_await transport::streams::read_copy(**stream);
                             if (!copy) {
                               base::log::warn(relay_target, "could not receive a Copy",
                                               {base::log::field("error", copy.error().text())});
                               continue;
                             }
                             auto sending = tx.send(std::move(*copy));
                             auto sent = co_await std::move(sending);
                             if (!sent) co_return;
                           }
                         });
  return SpawnedRelay{
      std::make_shared<LinkRelay>(std::move(out_tx), std::move(sender), std::move(receiver)),
      std::move(in_rx)};
}

// ---- the outgoing side of a link

LinkOutput::LinkOutput(std::shared_ptr<transport::SendStream> stream,
                       base::async::Sender<OutgoingItem> queue)
    : stream_(std::move(stream)), queue_(std::move(queue)) {}

bool LinkOutput::send(PeerMessage message) {
  // The lock spans the check and the direct write: a message written straight to the stream must
  // not overtake one still queued for the writer.
  std::lock_guard lock(mutex_);
  if (closing_) return false;
  if (unwritten_ == 0) {
    transport::streams::MessageBatch frame;
    // A message that cannot be encoded goes to the writer, which closes the link over it.
    if (frame.add(message)) {
      auto taken = stream_->try_write(frame.bytes());
      if (taken && *taken == frame.size()) return true;
      if (taken && *taken > 0) {
        const auto rest = frame.bytes().subspan(*taken);
        return queue(OutgoingItem(UnsentBytes{{rest.begin(), rest.end()}}));
      }
      // Nothing taken (no room, or the stream failed): the writer waits for room or meets the
      // failure and closes the link.
    }
  }
  return queue(OutgoingItem(std::move(message)));
}

bool LinkOutput::send_frame(std::span<const std::uint8_t> frame) {
  std::lock_guard lock(mutex_);
  if (closing_) return false;
  if (unwritten_ == 0) {
    auto taken = stream_->try_write(frame);
    if (taken && *taken == frame.size()) return true;
    if (taken) frame = frame.subspan(*taken);
  }
  return queue(OutgoingItem(UnsentBytes{{frame.begin(), frame.end()}}));
}

void LinkOutput::close(std::string reason) {
  std::lock_guard lock(mutex_);
  if (closing_) return;
  (void)queue(OutgoingItem(CloseLink{std::move(reason)}));
  closing_ = true;
}

void LinkOutput::written(std::size_t items) {
  std::lock_guard lock(mutex_);
  unwritten_ -= std::min(items, unwritten_);
}

bool LinkOutput::queue(OutgoingItem item) {
  if (!queue_.send(std::move(item))) return false;
  ++unwritten_;
  return true;
}

// ---- Links

Links::Links() : table_(std::string(links_lock_name)) {}

LockResult<bool> Links::is_connected(std::string_view node) {
  auto table = table_.lock();
  if (!table) return std::unexpected(table.error());
  auto it = (*table)->find(node);
  return it != (*table)->end() && !it->second.connection->close_reason().has_value();
}

LockResult<std::shared_ptr<LinkOutput>> Links::output_of(std::string_view node) {
  auto table = table_.lock();
  if (!table) return std::unexpected(table.error());
  auto it = (*table)->find(node);
  if (it == (*table)->end()) return nullptr;
  return it->second.output;
}

// Both send outside the table lock: a write to the stream must not hold up the other links.
LockResult<bool> Links::send_to(std::string_view node, PeerMessage message) {
  const LockResult<std::shared_ptr<LinkOutput>> output = output_of(node);
  if (!output) return std::unexpected(output.error());
  return *output && (*output)->send(std::move(message));
}

LockResult<bool> Links::send_frame_to(std::string_view node, std::span<const std::uint8_t> frame) {
  const LockResult<std::shared_ptr<LinkOutput>> output = output_of(node);
  if (!output) return std::unexpected(output.error());
  return *output && (*output)->send_frame(frame);
}

LockResult<void> Links::broadcast(const PeerMessage& message) {
  std::vector<std::shared_ptr<LinkOutput>> outputs;
  {
    auto table = table_.lock();
    if (!table) return std::unexpected(table.error());
    for (auto& [node, entry] : **table) outputs.push_back(entry.output);
  }
  for (const auto& output : outputs) (void)output->send(message);
  return {};
}

LockResult<std::vector<std::string>> Links::connected_nodes() {
  auto table = table_.lock();
  if (!table) return std::unexpected(table.error());
  std::vector<std::string> nodes;
  for (const auto& [node, entry] : **table) nodes.push_back(node);
  return nodes;
}

LockResult<void> Links::send_copy(std::string_view node,
                                  std::shared_ptr<const protocol::messages::Copy> copy) {
  auto table = table_.lock();
  if (!table) return std::unexpected(table.error());
  auto it = (*table)->find(node);
  if (it != (*table)->end() && it->second.relay) it->second.relay->send(std::move(copy));
  return {};
}

LockResult<bool> Links::contains(std::string_view node) {
  auto table = table_.lock();
  if (!table) return std::unexpected(table.error());
  return (*table)->contains(node);
}

LockResult<void> Links::insert(std::string node, LinkEntry entry) {
  auto table = table_.lock();
  if (!table) return std::unexpected(table.error());
  (*table)->insert_or_assign(std::move(node), std::move(entry));
  return {};
}

LockResult<std::optional<LinkEntry>> Links::remove(std::string_view node) {
  std::optional<LinkEntry> removed;
  {
    auto table = table_.lock();
    if (!table) return std::unexpected(table.error());
    auto it = (*table)->find(node);
    if (it == (*table)->end()) return removed;
    removed = std::move(it->second);
    (*table)->erase(it);
  }
  return removed;
}

LockResult<void> Links::clear() {
  std::map<std::string, LinkEntry, std::less<>> gone;
  {
    auto table = table_.lock();
    if (!table) return std::unexpected(table.error());
    gone.swap(**table);
  }
  // The entries (and their relays) go away outside the lock.
  return {};
}

// ---- ConnectionInfo

ConnectionInfo::ConnectionInfo() : table_(std::string(connection_info_lock_name)) {}

LockResult<std::optional<ConnectionRecord>> ConnectionInfo::get(std::string_view node) {
  auto table = table_.lock();
  if (!table) return std::unexpected(table.error());
  auto it = (*table)->find(node);
  if (it == (*table)->end()) return std::optional<ConnectionRecord>();
  return std::optional<ConnectionRecord>(it->second);
}

LockResult<void> ConnectionInfo::insert(ConnectionRecord record) {
  auto table = table_.lock();
  if (!table) return std::unexpected(table.error());
  std::string key = record.node;
  (*table)->insert_or_assign(std::move(key), std::move(record));
  return {};
}

LockResult<void> ConnectionInfo::remove(std::string_view node) {
  auto table = table_.lock();
  if (!table) return std::unexpected(table.error());
  if (auto it = (*table)->find(node); it != (*table)->end()) (*table)->erase(it);
  return {};
}

LockResult<void> ConnectionInfo::clear() {
  auto table = table_.lock();
  if (!table) return std::unexpected(table.error());
  (*table)->clear();
  return {};
}

LockResult<std::vector<ConnectionRecord>> ConnectionInfo::records() {
  auto table = table_.lock();
  if (!table) return std::unexpected(table.error());
  std::vector<ConnectionRecord> out;
  for (const auto& [node, record] : **table) out.push_back(record);
  return out;
}

// ---- MeshLinks

MeshLinks::MeshLinks(std::shared_ptr<Links> links, std::shared_ptr<ManagerShared> shared)
    : links_(std::move(links)), shared_(std::move(shared)) {}

bool MeshLinks::is_connected(std::string_view node) const {
  return links_->is_connected(node).value_or(false);
}

void MeshLinks::send_copy(std::string_view node, protocol::messages::Copy copy) const {
  (void)links_->send_copy(node, std::make_shared<const protocol::messages::Copy>(std::move(copy)));
}

void MeshLinks::send_copy(std::string_view node,
                          std::shared_ptr<const protocol::messages::Copy> copy) const {
  (void)links_->send_copy(node, std::move(copy));
}

bool MeshLinks::send_to(std::string_view node, PeerMessage message) const {
  return links_->send_to(node, std::move(message)).value_or(false);
}

void MeshLinks::broadcast(const PeerMessage& message) const { (void)links_->broadcast(message); }

std::vector<std::string> MeshLinks::connected_nodes() const {
  return links_->connected_nodes().value_or(std::vector<std::string>{});
}

void MeshLinks::respond(std::string requester, std::uint64_t request,
                        protocol::messages::ArrangeOutcome outcome) const {
  ManagerCommand cmd{command::Respond{std::move(requester), request, std::move(outcome)}};
  (void)shared_->commands.send(std::move(cmd));
}

}  // namespace quillmere::mesh
