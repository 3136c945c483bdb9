#include "quillmere/renderer/program.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "program_system.hpp"
#include "quillmere/base/utf8.hpp"

namespace quillmere::renderer {

std::uint32_t engine_status(const EngineEnd& end) {
  if (end.program_revision) {
    return status_program_failed | static_cast<std::uint32_t>(*end.program_revision & 0x0FFFFFFF);
  }
  // A failure without a code must not read as a clean end.
  return end.failure.code != 0 ? end.failure.code : status_engine_failed;
}

namespace {

// The next line's bytes without the line feed; none at the end of input.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  std::expected<std::optional<std::string>, std::string> next() {
    for (;;) {
      if (const auto lf = buffer_.find('\n', scanned_); lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      if (ended_) {
        if (buffer_.empty()) return std::nullopt;
        scanned_ = 0;
        return std::exchange(buffer_, {});  // a last line without a line feed
      }
      char chunk[65536];
      const auto n = system::read_input(fd_, chunk, sizeof chunk);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) ended_ = true;
      buffer_.append(chunk, *n);
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

}  // namespace

std::expected<void, ReadFailure> read_messages(int fd, MessageQueue& queue) {
  LineReader reader(fd);
  for (;;) {
    auto line = reader.next();
    if (!line)
      return std::unexpected(
          ReadFailure{ReadFailure::Kind::Read, "standard input: " + line.error()});
    if (!*line) return {};
    std::string& text = **line;
    if (!base::utf8::valid(text)) {
      return std::unexpected(ReadFailure{ReadFailure::Kind::NotUtf8, "the input is not UTF-8"});
    }
    if (!text.empty() && text.back() == '\r') text.pop_back();
    auto message = protocol::portal_messages::read_portal_line(text);
    if (!message) return std::unexpected(ReadFailure{ReadFailure::Kind::Message, message.error()});
    if (!queue.send(std::move(*message))) {
      // Nothing would draw any more: end, so that the supervisor starts a new renderer.
      return std::unexpected(
          ReadFailure{ReadFailure::Kind::EngineGone, "the engine ended while input went on"});
    }
  }
}

void stop_engine(MessageQueue& queue) { (void)queue.send(Stop{}); }

std::function<void(WindowId, std::int32_t, std::int32_t, const Image&)> frame_recorder(
    std::string folder) {
  auto written = std::make_shared<std::uint32_t>(0);
  return [folder = std::move(folder), written](WindowId, std::int32_t x, std::int32_t y,
                                               const Image& image) {
    if (*written >= recorded_frames_limit) return;
    (void)write_png(fmt::format("{}/frame-{:06}-{}-{}.png", folder, (*written)++, x, y), image);
  };
}

void end_process(std::uint32_t status) {
  static std::atomic<bool> ending{false};
  // The other thread is ending the process already.
  if (ending.exchange(true)) system::wait_forever();
  system::exit_with(status);
}

void main() {
  auto queue = std::make_shared<MessageQueue>();
  // Set before Stop is sent, so an engine ending after it leaves the ending to this thread.
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread engine_thread([queue, stopping] {
      pthread_setname_np(pthread_self(), "windows-portal");
      auto device = create_system_device();
      if (!device) end_process(engine_status({std::nullopt, device.error()}));
      auto windows = create_system_window_system();
      EngineOptions options;
      if (const char* folder = std::getenv(frames_variable.data()); folder && *folder)
        options.frame_shown = frame_recorder(folder);
      auto engine = Engine::start(**device, *windows, std::move(options), Clock::now());
      if (!engine) end_process(engine_status({std::nullopt, engine.error()}));
      auto result = engine::run(**engine, *windows, *queue);
      if (!result) end_process(engine_status(result.error()));
      // Ended on its own (told to quit): nothing would draw the later messages, so the process
      // ends and the supervisor starts a new renderer.
      queue->close_receiver();
      if (!stopping->load()) end_process(status_engine_gone);
    });
    engine_thread.detach();
  } catch (const std::exception& e) {
    system::write_error(std::string("Error: the engine thread cannot start: ") + e.what() + "\n");
    end_process(status_input_failed);
  }

  auto result = read_messages(0, *queue);
  stopping->store(true);
  stop_engine(*queue);
  if (result) end_process(status_clean);
  if (result.error().kind == ReadFailure::Kind::EngineGone) end_process(status_engine_gone);
  std::string line = "Error: " + result.error().text;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  system::write_error(line);
  end_process(status_input_failed);
}

}  // namespace quillmere::renderer
