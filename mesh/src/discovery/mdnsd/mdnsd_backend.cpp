// The portable responder and browser over our own multicast socket: one UDP socket on port 5353
// (shared with other responders on this computer), joined to the mDNS group on each chosen
// interface, sending each multicast packet out of each of them in turn, with loopback on so that
// Nodes on one computer hear each other. It runs on a thread of its own with its own asio
// context; browse events are queued there and taken by discovered(), which never waits.
#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "interfaces.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/mesh/mdns_responder.hpp"

namespace quillmere::mesh {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

// Packets of a multicast DNS responder stay below this size.
constexpr std::size_t receive_size = 9000;
// The least time between two runs of the engine's timers, so that a due time it cannot meet yet
// never makes a busy loop.
constexpr auto least_wake = 10ms;

std::unexpected<DiscoveryError> could_not_start(std::string text) {
  return std::unexpected(DiscoveryError{DiscoveryError::Kind::CouldNotStart, std::move(text)});
}

asio::ip::address_v4 to_asio(const base::SocketAddr& a) {
  return asio::ip::address_v4(a.v4_octets());
}

base::SocketAddr from_asio(const udp::endpoint& e) {
  if (e.address().is_v4()) return base::SocketAddr::v4(e.address().to_v4().to_bytes(), e.port());
  return base::SocketAddr::v6(e.address().to_v6().to_bytes(), e.port());
}

class MdnsdBackend final : public MdnsBackend {
 public:
  static std::expected<std::unique_ptr<MdnsBackend>, DiscoveryError> start(
      const base::SocketAddr& bind, const transport::endpoint::Fingerprint& fingerprint);

  ~MdnsdBackend() override;

  std::expected<void, DiscoveryError> announce(const MdnsAnnouncement& announcement) override;
  std::vector<DiscoveredNode> discovered() override;

 private:
  MdnsdBackend(const base::SocketAddr& bind, const transport::endpoint::Fingerprint& fingerprint,
               mdns::InterfaceChoice choice)
      : bind_(bind),
        choice_(std::move(choice)),
        responder_(mdns::instance_label(fingerprint), bind.is_v6()) {}

  std::expected<void, std::string> open();
  void receive();
  // Sends what the engine has due and sets the timer for its next due time.
  void pump();
  void send(const mdns::OutgoingPacket& packet);
  template <typename F>
  auto on_thread(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, std::move(task));
    return result.get();
  }

  base::SocketAddr bind_;
  mdns::InterfaceChoice choice_;
  asio::io_context io_;
  udp::socket socket_{io_};
  asio::steady_timer timer_{io_};
  std::array<std::uint8_t, receive_size> buffer_{};
  udp::endpoint from_;
  // Belongs to the thread.
  mdns::Responder responder_;
  std::thread thread_;

  std::mutex events_mutex_;
  std::vector<mdns::BrowseEvent> events_;
  mdns::BrowseTable table_;
};

std::expected<std::unique_ptr<MdnsBackend>, DiscoveryError> MdnsdBackend::start(
    const base::SocketAddr& bind, const transport::endpoint::Fingerprint& fingerprint) {
  auto choice = mdns::choose_interfaces(bind, mdns::ipv4_interfaces());
  if (!choice) return could_not_start(std::move(choice.error()));
  std::unique_ptr<MdnsdBackend> self(new MdnsdBackend(bind, fingerprint, std::move(*choice)));
  if (auto opened = self->open(); !opened) return could_not_start(std::move(opened.error()));
  self->receive();
  self->pump();
  self->thread_ = std::thread([raw = self.get()] { raw->io_.run(); });
  return std::unique_ptr<MdnsBackend>(std::move(self));
}

