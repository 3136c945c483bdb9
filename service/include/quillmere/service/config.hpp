#pragma once
// config.json: this Node's own settings (NodeConfig), read strictly, written pretty through the
// data folder's atomic write, and created with the defaults at the first start.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "quillmere/base/failure.hpp"
#include "quillmere/base/json_fwd.hpp"
#include "quillmere/domain/node_config.hpp"

namespace quillmere::service::config {

inline constexpr std::string_view file_name = "config.json";
// The file holds a few short values; anything larger is not read.
inline constexpr std::uint64_t max_file_bytes = 64 * 1024;
// The node_id when the computer's host name cannot be read or is not valid UTF-8.
inline constexpr std::string_view fallback_node_id = "node";

// Space with the Windows key: the layout-toggle chord in force without an override.
inline constexpr domain::Chord default_layout_toggle{44, 8};

// The effective rule: `effective` becomes the override when one is set, else the default chord.
domain::LayoutToggleConfig with_effective(domain::LayoutToggleConfig toggle);

// The computer's host name, or "node".
std::string default_node_id();
// The configuration of a data folder without config.json: the host name as node_id and the
// defaults of every other field.
domain::NodeConfig defaults();

// The pretty form: seven keys in field order, two-space indent, no final line end.
std::string to_text(const domain::NodeConfig& config);
// Why config.json could not be used: it could not be read (refused, too large, not a file), what
// it holds is not a configuration, or a changed configuration could not be written. The text is
// the storage's or the reader's, as the start and the settings requests show it.
enum class ConfigErrorKind : std::uint8_t { Unreadable, Invalid, Unsaved };
using ConfigError = base::KindError<ConfigErrorKind, ConfigErrorKind::Invalid>;

// The strict reader: unknown top-level keys, repeated keys, missing required keys and anything
// after the object are refused. A failure's text is the reader's message and " at line L column
// C".
[[nodiscard]] base::json::ReadResult<domain::NodeConfig> from_text(std::string_view text);

// Only the crash-reporting answer, skipping every other key whatever it holds; an absent key is
// `unanswered`.
[[nodiscard]] base::json::ReadResult<domain::CrashReporting> read_crash_reporting(
    std::string_view text);

// Reads config.json of the data folder; a missing file gives defaults() and nothing is written.
// A file that cannot be read (refused, unreadable) or parsed is the failure; it is never repaired.
[[nodiscard]] std::expected<domain::NodeConfig, ConfigError> load(
    const std::filesystem::path& data_dir);
// Writes config.json atomically (the folder is created with mode 0700 when missing); on a failure
// the previous file stays as it was.
[[nodiscard]] std::expected<void, ConfigError> save(const std::filesystem::path& data_dir,
                                                    const domain::NodeConfig& config);
// load, and when there was no file: in service mode LAN discovery and the platform back-ends
// are switched on, then the configuration is saved.
[[nodiscard]] std::expected<domain::NodeConfig, ConfigError> load_or_create(
    const std::filesystem::path& data_dir, bool service_mode);

}  // namespace quillmere::service::config
