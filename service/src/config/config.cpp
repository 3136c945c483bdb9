#include "quillmere/service/config.hpp"

#include "config/host_name.hpp"
#include "quillmere/base/json_read.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/base/storage.hpp"
#include "quillmere/base/utf8.hpp"
#include "quillmere/domain/json_forms.hpp"

namespace quillmere::service::config {
namespace {

// What read_crash_reporting looks at: the one key, every other skipped.
struct CrashReportingOnly {
  domain::CrashReporting crash_reporting = domain::CrashReporting::unanswered;
};
constexpr auto describe(base::record::Tag<CrashReportingOnly>) {
  return base::record::fields<CrashReportingOnly>(
      "CrashReportingOnly",
      base::record::defaulted("crash_reporting", &CrashReportingOnly::crash_reporting));
}

std::filesystem::path file_of(const std::filesystem::path& data_dir) {
  return data_dir / file_name;
}

// The stored configuration; none when there is no file.
std::expected<std::optional<domain::NodeConfig>, ConfigError> read_existing(
    const std::filesystem::path& data_dir) {
  auto text = base::storage::read_stored_file(file_of(data_dir), {.max_bytes = max_file_bytes});
  if (!text)
    return std::unexpected(ConfigError{ConfigError::Kind::Unreadable, text.error().text()});
  if (!*text) return std::nullopt;
  auto config = from_text(**text);
  if (!config)
    return std::unexpected(ConfigError{ConfigError::Kind::Invalid, config.error().text()});
  return std::move(*config);
}

}  // namespace

domain::LayoutToggleConfig with_effective(domain::LayoutToggleConfig toggle) {
  toggle.effective = toggle.override_chord ? *toggle.override_chord : default_layout_toggle;
  return toggle;
}

std::string default_node_id() {
  auto name = system::host_name();
  if (!name || name->empty() || !base::utf8::valid(*name)) return std::string(fallback_node_id);
  return std::move(*name);
}

domain::NodeConfig defaults() {
  domain::NodeConfig config;
  config.node_id = default_node_id();
  return config;
}

std::string to_text(const domain::NodeConfig& config) {
  return base::json::write_pretty_json(config);
}

base::json::ReadResult<domain::NodeConfig> from_text(std::string_view text) {
  return base::json::read_text<domain::NodeConfig>(text, base::json::Nesting::Stored);
}

base::json::ReadResult<domain::CrashReporting> read_crash_reporting(std::string_view text) {
  auto only = base::json::read_text<CrashReportingOnly>(text, base::json::Nesting::Stored);
  if (!only) return std::unexpected(std::move(only.error()));
  return only->crash_reporting;
}

std::expected<domain::NodeConfig, ConfigError> load(const std::filesystem::path& data_dir) {
  auto existing = read_existing(data_dir);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (!*existing) return defaults();
  return std::move(**existing);
}

std::expected<void, ConfigError> save(const std::filesystem::path& data_dir,
                                      const domain::NodeConfig& config) {
  if (auto written = base::storage::write_atomically(file_of(data_dir), to_text(config)); !written)
    return std::unexpected(ConfigError{ConfigError::Kind::Unsaved, written.error().text()});
  return {};
}

std::expected<domain::NodeConfig, ConfigError> load_or_create(const std::filesystem::path& data_dir,
                                                              bool service_mode) {
  auto existing = read_existing(data_dir);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return std::move(**existing);
  domain::NodeConfig config = defaults();
  if (service_mode) {
    config.mdns_enabled = true;
    config.use_platform_backends = true;
  }
  if (auto saved = save(data_dir, config); !saved) return std::unexpected(saved.error());
  return config;
}

}  // namespace quillmere::service::config
