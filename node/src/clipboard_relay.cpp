#include "quillmere/node/clipboard_relay.hpp"

#include <algorithm>
#include <utility>

#include "quillmere/base/async/select.hpp"
#include "quillmere/base/log.hpp"

namespace quillmere::node {

bool is_newer(const CopyId& a, const CopyId& b) {
  if (a.counter != b.counter) return a.counter > b.counter;
  return mesh::node_id_less(b.owner, a.owner);
}

ClipboardRelay::ClipboardRelay(
    std::string own_node_id, clipboard::CommandSender commands,
    base::async::WatchReceiver<protocol::registers::ClipboardPolicy> policy,
    ClipboardOutcomeWatch outcome)
    : own_(std::move(own_node_id)),
      commands_(std::move(commands)),
      policy_(std::move(policy)),
      outcome_(std::move(outcome)) {}

void ClipboardRelay::set_outcome(std::optional<domain::ClipboardOutcome> outcome) {
  outcome_.set(std::move(outcome));
}

void ClipboardRelay::announce(const MemberLinks& links) const {
  protocol::messages::CopyOwner offer{current_.counter,
                                      current_.counter == 0 ? own_ : current_.owner};
  links.broadcast(PeerMessage(std::move(offer)));
}

bool ClipboardRelay::deliver(std::string_view node, const MemberLinks& links) {
  if (node == own_) return true;
  if (!policy().relay || current_.counter == 0 || !record_) return true;
  if (auto offered = offers_.find(node);
      offered != offers_.end() && !is_newer(current_, offered->second))
    return true;
  if (!links.is_connected(node)) return false;
  std::shared_ptr<const protocol::messages::Copy> record = record_;
  if (record->sequence != current_.counter) {
    auto numbered = std::make_shared<protocol::messages::Copy>(*record);
    numbered->sequence = current_.counter;
    record = std::move(numbered);
  }
  std::vector<domain::ClipboardKind> dropped = record->dropped;
  links.send_copy(node, std::move(record));
  if (current_.owner == own_)
    set_outcome(domain::clipboard_outcome::Delivered{own_, std::string(node), std::move(dropped)});
  return true;
}

void ClipboardRelay::deliver_pending(const MemberLinks& links) {
  if (pending_ && deliver(*pending_, links)) pending_.reset();
}

void ClipboardRelay::take_local(std::optional<protocol::messages::Copy> record,
                                const MemberLinks& links) {
  highest_ += 1;
  current_ = CopyId{highest_, own_};
  if (record) {
    record->sequence = highest_;
    record->owner = own_;
  }
  record_ = record ? std::make_shared<const protocol::messages::Copy>(std::move(*record)) : nullptr;
  commands_.send(clipboard::command::Settled{});
  announce(links);
}

void ClipboardRelay::on_event(clipboard::ClipboardStep event, const MemberLinks& links) {
  namespace step = clipboard::step;
  if (auto* relay = std::get_if<step::Relay>(&event)) {
    take_local(protocol::messages::Copy{std::move(relay->copy), std::move(relay->dropped), 0, own_},
               links);
    deliver_pending(links);
  } else if (std::holds_alternative<step::Unchanged>(event)) {
    deliver_pending(links);
  } else if (std::holds_alternative<step::NotRelayed>(event)) {
    take_local(std::nullopt, links);
    pending_.reset();
  } else if (auto* skipped = std::get_if<step::Skipped>(&event)) {
    take_local(std::nullopt, links);
    pending_.reset();
    set_outcome(domain::clipboard_outcome::Skipped{own_, skipped->reason});
  } else if (auto* delivered = std::get_if<step::Delivered>(&event)) {
    std::optional<Queued> written = take_queued(delivered->request);
    const bool newest = written && is_newer(written->id, current_) &&
                        std::all_of(queue_.begin(), queue_.end(), [&](const Queued& later) {
                          return is_newer(written->id, later.id);
                        });
    if (policy().relay && newest) {
      current_ = written->id;
      highest_ = std::max(highest_, current_.counter);
      record_ = std::move(written->record);
      announce(links);
    } else if (!policy().relay) {
      commands_.send(clipboard::command::RelayOff{});
    }
  } else if (auto* kept = std::get_if<step::KeptLocal>(&event)) {
    (void)take_queued(kept->request);
  } else if (auto* failed = std::get_if<step::Failed>(&event)) {
    // A failure that answers no queued Copy (clearing the clipboard, or a Copy forgotten when
    // the relay was switched off) concerns no member.
    std::optional<Queued> lost = take_queued(failed->request);
    if (!lost) return;
    if (lost->id.owner != own_) {
      (void)links.send_to(lost->id.owner,
                          PeerMessage(protocol::messages::CopyNotice{failed->error}));
    } else {
      set_outcome(domain::clipboard_outcome::Failed{own_, failed->error});
    }
  }
}

std::optional<ClipboardRelay::Queued> ClipboardRelay::take_queued(std::uint64_t request) {
  auto it = std::find_if(queue_.begin(), queue_.end(),
                         [&](const Queued& queued) { return queued.request == request; });
  if (request == 0 || it == queue_.end()) return std::nullopt;
  Queued taken = std::move(*it);
  queue_.erase(it);
  return taken;
}

void ClipboardRelay::on_offer(std::string_view member, std::uint64_t counter, std::string owner) {
  if (counter == 0) {
    if (auto it = offers_.find(member); it != offers_.end()) offers_.erase(it);
    return;
  }
  highest_ = std::max(highest_, counter);
  offers_.insert_or_assign(std::string(member), CopyId{counter, std::move(owner)});
}

void ClipboardRelay::on_copy(protocol::messages::Copy copy) {
  if (!policy().relay || copy.sequence == 0) return;
  highest_ = std::max(highest_, copy.sequence);
  const CopyId id{copy.sequence, copy.owner};
  if (current_.counter != 0 && !is_newer(id, current_)) return;
  for (const Queued& queued : queue_)
    if (!is_newer(id, queued.id)) return;
  const std::uint64_t request = ++requests_;
  auto record = std::make_shared<const protocol::messages::Copy>(std::move(copy));
  commands_.send(clipboard::command::Incoming{
      std::shared_ptr<const domain::ClipboardCopy>(record, &record->copy), request});
  queue_.push_back(Queued{id, request, std::move(record)});
}

void ClipboardRelay::member_connected(std::string_view member, const MemberLinks& links) {
  if (auto it = offers_.find(member); it != offers_.end()) offers_.erase(it);
  protocol::messages::CopyOwner offer{current_.counter,
                                      current_.counter == 0 ? own_ : current_.owner};
  (void)links.send_to(member, PeerMessage(std::move(offer)));
  if (member == focused_ || member == pending_) (void)deliver(member, links);
}

void ClipboardRelay::focus_changed(std::string_view focused) {
  if (focused == focused_) return;
  const std::optional<std::string> previous = std::exchange(focused_, std::string(focused));
  if (previous == own_) {
    pending_ = std::string(focused);
    commands_.send(clipboard::command::LocalChanged{});
  }
  if (focused == own_) {
    pending_.reset();
    commands_.send(clipboard::command::Resync{});
  }
}

void ClipboardRelay::policy_changed(const MemberLinks& links) {
  const protocol::registers::ClipboardPolicy policy = policy_.get();
  if (policy.relay) return;
  set_outcome(std::nullopt);
  pending_.reset();
  queue_.clear();
  if (current_.owner != own_ && record_) {
    current_ = CopyId{};
    record_.reset();
    announce(links);
    commands_.send(clipboard::command::RelayOff{});
  }
}

namespace clipboard {

bool apply_clipboard_message(ClipboardRelay& relay, ClipboardOutcomeWatch& outcome,
                             std::string_view member,
                             const protocol::messages::PeerMessage& message) {
  if (message.get_if<protocol::messages::Reserved8>()) return true;
  if (const auto* failed = message.get_if<protocol::messages::CopyNotice>()) {
    outcome.set(domain::ClipboardOutcome(
        domain::clipboard_outcome::Failed{std::string(member), failed->text}));
    return true;
  }
  if (const auto* offer = message.get_if<protocol::messages::CopyOwner>()) {
    relay.on_offer(member, offer->sequence, offer->owner);
    return true;
  }
  return false;
}

namespace {

asio::awaitable<void> run_relay(std::unique_ptr<ClipboardRelay> relay,
                                ClipboardOutcomeWatch outcome,
                                std::shared_ptr<const MemberLinks> links, RelayInputs in) {
  const MemberLinks& to = *links;
  if (auto status = in.status.get(); status.focus) relay->focus_changed(status.focus->focus_node);
  while (true) {
    auto picked =
        co_await base::async::select(in.reports, in.copies, in.events, in.status, in.policy);
    switch (picked.index()) {
      case 0: {
        auto& got = std::get<0>(picked);
        if (!got) co_return;  // the clipboard thread is gone
        relay->on_event(std::move(*got), to);
        break;
      }
      case 1: {
        auto& got = std::get<1>(picked);
        if (!got) co_return;  // the connection manager is gone
        relay->on_copy(std::move(got->copy));
        break;
      }
      case 2: {
        auto& got = std::get<2>(picked);
        if (!got) co_return;
        if (auto* message = std::get_if<mesh::mesh_event::Message>(&*got)) {
          (void)apply_clipboard_message(*relay, outcome, message->from, message->message);
        } else if (auto* connected = std::get_if<mesh::mesh_event::Connected>(&*got)) {
          relay->member_connected(connected->node, to);
        }
        break;
      }
      case 3: {
        auto& got = std::get<3>(picked);
        if (!got) co_return;
        if (got->focus) relay->focus_changed(got->focus->focus_node);
        break;
      }
      case 4: {
        auto& got = std::get<4>(picked);
        if (!got) co_return;
        in.policy_state->set(*got);
        relay->policy_changed(to);
        break;
      }
    }
  }
}

}  // namespace

base::async::Task start_relay(const asio::any_io_executor& executor,
                              std::unique_ptr<ClipboardRelay> relay, ClipboardOutcomeWatch outcome,
                              std::shared_ptr<const MemberLinks> links, RelayInputs inputs) {
  return base::async::spawn(
      executor, std::string(target),
      [relay = std::move(relay), outcome = std::move(outcome), links = std::move(links),
       inputs = std::move(inputs)]() mutable -> asio::awaitable<void> {
        auto running =
            run_relay(std::move(relay), std::move(outcome), std::move(links), std::move(inputs));
        co_await std::move(running);
      });
}

}  // namespace clipboard
}  // namespace quillmere::node
