// The Configurator pipe on Windows: a named pipe of overlapped byte-stream instances, always one
// listening while the connected ones belong to their connection tasks. The first instance is
// created with the first-instance flag, so a name another server holds is refused; the service's
// pipe carries an access list that lets interactive users connect but not create instances.
#include "quillmere/ipc/server.hpp"
// clang-format off
#include "quillmere/base/win32/system.hpp"  // windows.h before the headers that need it
#include <sddl.h>
// clang-format on

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/this_coro.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../admission.hpp"
#include "../connection_task.hpp"
#include "../executor.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/log.hpp"

namespace quillmere::ipc {

namespace server {
namespace {

constexpr std::string_view target = "quillmere_core::ipc::server";
constexpr DWORD buffer_bytes = 65'536;
// Full access for the system and the administrators; interactive users may read, write and wait
// (SYNCHRONIZE, FILE_READ_ATTRIBUTES, FILE_WRITE_DATA, FILE_READ_DATA) but neither create
// instances nor change the list.
constexpr const wchar_t* service_sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100083;;;IU)";

ServerError failure(ServerError::Kind kind, const std::string& path, std::error_code error) {
  return ServerError{kind, path, error, {}};
}

// The service pipe's security descriptor, released with LocalFree.
class Security {
 public:
  static std::expected<std::unique_ptr<Security>, std::error_code> make() {
    auto security = std::unique_ptr<Security>(new Security);
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(service_sddl, SDDL_REVISION_1,
                                                                &security->descriptor_, nullptr))
      return std::unexpected(base::win32::last_error());
    security->attributes_ = {sizeof(SECURITY_ATTRIBUTES), security->descriptor_, FALSE};
    return security;
  }
  ~Security() { ::LocalFree(descriptor_); }
  Security(const Security&) = delete;
  Security& operator=(const Security&) = delete;
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  Security() = default;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

std::expected<base::win32::Handle, std::error_code> create_pipe_instance(const std::wstring& name,
                                                                         bool first,
                                                                         Security* security) {
  const DWORD open_mode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  base::win32::Handle pipe(::CreateNamedPipeW(
      name.c_str(), open_mode,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, buffer_bytes, buffer_bytes, 0,
      security ? security->attributes() : nullptr));
  if (!pipe.valid()) return std::unexpected(base::win32::last_error());
  return pipe;
}

// Waits until a client connects to `pipe`. A client that connected before the wait, and one that
// connected and has already gone again, count as connected. Cancellable.
template <class Token>
auto async_wait_for_client(asio::windows::stream_handle& pipe, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [&pipe](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler, pipe.get_executor());
        asio::windows::overlapped_ptr op(
            pipe.get_executor(),
            asio::bind_executor(executor, [handler = std::move(handler), slot](
                                              std::error_code ec, std::size_t) mutable {
              if (slot.is_connected()) slot.clear();
              std::move(handler)(ec);
            }));
        const HANDLE h = pipe.native_handle();
        OVERLAPPED* overlapped = op.get();
        if (::ConnectNamedPipe(h, overlapped)) {
          op.release();  // its completion arrives through the port
          return;
        }
        const DWORD error = ::GetLastError();
        if (error == ERROR_IO_PENDING) {
          if (slot.is_connected()) {
            slot.assign([h, overlapped](asio::cancellation_type) { ::CancelIoEx(h, overlapped); });
          }
          op.release();
        } else if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
          op.complete(std::error_code(), 0);
        } else {
          op.complete(base::win32::error_code(error), 0);
        }
      },
      token);
}

