#include "quillmere/ipc/elevation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>

#include "quillmere/base/async/task.hpp"

namespace quillmere::ipc {
namespace {

using namespace std::chrono_literals;
using elevation::ElevationRegistry;

// Two connections of one server, as the connection task attaches them.
struct Elevation : ::testing::Test {
  base::clock::VirtualTime virtual_time;
  asio::io_context io;
  std::shared_ptr<ElevationRegistry> registry = std::make_shared<ElevationRegistry>();
  std::unique_ptr<elevation::ElevationAttachment> asking =
      elevation::attach_connection(io.get_executor(), registry);
  std::unique_ptr<elevation::ElevationAttachment> admin =
      elevation::attach_connection(io.get_executor(), registry);

  ~Elevation() override {
    asking.reset();
    admin.reset();
    base::clock::run_ready(io);
  }

  NodeResponse gate(const elevation::ElevationAttachment& a, bool flag, IpcRequest request) {
    auto outcome = routing::check_elevation(a, flag, request);
    if (std::holds_alternative<routing::Forward>(outcome)) return payload::Pong{};  // "forwarded"
    return std::get<NodeResponse>(outcome);
  }
  std::string nonce_for(const elevation::ElevationAttachment& a) {
    return std::get<payload::ElevationNonce>(gate(a, false, request::RequestElevation{})).nonce;
  }
  bool grant(const elevation::ElevationAttachment& by, bool flag, const std::string& nonce) {
    return gate(by, flag, request::GrantElevation{nonce}) == NodeResponse(payload::Ok{});
  }
  bool gated_passes(const elevation::ElevationAttachment& a) {
    return gate(a, false, request::SetLanDiscovery{true}) == NodeResponse(payload::Pong{});
  }
  void advance(base::clock::Duration d) { base::clock::advance(io, d); }
};

// The request of variant index i, default-constructed.
template <std::size_t... I>
IpcRequest request_at(std::size_t i, std::index_sequence<I...>) {
  IpcRequest out;
  ((i == I ? (out.template emplace<I>(), 0) : 0), ...);
  return out;
}

const NodeResponse required =
    payload::Error{{IpcFailureCode::elevation_required, "This action needs an elevated session"}};
const NodeResponse refused =
    payload::Error{{IpcFailureCode::permission_denied, "The elevation was refused"}};

TEST_F(Elevation, TheElevenGatedKindsAndNoOthers) {
  const std::size_t gated[] = {4, 5, 9, 16, 29, 30, 31, 34, 37, 39, 45};
  std::size_t count = 0;
  for (std::size_t i = 0; i < std::variant_size_v<IpcRequest>; ++i) {
    auto request = request_at(i, std::make_index_sequence<std::variant_size_v<IpcRequest>>{});
    const bool expected = std::find(std::begin(gated), std::end(gated), i) != std::end(gated);
    EXPECT_EQ(routing::is_gated(request), expected) << request_name(i);
    count += expected;
  }
  EXPECT_EQ(count, 11u);
  EXPECT_EQ(gate(*asking, true, request::SetNetworkAccess{}), required);
  EXPECT_EQ(gate(*asking, false, request::GetStatus{}), NodeResponse(payload::Pong{}));
}

TEST_F(Elevation, AGrantComesFromAnotherConnectionWithTheFlag) {
  EXPECT_EQ(asking->cell()->connection_id + 1, admin->cell()->connection_id);
  const auto nonce = nonce_for(*asking);
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Without the flag the grant is refused and the nonce stays usable.
  EXPECT_EQ(gate(*admin, false, request::GrantElevation{nonce}), refused);
  EXPECT_FALSE(gated_passes(*asking));
  // The nonce in upper case is another text.
  std::string upper = nonce;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  if (upper != nonce) {
    EXPECT_FALSE(grant(*admin, true, upper));
  }
  EXPECT_TRUE(grant(*admin, true, nonce));
  EXPECT_TRUE(gated_passes(*asking));
  EXPECT_FALSE(gated_passes(*admin));  // the granting connection stays as it was
  // Used up.
  EXPECT_FALSE(grant(*admin, true, nonce));
  // Drop, with and without a grant.
  EXPECT_EQ(gate(*asking, false, request::DropElevation{}), NodeResponse(payload::Ok{}));
  EXPECT_EQ(gate(*asking, false, request::DropElevation{}), NodeResponse(payload::Ok{}));
  EXPECT_FALSE(gated_passes(*asking));
}

TEST_F(Elevation, NoncesAreOneTimeAndShortLived) {
  // A connection cannot grant itself, and the attempt uses the nonce up.
  auto own = nonce_for(*asking);
  EXPECT_FALSE(grant(*asking, true, own));
  EXPECT_FALSE(grant(*admin, true, own));

  // Asking again makes the earlier nonce unknown.
  const auto first = nonce_for(*asking);
  const auto second = nonce_for(*asking);
  EXPECT_FALSE(grant(*admin, true, first));
  EXPECT_TRUE(grant(*admin, true, second));
  EXPECT_EQ(gate(*asking, false, request::DropElevation{}), NodeResponse(payload::Ok{}));

  // 60 s or more after issue: refused; just before: granted.
  const auto late = nonce_for(*asking);
  advance(60s);
  EXPECT_FALSE(grant(*admin, true, late));
  const auto in_time = nonce_for(*asking);
  advance(59s);
  EXPECT_TRUE(grant(*admin, true, in_time));

  // The asking connection's end forgets its nonces.
  const auto orphan = nonce_for(*asking);
  asking.reset();
  EXPECT_FALSE(grant(*admin, true, orphan));
  EXPECT_EQ(registry->nonce_count(), 0u);
}

TEST_F(Elevation, GrantsEndWhenIdleAndAtTheAbsoluteLimit) {
  auto receiver = elevation::watch_grant(*asking->cell());
  ASSERT_TRUE(grant(*admin, true, nonce_for(*asking)));
  EXPECT_TRUE(receiver.get());
  // Unused for 300 s: the grant task ends it by itself.
  advance(299s);
  EXPECT_TRUE(receiver.peek());
  advance(1s);
  EXPECT_FALSE(receiver.peek());

  // Used every 299 s it lives until 1800 s after the grant, then the gate refuses.
  ASSERT_TRUE(grant(*admin, true, nonce_for(*asking)));
  for (int i = 0; i < 6; ++i) {
    advance(299s);
    EXPECT_TRUE(gated_passes(*asking)) << i;
  }
  advance(6s);  // 1800 s
  EXPECT_FALSE(elevation::is_elevated(*asking->cell()));
  EXPECT_EQ(gate(*asking, false, request::SetLanDiscovery{true}), required);

  // A redemption replaces a live grant, starting both limits again.
  ASSERT_TRUE(grant(*admin, true, nonce_for(*asking)));
  advance(200s);
  ASSERT_TRUE(grant(*admin, true, nonce_for(*asking)));
  advance(200s);
  EXPECT_TRUE(elevation::is_elevated(*asking->cell()));
}

TEST_F(Elevation, AuthorizedElevationIsAlwaysRefusedWithoutAVerifier) {
  const auto nonce = nonce_for(*asking);
  for (const std::string& authorization : {std::string(64, 'a'), std::string(63, 'a')}) {
    auto outcome = routing::check_elevation(
        *admin, false, request::GrantAuthorizedElevation{nonce, authorization});
    auto* check = std::get_if<routing::AuthorizedCheck>(&outcome);
    ASSERT_NE(check, nullptr);
    std::optional<bool> granted;
    base::async::spawn(io, "test", [&]() -> asio::awaitable<void> {
      auto checking =
          elevation::check_authorized_elevation(*admin, check->nonce, check->authorization);
      granted = co_await std::move(checking);
    });
    base::clock::run_ready(io);
    EXPECT_EQ(granted, false);
  }
  EXPECT_TRUE(grant(*admin, true, nonce));  // the nonce was not looked at

  EXPECT_TRUE(elevation::decode_authorization(std::string(32, 'A') + std::string(32, '0')));
  EXPECT_FALSE(elevation::decode_authorization(std::string(63, '0') + "g"));
  EXPECT_EQ((*elevation::decode_authorization("0f" + std::string(62, '0')))[0], 0x0f);
}

}  // namespace
}  // namespace quillmere::ipc
