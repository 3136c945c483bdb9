#include "quillmere/service/logging.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <tuple>
#include <vector>

#include "logging/log_file.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/base/log_output.hpp"

namespace quillmere::service::logging {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view panic_target = "quillmere_core";

// Creates the process's new log file "{stem}-{pid}.log". A name left by an earlier process with
// the same id must not silence this one, so a taken name is retried with a number after the id;
// any other failure gives up.
std::unique_ptr<base::log::LineWriter> create_new_log(const fs::path& data_dir,
                                                      std::string_view stem) {
  const std::uint64_t pid = current_process_id();
  for (unsigned attempt = 0; attempt <= log_name_retries; ++attempt) {
    auto created = create_log_file(data_dir / log_file_name(stem, pid, attempt));
    if (created) return std::move(*created);
    if (!name_taken(created.error())) break;
  }
  return nullptr;
}

base::log::Output file_output(std::unique_ptr<base::log::LineWriter> writer) {
  base::log::Output output;
  output.destination = writer ? base::log::Destination::Writer : base::log::Destination::Nowhere;
  output.writer = std::move(writer);
  output.show_target = false;
  return output;
}

}  // namespace

std::string log_file_name(std::string_view stem, std::uint64_t pid, unsigned attempt) {
  if (attempt == 0) return fmt::format("{}-{}.log", stem, pid);
  return fmt::format("{}-{}-{}.log", stem, pid, attempt);
}

void init_console_log() {
  base::log::Output output;
  output.destination = base::log::Destination::StandardOutput;
  output.colour = true;
  output.show_target = false;
  base::log::install_output(std::move(output));
}

void prune_logs(const fs::path& data_dir, std::string_view prefix) {
  std::error_code ec;
  fs::directory_iterator entries(data_dir, ec);
  if (ec) return;
  std::vector<std::pair<fs::file_time_type, fs::path>> logs;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".log")) continue;
    std::error_code time_error;
    const auto written = it->last_write_time(time_error);
    if (time_error) continue;
    logs.emplace_back(written, path);
  }
  if (logs.size() <= kept_logs) return;
  std::sort(logs.begin(), logs.end());
  // The oldest go, newest of them first.
  for (std::size_t i = logs.size() - kept_logs; i-- > 0;) {
    std::error_code removal_error;
    fs::remove(logs[i].second, removal_error);
  }
}

void init_file_log(const fs::path& data_dir, std::string_view role) {
  const std::string prefix = fmt::format("{}-", role);
  prune_logs(data_dir, prefix);
  base::log::install_output(file_output(create_new_log(data_dir, role)));
  std::set_terminate(panic_hook);
}

bool diagnostics_field(std::string_view name) {
  // The helper runs on the secure desktop, where keys typed are passwords: only fields that
  // describe what happened are written, never the input itself.
  constexpr std::array<std::string_view, 5> allowed = {"desktop", "reason", "error", "exit_code",
                                                       "portal"};
  return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

bool init_input_diagnostics(const fs::path& data_dir) {
  auto writer = create_new_log(data_dir, "input-diagnostics");
  if (!writer) return false;
  base::log::Output output = file_output(std::move(writer));
  output.directives = std::string(input_diagnostics_directives);
  output.keep_field = diagnostics_field;
  return base::log::install_output(std::move(output));
}

void init_session_log(const fs::path& data_dir) {
  std::error_code ec;
  if (fs::exists(data_dir / input_diagnostics_marker, ec) && init_input_diagnostics(data_dir))
    return;
  init_file_log(data_dir, "session");
}

void panic_hook() {
  std::string info = "terminate called without an active exception";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      info = fmt::format("terminate called after throwing an exception: {}", e.what());
    } catch (...) {
      info = "terminate called after throwing an exception of an unknown type";
    }
  }
  base::log::error(panic_target, "panic", {base::log::field("info", info)});
  std::abort();
}

}  // namespace quillmere::service::logging