std::expected<void, std::string> MdnsdBackend::open() {
  asio::error_code ec;
  socket_.open(udp::v4(), ec);
  if (!ec) socket_.set_option(udp::socket::reuse_address(true), ec);
  if (!ec) socket_.bind(udp::endpoint(asio::ip::address_v4::any(), mdns::mdns_port), ec);
  if (ec) return std::unexpected("could not open the mDNS socket: " + ec.message());
  auto group = to_asio(mdns::mdns_group());
  std::vector<base::SocketAddr> joined;
  std::string failure;
  for (const auto& ip : choice_.listen) {
    socket_.set_option(asio::ip::multicast::join_group(group, to_asio(ip)), ec);
    if (ec) {
      base::log::debug(mdns::log_target, "could not join the mDNS group on an interface",
                       {{"interface", ip.to_string()}, {"error", ec.message()}});
      failure = ec.message();
      continue;
    }
    joined.push_back(ip);
  }
  if (joined.empty()) return std::unexpected("could not join the mDNS group: " + failure);
  choice_.listen = std::move(joined);
  socket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (!ec) socket_.set_option(asio::ip::multicast::hops(255), ec);
  if (ec) return std::unexpected("could not set up the mDNS socket: " + ec.message());
  return {};
}

MdnsdBackend::~MdnsdBackend() {
  if (thread_.joinable()) {
    // The goodbyes go out before the socket closes.
    on_thread([this] {
      responder_.shutdown();
      while (auto packet = responder_.next_packet()) send(*packet);
      asio::error_code ec;
      timer_.cancel();
      socket_.close(ec);
      io_.stop();
      return 0;
    });
    thread_.join();
  }
}

void MdnsdBackend::receive() {
  socket_.async_receive_from(
      asio::buffer(buffer_), from_, [this](const asio::error_code& ec, std::size_t size) {
        if (ec == asio::error::operation_aborted || !socket_.is_open()) {
          return;
        }
        if (!ec) {
          responder_.receive(std::span(buffer_.data(), size), from_asio(from_));
          pump();
        }
        receive();
      });
}

void MdnsdBackend::send(const mdns::OutgoingPacket& packet) {
  asio::error_code ec;
  udp::endpoint to(to_asio(packet.to), packet.to.port());
  if (packet.to != mdns::mdns_group()) {
    socket_.send_to(asio::buffer(packet.bytes), to, 0, ec);
    return;
  }
  for (const auto& ip : choice_.listen) {
    socket_.set_option(asio::ip::multicast::outbound_interface(to_asio(ip)), ec);
    if (!ec) socket_.send_to(asio::buffer(packet.bytes), to, 0, ec);
    if (ec) {
      base::log::debug(mdns::log_target, "could not send an mDNS packet",
                       {{"interface", ip.to_string()}, {"error", ec.message()}});
    }
  }
}

void MdnsdBackend::pump() {
  while (auto packet = responder_.next_packet()) send(*packet);
  auto events = responder_.take_events();
  if (!events.empty()) {
    std::lock_guard lock(events_mutex_);
    for (auto& e : events) events_.push_back(std::move(e));
  }
  timer_.expires_after(std::max<std::chrono::milliseconds>(responder_.next_wake(), least_wake));
  timer_.async_wait([this](const asio::error_code& ec) {
    if (!ec) pump();
  });
}

std::expected<void, DiscoveryError> MdnsdBackend::announce(const MdnsAnnouncement& announcement) {
  std::uint16_t port =
      announcement.addresses.empty() ? bind_.port() : announcement.addresses[0].port();
  auto txt = txt_record(announcement);
  auto result = on_thread([&]() -> std::expected<void, std::string> {
    auto r = responder_.announce(choice_.announced, port, txt);
    pump();
    return r;
  });
  if (!result) {
    return std::unexpected(
        DiscoveryError{DiscoveryError::Kind::AnnounceFailed, std::move(result.error())});
  }
  return {};
}

std::vector<DiscoveredNode> MdnsdBackend::discovered() {
  std::vector<mdns::BrowseEvent> events;
  // Taken in one swap, so that the responder's thread waits for the queue only that long.
  {
    std::lock_guard lock(events_mutex_);
    events.swap(events_);
  }
  for (const auto& e : events) table_.apply(e);
  return table_.entries();
}

class MdnsdFactory final : public MdnsBackendFactory {
 public:
  std::expected<std::unique_ptr<MdnsBackend>, DiscoveryError> start(
      const base::SocketAddr& bind, const transport::endpoint::Fingerprint& fingerprint) override {
    return MdnsdBackend::start(bind, fingerprint);
  }
};

}  // namespace

std::shared_ptr<MdnsBackendFactory> mdnsd_backend_factory() {
  return std::make_shared<MdnsdFactory>();
}

}  // namespace quillmere::mesh
