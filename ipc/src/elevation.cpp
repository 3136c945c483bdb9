#include "quillmere/ipc/elevation.hpp"

#include <asio/this_coro.hpp>
#include <stdexcept>

#include "executor.hpp"
#include "quillmere/base/async/blocking.hpp"
#include "quillmere/base/async/time_limit.hpp"
#include "quillmere/base/hex.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/base/random.hpp"

namespace quillmere::ipc {

namespace elevation {
namespace {

constexpr std::string_view target = "quillmere_core::ipc::elevation";

// A poisoned "nonce lock" is a fault: the operation fails with the lock's name.
template <class Mutex>
auto locked(Mutex& mutex) {
  auto guard = mutex.lock();
  if (!guard) throw std::runtime_error(text(guard.error()));
  return std::move(*guard);
}

}  // namespace

base::clock::TimePoint ElevationGrant::due() const {
  return std::min(last_used + idle_limit, granted_at + absolute_limit);
}

std::string random_token() { return base::random::hex_token128(); }

std::string ElevationRegistry::issue_nonce(const std::shared_ptr<GrantCell>& asking) {
  std::string nonce = random_token();
  const auto now = base::clock::Clock::now();
  auto table = locked(nonces_);
  std::erase_if(*table, [&](const auto& entry) {
    return entry.second.deadline <= now ||
           entry.second.connection->connection_id == asking->connection_id;
  });
  (*table)[nonce] = NonceEntry{asking, now + nonce_lifetime};
  return nonce;
}

bool ElevationRegistry::redeem_nonce(const GrantCell& granting, std::string_view nonce) {
  std::optional<NonceEntry> entry;
  {
    auto table = locked(nonces_);
    auto it = table->find(std::string(nonce));
    if (it == table->end()) return false;
    entry = std::move(it->second);
    table->erase(it);
  }
  if (base::clock::Clock::now() >= entry->deadline) return false;
  if (entry->connection->connection_id == granting.connection_id) return false;
  const auto now = base::clock::Clock::now();
  entry->connection->grant.set(ElevationGrant{now, now});
  return true;
}

void ElevationRegistry::forget_connection_nonces(std::uint64_t connection_id) {
  auto table = locked(nonces_);
  std::erase_if(*table, [&](const auto& entry) {
    return entry.second.connection->connection_id == connection_id;
  });
}

std::size_t ElevationRegistry::nonce_count() { return locked(nonces_)->size(); }

bool expire_if_due(GrantCell& cell, base::clock::TimePoint now) {
  return cell.grant.modify_if([&](std::optional<ElevationGrant>& grant) {
    if (!grant || now < grant->due()) return false;
    grant.reset();
    return true;
  });
}

bool touch_grant(GrantCell& cell, base::clock::TimePoint now) {
  return cell.grant.modify_if([&](std::optional<ElevationGrant>& grant) {
    if (!grant) return false;
    grant->last_used = now;
    return true;
  });
}

bool drop_grant(GrantCell& cell) {
  return cell.grant.modify_if([](std::optional<ElevationGrant>& grant) {
    if (!grant) return false;
    grant.reset();
    return true;
  });
}

bool is_elevated(GrantCell& cell) {
  expire_if_due(cell, base::clock::Clock::now());
  return cell.grant.get().has_value();
}

asio::awaitable<void> run_grant_task(std::shared_ptr<GrantCell> cell) {
  auto receiver = watch_grant(*cell);
  for (;;) {
    const auto grant = receiver.get();
    if (!grant) {
      auto change = co_await receiver.changed();
      if (!change) co_return;
      continue;
    }
    const auto left = grant->due() - base::clock::Clock::now();
    auto waiting = base::async::within(left, receiver.changed());
    auto woke = co_await std::move(waiting);
    if (!woke) {
      expire_if_due(*cell, base::clock::Clock::now());
    } else if (!*woke) {
      co_return;
    }
  }
}

std::optional<std::array<std::uint8_t, 32>> decode_authorization(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = base::hex::digit_value(text[2 * i]);
    const int low = base::hex::digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

std::unique_ptr<ElevationAttachment> attach_connection(
    const asio::any_io_executor& ex, std::shared_ptr<ElevationRegistry> registry) {
  auto cell = std::make_shared<GrantCell>(registry->next_connection_id());
  auto task =
      base::async::spawn(detail::task_executor(ex), std::string(target), run_grant_task(cell));
  return std::unique_ptr<ElevationAttachment>(
      new ElevationAttachment(std::move(cell), std::move(registry), std::move(task)));
}

ElevationAttachment::~ElevationAttachment() {
  grant_task_.abort();
  try {
    registry_->forget_connection_nonces(cell_->connection_id);
  } catch (const std::exception& e) {
    base::log::error(target, "could not forget the nonces of a connection",
                     {base::log::field("error", e.what())});
  }
  drop_grant(*cell_);
}

asio::awaitable<bool> check_authorized_elevation(const ElevationAttachment& attachment,
                                                 std::string nonce, std::string authorization) {
  auto& registry = attachment.registry();
  const auto verifier = registry.verifier();
  const auto decoded = decode_authorization(authorization);
  if (!verifier || !decoded) co_return false;
  auto job = [verifier, bytes = *decoded] { return verifier->verify(bytes); };
  auto verifying = base::async::run_blocking(registry.blocking(), std::move(job));
  auto verified = co_await std::move(verifying);
  if (!verified || !*verified) co_return false;
  co_return registry.redeem_nonce(*attachment.cell(), nonce);
}

}  // namespace elevation

namespace routing {

bool is_gated(const IpcRequest& request) { return needs_unlock(kind_of(request)); }

NodeResponse elevation_refused() {
  return payload::Error{{IpcFailureCode::permission_denied, "The elevation was refused"}};
}

GateOutcome check_elevation(const elevation::ElevationAttachment& attachment, bool client_is_admin,
                            const IpcRequest& request) {
  auto& cell = *attachment.cell();
  if (is_gated(request)) {
    elevation::expire_if_due(cell, base::clock::Clock::now());
    if (!cell.grant.get()) {
      return NodeResponse(payload::Error{
          {IpcFailureCode::elevation_required, "This action needs an elevated session"}});
    }
    elevation::touch_grant(cell, base::clock::Clock::now());
    return Forward{};
  }
  if (std::holds_alternative<request::RequestElevation>(request)) {
    return NodeResponse(
        payload::ElevationNonce{attachment.registry().issue_nonce(attachment.cell())});
  }
  if (const auto* grant = std::get_if<request::GrantElevation>(&request)) {
    if (!client_is_admin) return elevation_refused();
    if (!attachment.registry().redeem_nonce(cell, grant->nonce)) return elevation_refused();
    return NodeResponse(payload::Ok{});
  }
  if (const auto* authorized = std::get_if<request::GrantAuthorizedElevation>(&request)) {
    return AuthorizedCheck{authorized->nonce, authorized->authorization};
  }
  if (std::holds_alternative<request::DropElevation>(request)) {
    elevation::drop_grant(cell);
    return NodeResponse(payload::Ok{});
  }
  return Forward{};
}

}  // namespace routing

}  // namespace quillmere::ipc
