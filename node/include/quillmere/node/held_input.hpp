#pragma once
// Held input: every key and pointer button this Node presses on behalf of a remote Input source,
// recorded before the press is inserted and kept in held-input.json, so that nothing stays
// pressed on the desktop when Focus moves away, the back-end recovers from a refusal, or the
// process ends (a crash included) while a key is down. docs/held-input.md describes the file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "quillmere/base/record.hpp"
#include "quillmere/platform/desktop.hpp"
#include "quillmere/protocol/messages.hpp"

namespace quillmere::node {

using protocol::messages::MouseButton;

// One held key (its key code) or pointer button.
struct HeldInput {
  std::variant<std::uint16_t, MouseButton> entry;

  static HeldInput key(std::uint16_t code) { return HeldInput{code}; }
  static HeldInput button(MouseButton button) { return HeldInput{button}; }

  bool operator==(const HeldInput&) const = default;
};
// In held-input.json: {"Key":30} or {"Button":"Middle"}.
constexpr auto describe(base::record::Tag<HeldInput>) {
  return base::record::alternatives(&HeldInput::entry, "Key", "Button");
}

// Hashes with a seed drawn once per process, so the iteration order of a set differs between runs
// and nothing can come to rely on it.
struct HeldInputHash {
  HeldInputHash();
  std::size_t operator()(const HeldInput& entry) const;
  std::uint64_t seed;
};

using HeldInputSet = std::unordered_set<HeldInput, HeldInputHash>;

// A failure to read or write held-input.json; text() is the storage failure or the reader's
// message.
struct HeldInputError {
  std::string message;
  const std::string& text() const { return message; }
  friend bool operator==(const HeldInputError&, const HeldInputError&) = default;
};

namespace held_input {

inline constexpr std::string_view file_name = "held-input.json";
// Every key code and button fits with room for white space: 65,541 entries of at most 14 bytes.
inline constexpr std::uint64_t max_file_bytes = 4 << 20;

// The file in the data folder; none without a data folder (nothing is then read or written).
std::optional<std::filesystem::path> path(const std::optional<std::filesystem::path>& data_dir);

// The set as one compact JSON array, elements in the set's iteration order.
std::string write_json(const HeldInputSet& set);
// The strict reader of the file's text; repeated elements collapse into one entry.
[[nodiscard]] std::expected<HeldInputSet, HeldInputError> from_json(std::string_view text);
// The stored set; an empty one without a path or file.
[[nodiscard]] std::expected<HeldInputSet, HeldInputError> load(
    const std::optional<std::filesystem::path>& path);

bool contains(const HeldInputSet& set, const HeldInput& entry);
std::optional<HeldInput> remove(HeldInputSet& set, const HeldInput& entry);

}  // namespace held_input

// The Focus Node's record of remote input: the held set and its file, and the two flags that keep
// new input back while earlier presses are still down.
struct RemoteInput {
  std::optional<std::filesystem::path> path;
  HeldInputSet held;
  std::shared_ptr<platform::InputBackend> backend;
  // Held input restored from an earlier run still awaits its release; no new input is inserted
  // until it is gone.
  bool release_pending = false;
  // The back-end refused an insertion and has not accepted one since with nothing else held.
  bool rejected = false;

  // Takes Focus away from the back-end, loads the stored set and releases what it holds.
  [[nodiscard]] static std::expected<RemoteInput, HeldInputError> create(
      std::shared_ptr<platform::InputBackend> backend, std::optional<std::filesystem::path> path);

  [[nodiscard]] std::expected<void, HeldInputError> save() const;
  // save, logging a failure instead of returning it.
  void save_logged() const;
  // Records a press before it is inserted; a new entry is saved first and taken out again when the
  // save fails, so a press is never inserted without its record.
  [[nodiscard]] std::expected<void, HeldInputError> record_press(const HeldInput& entry);
  // Releases every held entry but `except` through the back-end; an entry whose release fails
  // stays held. Writes nothing: callers save when the count changed.
  void release_held(const std::optional<HeldInput>& except = std::nullopt);
  // release_held, then save_logged when anything was released; true when entries remain.
  bool release_and_save(const std::optional<HeldInput>& except = std::nullopt);

  // The bookkeeping after each insertion.
  void input_rejected(std::string_view error);
  void input_accepted(const std::optional<HeldInput>& entry, bool pressed);
};

}  // namespace quillmere::node