// One connected instance shared by the connection's reader and writer: a pipe handle can be
// tied to the completion port only once, so both halves use the same handle object.
class PipeStream {
 public:
  using executor_type = asio::windows::stream_handle::executor_type;
  explicit PipeStream(std::shared_ptr<asio::windows::stream_handle> pipe)
      : pipe_(std::move(pipe)) {}
  executor_type get_executor() { return pipe_->get_executor(); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return pipe_->async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return pipe_->async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  std::shared_ptr<asio::windows::stream_handle> pipe_;
};

// Whether the client of a connected instance runs as an elevated administrator: its token is
// elevated, or (without User Account Control) it holds the Administrators group. Every failure
// answers no. Runs on the connection's thread after the first frame was read, and nothing else
// runs on that thread while it impersonates.
bool client_is_elevated_admin(HANDLE pipe) {
  if (!::ImpersonateNamedPipeClient(pipe)) return false;
  HANDLE raw = nullptr;
  const bool opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &raw);
  // Never go on under the client's identity.
  if (!::RevertToSelf()) std::abort();
  if (!opened) return false;
  base::win32::Handle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD got = 0;
  if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &got))
    return false;
  if (elevation.TokenIsElevated) return true;
  TOKEN_ELEVATION_TYPE type{};
  if (!::GetTokenInformation(token.get(), TokenElevationType, &type, sizeof type, &got))
    return false;
  if (type != TokenElevationTypeDefault) return false;
  BYTE sid[68];
  DWORD sid_size = sizeof sid;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sid_size)) return false;
  BOOL member = FALSE;
  if (!::CheckTokenMembership(token.get(), sid, &member)) return false;
  return member != FALSE;
}

// The user account a token runs as, as its SID text; empty on failure.
std::wstring token_user(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<BYTE> buffer(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    return {};
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

// Who the client of a connected instance runs as, from its process's token (the connect is too
// early to impersonate it): the service's own account and an elevated token are privileged. A
// client whose token cannot be read counts as an ordinary user of its own.
ClientIdentity identify(HANDLE pipe) {
  ClientIdentity unknown{"unknown", false};
  ULONG pid = 0;
  if (!::GetNamedPipeClientProcessId(pipe, &pid)) return unknown;
  base::win32::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return unknown;
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return unknown;
  base::win32::Handle token(raw);
  const std::wstring user = token_user(token.get());
  if (user.empty()) return unknown;
  HANDLE own_raw = nullptr;
  std::wstring own;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &own_raw)) {
    base::win32::Handle own_token(own_raw);
    own = token_user(own_token.get());
  }
  TOKEN_ELEVATION elevation{};
  DWORD got = 0;
  const bool elevated =
      ::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &got) &&
      elevation.TokenIsElevated;
  return {base::win32::utf8(user), elevated || user == own};
}

// The connections the server has started. When the server ends, each is cut off and waited for:
// a connection left suspended would keep its io_context's work outstanding, and the Windows
// io_context waits for all of it before it can be destroyed.
class Connections {
 public:
  void add(const std::shared_ptr<asio::windows::stream_handle>& pipe, base::async::Task task) {
    std::erase_if(live_, [](const Live& l) { return l.task.finished(); });
    live_.push_back({pipe, std::move(task)});
  }
  asio::awaitable<void> end_all() {
    for (const Live& l : live_) {
      l.task.abort();
      // Disconnecting fails the connection's pending and later reads and writes; a connection
      // waiting elsewhere ends through the abort.
      if (auto pipe = l.pipe.lock()) ::DisconnectNamedPipe(pipe->native_handle());
    }
    for (const Live& l : live_) {
      auto joining = l.task.join();
      co_await std::move(joining);
    }
    live_.clear();
  }

 private:
  struct Live {
    std::weak_ptr<asio::windows::stream_handle> pipe;
    base::async::Task task;
  };
  std::vector<Live> live_;
};

