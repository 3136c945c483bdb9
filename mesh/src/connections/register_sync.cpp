#include "connections/register_sync.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "connections/log_targets.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/protocol/register_batches.hpp"
#include "quillmere/transport/streams.hpp"

namespace quillmere::mesh {

namespace {

// The links as send_registers writes to them; the first failure stops the rest.
struct LinkSink {
  Links& links;
  Step result{};
  void send_to(const std::string& node, PeerMessage message) {
    if (!result) return;
    if (auto sent = links.send_to(node, std::move(message)); !sent)
      result = std::unexpected(sent.error());
  }
};

// The messages send_registers gives one link, encoded as frames instead of sent.
struct FrameSink {
  std::vector<transport::streams::MessageBatch> frames;
  bool encoded = true;
  void send_to(const std::string&, const PeerMessage& message) {
    if (encoded) encoded = frames.emplace_back().add(message).has_value();
  }
};

// The frames of a change set as every link gets it, encoded once; empty when one of them cannot
// be encoded (the per-link path then hands the message to each writer, which closes the link over
// it as for any message).
std::vector<transport::streams::MessageBatch> change_frames(std::vector<Register> registers) {
  FrameSink sink;
  protocol::registers::send_registers(sink, {}, std::move(registers), false);
  if (!sink.encoded) return {};
  return std::move(sink.frames);
}

}  // namespace

RegisterSync::RegisterSync(ManagerContext& context, base::async::Watch<std::uint64_t> caught_up)
    : context_(context),
      changes_(context.replica->subscribe_changes()),
      caught_up_(std::move(caught_up)) {}

Step RegisterSync::send_registers(const std::string& node, std::vector<Register> registers,
                                  bool final) {
  LinkSink sink{*context_.links};
  protocol::registers::send_registers(sink, node, std::move(registers), final);
  return sink.result;
}

Step RegisterSync::answer_digest(const std::string& from, const RegisterDigest& digest) {
  return send_registers(from, context_.replica->registers_newer_than(digest), true);
}

bool RegisterSync::merge(const std::string& from, protocol::messages::Registers batch) {
  context_.replica->merge(from, std::move(batch.registers));
  if (!batch.final) return false;
  caught_up_.modify([](std::uint64_t& count) { ++count; });
  return true;
}

Step RegisterSync::forward(const RegisterChanges& changes) {
  if (changes.registers.empty()) return {};
  const auto view = context_.replica->view();
  auto nodes = context_.links->connected_nodes();
  if (!nodes) return std::unexpected(nodes.error());
  std::optional<std::vector<transport::streams::MessageBatch>> frames;
  for (const std::string& node : *nodes) {
    if (changes.origin && *changes.origin == node) continue;
    const bool removal =
        std::any_of(changes.registers.begin(), changes.registers.end(), [&](const Register& r) {
          const Member* m = r.value.get_if<RegisterKind::Member>();
          return r.key.kind == RegisterKind::Member && r.key.id == node && m != nullptr &&
                 m->removed;
        });
    // A removed member still gets the register of its own removal: that is how it learns of it.
    if (!removal && find_active_member(*view, node) == nullptr) continue;
    if (!frames) frames = change_frames(changes.registers);
    if (frames->empty()) {
      QM_TRY(send_registers(node, changes.registers, false));
      continue;
    }
    for (const transport::streams::MessageBatch& frame : *frames) {
      auto sent = context_.links->send_frame_to(node, frame.bytes());
      if (!sent) return std::unexpected(sent.error());
    }
  }
  return {};
}

// The change sets this receiver lost are this Node's own outgoing changes (a merge's are forwarded
// the same way), so a digest alone would only pull what this Node lacks. Every active member
// therefore also gets the whole register set; the merge keeps only what is newer.
Step RegisterSync::fell_behind(std::uint64_t missed) {
  base::log::warn(targets::manager, "register forwarding fell behind; exchanging digests again",
                  {base::log::field("missed", missed)});
  QM_TRY(context_.links->broadcast(PeerMessage(context_.replica->digest())));
  const auto view = context_.replica->view();
  const std::vector<Register> all = context_.replica->registers_newer_than(RegisterDigest{});
  auto nodes = context_.links->connected_nodes();
  if (!nodes) return std::unexpected(nodes.error());
  for (const std::string& node : *nodes) {
    if (find_active_member(*view, node) != nullptr) QM_TRY(send_registers(node, all, false));
  }
  return {};
}

Step RegisterSync::on_changes(std::expected<RegisterChanges, base::async::BroadcastError> changes) {
  if (changes) return forward(*changes);
  return fell_behind(changes.error().missed);
}

Step RegisterSync::drain() {
  while (true) {
    auto changes = changes_.try_recv();
    if (changes) {
      QM_TRY(forward(*changes));
    } else if (changes.error().kind == base::async::BroadcastError::Kind::Lagged) {
      QM_TRY(fell_behind(changes.error().missed));
    } else {
      return {};
    }
  }
}

Step RegisterSync::send_waiting_to_linked() {
  while (true) {
    auto changes = changes_.try_recv();
    if (!changes) {
      if (changes.error().kind == base::async::BroadcastError::Kind::Lagged) continue;
      return {};
    }
    auto nodes = context_.links->connected_nodes();
    if (!nodes) return std::unexpected(nodes.error());
    for (const std::string& node : *nodes) QM_TRY(send_registers(node, changes->registers, false));
  }
}

void RegisterSync::discard_waiting() {
  while (true) {
    auto changes = changes_.try_recv();
    if (!changes && changes.error().kind != base::async::BroadcastError::Kind::Lagged) return;
  }
}

}  // namespace quillmere::mesh
