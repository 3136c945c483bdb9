#include <fmt/format.h>

#include <quillmere/transport/transport.hpp>

namespace quillmere::transport {

std::string CloseInfo::text() const {
  auto with_reason = [this](std::string_view lead) {
    std::string out{lead};
    if (!reason.empty()) {
      out += ": ";
      out += reason;
    }
    return out;
  };
  switch (origin) {
    case CloseOrigin::Local:
      return fmt::format("{} (code {})", with_reason("closed locally"), code);
    case CloseOrigin::Peer:
      return fmt::format("{} (code {})", with_reason("closed by peer"), code);
    case CloseOrigin::TimedOut:
      return "timed out";
    case CloseOrigin::Failed:
      return with_reason("connection failed");
  }
  return "closed";
}

TransportError TransportError::transport(std::string detail, std::optional<CloseInfo> close) {
  TransportError e{Kind::Transport, std::move(detail)};
  e.close_ = std::move(close);
  return e;
}
TransportError TransportError::transport(const CloseInfo& close) {
  return transport(close.text(), close);
}
TransportError TransportError::connect(std::string detail) {
  return {Kind::Connect, std::move(detail)};
}
TransportError TransportError::write(std::string detail, std::optional<CloseInfo> close) {
  TransportError e{Kind::Write, std::move(detail)};
  e.close_ = std::move(close);
  return e;
}
TransportError TransportError::read(std::string detail, std::optional<CloseInfo> close) {
  TransportError e{Kind::Read, std::move(detail)};
  e.close_ = std::move(close);
  return e;
}
TransportError TransportError::read_to_end(std::string detail, std::optional<CloseInfo> close) {
  TransportError e{Kind::ReadToEnd, std::move(detail)};
  e.close_ = std::move(close);
  return e;
}
TransportError TransportError::endpoint(std::string detail) {
  return {Kind::Endpoint, std::move(detail)};
}
TransportError TransportError::tls(std::string detail) { return {Kind::Tls, std::move(detail)}; }
TransportError TransportError::protocol(protocol::frame::FrameError error) {
  TransportError e{Kind::Protocol, error.text()};
  e.frame_ = std::move(error);
  return e;
}
TransportError TransportError::other(std::string detail) {
  return {Kind::Other, std::move(detail)};
}
TransportError TransportError::cancelled() { return other("operation cancelled"); }

std::string TransportError::text() const {
  switch (kind_) {
    case Kind::Transport:
      return "transport: " + detail_;
    case Kind::Connect:
      return "connect: " + detail_;
    case Kind::Write:
      return "write: " + detail_;
    case Kind::Read:
      return "read: " + detail_;
    case Kind::ReadToEnd:
      return "stream: " + detail_;
    case Kind::Endpoint:
      return "endpoint: " + detail_;
    case Kind::Tls:
      return "tls: " + detail_;
    case Kind::Protocol:
      return "protocol: " + detail_;
    case Kind::Other:
      return detail_;
  }
  return detail_;
}

std::string_view kind_name(TransportError::Kind kind) {
  using K = TransportError::Kind;
  switch (kind) {
    case K::Transport:
      return "Transport";
    case K::Connect:
      return "Connect";
    case K::Write:
      return "Write";
    case K::Read:
      return "Read";
    case K::ReadToEnd:
      return "ReadToEnd";
    case K::Endpoint:
      return "Endpoint";
    case K::Tls:
      return "Tls";
    case K::Protocol:
      return "Protocol";
    case K::Other:
      return "Other";
  }
  return "Other";
}

}  // namespace quillmere::transport