asio::awaitable<ServerError> serve(const std::string& path, const std::wstring& name,
                                   Security* security,
                                   std::shared_ptr<asio::windows::stream_handle> listening,
                                   std::shared_ptr<PipeService> service, Connections& connections) {
  const auto executor = listening->get_executor();
  auto registry = std::make_shared<elevation::ElevationRegistry>();
  auto admission = std::make_shared<Admission>(max_connections);
  auto budget = std::make_shared<connection::FrameBudget>();
  bool refusing = false;
  std::error_code ec;
  for (;;) {
    auto [wait_error] = co_await async_wait_for_client(*listening, base::async::use_tuple);
    if (wait_error) co_return failure(ServerError::Kind::Accept, path, wait_error);

    // The next instance listens before the client is served; without it the client's instance
    // is closed and the server ends.
    auto next = create_pipe_instance(name, false, security);
    if (!next) co_return failure(ServerError::Kind::Create, path, next.error());
    auto connected =
        std::exchange(listening, std::make_shared<asio::windows::stream_handle>(executor));
    listening->assign(next->release(), ec);
    if (ec) co_return failure(ServerError::Kind::Create, path, ec);

    const HANDLE handle = connected->native_handle();
    // Cutting a connection off from another thread: disconnecting fails its reads and writes.
    auto cut = [pipe = std::weak_ptr<asio::windows::stream_handle>(connected)] {
      if (auto held = pipe.lock()) ::DisconnectNamedPipe(held->native_handle());
    };
    const ClientIdentity client = identify(handle);
    auto admitted = admission->admit(client, cut);
    if (!admitted) {
      if (!refusing) {
        base::log::warn(target, "too many Configurator connections; refusing new clients",
                        {base::log::field("limit", admission->limit_met(client))});
        refusing = true;
      }
      continue;  // the instance closes here
    }
    refusing = false;
    if (admitted->displaced) {
      base::log::debug(
          target, "a Configurator connection was cut off to make room for a privileged client");
    }

    auto test = [handle, keep = connected] { return client_is_elevated_admin(handle); };
    connection::Place place{std::move(admitted->ticket), budget, cut, base::clock::Clock::now()};
    connections.add(
        connected,
        base::async::spawn(executor, std::string(connection::task_target),
                           connection::run(PipeStream(connected), PipeStream(connected),
                                           std::move(test), service, registry, std::move(place))));
  }
}

}  // namespace

asio::awaitable<ServerError> run_pipe(PipeOptions options, std::shared_ptr<PipeService> service) {
  const std::string path = options.path.string();
  std::unique_ptr<Security> security;
  if (options.service_folder) {
    auto made = Security::make();
    if (!made) co_return failure(ServerError::Kind::Create, path, made.error());
    security = std::move(*made);
  }
  const std::wstring name = base::win32::wide(path);
  auto first = create_pipe_instance(name, true, security.get());
  if (!first) {
    // The first-instance flag turns a name somebody serves into "access denied".
    const auto kind = first.error() == base::win32::error_code(ERROR_ACCESS_DENIED) ||
                              first.error() == base::win32::error_code(ERROR_PIPE_BUSY)
                          ? ServerError::Kind::InUse
                          : ServerError::Kind::Create;
    co_return failure(kind, path, first.error());
  }

  const asio::any_io_executor own = co_await asio::this_coro::executor;
  auto listening = std::make_shared<asio::windows::stream_handle>(detail::task_executor(own));
  std::error_code ec;
  listening->assign(first->release(), ec);
  if (ec) co_return failure(ServerError::Kind::Create, path, ec);
  if (options.ready) options.ready();

  Connections connections;
  auto serving =
      serve(path, name, security.get(), std::move(listening), std::move(service), connections);
  ServerError ended = co_await std::move(serving);
  // A cancelled server still waits for its connections to end.
  co_await asio::this_coro::reset_cancellation_state();
  auto ending = connections.end_all();
  co_await std::move(ending);
  co_return ended;
}

// The service's pipe always has the default name (QUILLMERE_IPC is a console Node's).
asio::awaitable<ServerError> run_service_pipe(std::shared_ptr<PipeService> service,
                                              std::function<void()> ready) {
  PipeOptions options;
  options.path = default_pipe_name();
  options.service_folder = true;
  options.ready = [ready = std::move(ready)] {
    if (ready) ready();
    base::log::info("quillmere_core", "Configurator pipe open; Windows Node ready");
  };
  auto running = run_pipe(std::move(options), std::move(service));
  co_return co_await std::move(running);
}

asio::awaitable<ServerError> run_console_pipe(std::string name,
                                              std::shared_ptr<PipeService> service) {
  PipeOptions options;
  options.path = std::move(name);
  auto running = run_pipe(std::move(options), std::move(service));
  co_return co_await std::move(running);
}

}  // namespace server
}  // namespace quillmere::ipc
