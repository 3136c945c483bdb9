#include "quillmere/platform/windows_portal_output.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <thread>

#include "quillmere/base/log.hpp"
#include "quillmere/platform/portal_guard.hpp"

namespace quillmere::platform {

namespace {
constexpr std::string_view overlay_target = "quillmere_core::windows_portal";
}

// ---- the overlay

OverlayHandle::OverlayHandle(std::shared_ptr<renderer::MessageQueue> queue,
                             std::shared_ptr<FailureList> failures)
    : queue_(std::move(queue)), failures_(std::move(failures)) {}

OverlayHandle::~OverlayHandle() { (void)queue_->send(renderer::Stop{}); }

std::unique_ptr<OverlayHandle> start_overlay(OverlayFactory factory) {
  auto failures = std::make_shared<FailureList>();
  auto queue = std::make_shared<renderer::MessageQueue>();
  try {
    std::thread thread([queue, failures, factory = std::move(factory)] {
      pthread_setname_np(pthread_self(), "windows-portal");
      const auto stopped = [&](const renderer::EngineFailure& f) {
        queue->close_receiver();
        base::log::warn(overlay_target, "Windows portal overlay stopped",
                        {base::log::field("error", fmt::format("{} (0x{:08X})", f.text, f.code))});
      };
      auto parts = factory();
      if (!parts) return stopped(parts.error());
      renderer::EngineOptions options;
      options.program_failed = [failures](PortalFailure f) { failures->add(std::move(f)); };
      auto engine = renderer::Engine::start(*parts->device, *parts->windows, std::move(options),
                                            renderer::Clock::now());
      if (!engine) return stopped(engine.error());
      auto result = renderer::engine::run(**engine, *parts->windows, *queue);
      engine->reset();  // the windows go before the device
      if (!result) return stopped(result.error().failure);
      queue->close_receiver();
    });
    thread.detach();
  } catch (const std::system_error& e) {
    base::log::warn(overlay_target, "could not start Windows portal overlay",
                    {base::log::field("error", e.code().message())});
    return nullptr;
  }
  return std::make_unique<OverlayHandle>(queue, failures);
}

OverlayFactory system_overlay() {
  return []() -> std::expected<OverlayParts, renderer::EngineFailure> {
    auto device = renderer::create_system_device();
    if (!device) return std::unexpected(device.error());
    return OverlayParts{std::move(*device), renderer::create_system_window_system()};
  };
}

OverlayFactory system_overlay(std::shared_ptr<renderer::WindowSystem> windows) {
  return [windows]() -> std::expected<OverlayParts, renderer::EngineFailure> {
    auto device = renderer::create_system_device();
    if (!device) return std::unexpected(device.error());
    return OverlayParts{std::move(*device), windows};
  };
}

// ---- the output

WindowsPortalOutput::WindowsPortalOutput(std::shared_ptr<SupervisorHandle> supervisor)
    : supervisor_(std::move(supervisor)) {}

WindowsPortalOutput::WindowsPortalOutput(std::unique_ptr<OverlayHandle> overlay)
    : overlay_(std::move(overlay)) {}

void WindowsPortalOutput::program(const PortalProgram& program) {
  if (overlay_) {
    std::lock_guard lock(sent_mutex_);
    if (auto it = sent_.find(program.key); it != sent_.end() && it->second == program.revision) {
      return;
    }
    if (overlay_->queue().send(PortalMessage::program(program)))
      sent_[program.key] = program.revision;
    return;
  }
  offer_pending_strips();
  std::lock_guard lock(supervisor_->sent_mutex);
  auto& sent = supervisor_->sent_programs;
  if (auto it = sent.find(program.key); it != sent.end() && it->second == program.revision) return;
  if (program.code.bytes.size() > max_sent_program_bytes) {
    supervisor_->failures().add(
        {program.key, program.revision,
         fmt::format("the program is {} bytes, too large to send", program.code.bytes.size())});
    sent[program.key] = program.revision;
    return;
  }
  // Recorded only once queued, so a full queue costs the program until the next call.
  if (supervisor_->queue().offer(PortalMessage::program(program))) {
    sent[program.key] = program.revision;
  }
}

void WindowsPortalOutput::draw(const std::vector<PortalLayer>& layers) {
  if (overlay_) {
    (void)overlay_->queue().send(PortalMessage::draw(layers));
    return;
  }
  offer_pending_strips();
  // A full queue drops it: the drive sends a fresh Draw every 16 ms.
  (void)supervisor_->queue().offer(PortalMessage::draw(layers));
}

std::vector<PortalFailure> WindowsPortalOutput::take_failures() {
  if (overlay_) return overlay_->failures().take();
  offer_pending_strips();
  return supervisor_->failures().take();
}

void WindowsPortalOutput::crossings(const std::vector<CrossingStrip>& strips) {
  if (overlay_) {
    (void)overlay_->queue().send(PortalMessage::crossings(strips));
    return;
  }
  {
    std::lock_guard lock(strips_mutex_);
    pending_strips_ = strips;
  }
  offer_pending_strips();
}

bool WindowsPortalOutput::offer_pending_strips() {
  std::lock_guard lock(strips_mutex_);
  if (!pending_strips_) return true;
  // Strips are not sent again by the drive unless they change, so a refused list waits here.
  if (!supervisor_->queue().offer(PortalMessage::crossings(*pending_strips_))) return false;
  pending_strips_.reset();
  return true;
}

// ---- what the Windows desktop hands out

std::shared_ptr<SupervisorHandle> supervise_portal_renderer(
    std::shared_ptr<SessionSource> session) {
  auto renderer = renderer_beside_program();
  std::expected<std::shared_ptr<SupervisorHandle>, std::error_code> handle =
      std::unexpected(renderer ? std::error_code{} : renderer.error());
  if (renderer) handle = start_portal_supervisor(process_launcher(*renderer), std::move(session));
  if (!handle) {
    base::log::warn(overlay_target, "could not supervise Windows portal renderer",
                    {base::log::field("error", handle.error().message())});
    return nullptr;
  }
  return *handle;
}

std::shared_ptr<PortalOutput> supervised_portal_output(
    std::shared_ptr<SupervisorHandle> supervisor) {
  if (!supervisor) return std::make_shared<NoopPortalOutput>();
  return std::make_shared<GuardedPortalOutput>(
      std::make_shared<WindowsPortalOutput>(std::move(supervisor)));
}

std::shared_ptr<PortalOutput> in_process_portal_output(OverlayFactory factory) {
  auto overlay = start_overlay(std::move(factory));
  if (!overlay) return std::make_shared<NoopPortalOutput>();
  return std::make_shared<GuardedPortalOutput>(
      std::make_shared<WindowsPortalOutput>(std::move(overlay)));
}

std::expected<std::shared_ptr<std::atomic<bool>>, std::error_code> spawn_session_portal_failures(
    std::shared_ptr<PortalOutput> output, std::function<void(const PortalFailure&)> send) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([stop, output = std::move(output), send = std::move(send)] {
      pthread_setname_np(pthread_self(), "session-portal");  // within the 15 bytes a name may have
      while (!stop->load()) {
        for (const auto& failure : output->take_failures()) send(failure);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
  return stop;
}

}  // namespace quillmere::platform
