#pragma once
// The update notice of the title bar: the service's offer of a newer version, with its download
// link kept only when it is safe to hand to the system's default handler.

#include <optional>
#include <string>
#include <string_view>

#include "quillmere/configurator_kit/settings_records.hpp"
#include "quillmere/configurator_kit/status_records.hpp"

namespace quillmere::configurator_kit {

struct UpdateNotice {
  std::string version;
  std::optional<std::string> release_notes;
  // An absolute https link with a host and no user information, scheme and host in lower case.
  std::optional<std::string> download_uri;

  bool operator==(const UpdateNotice&) const = default;

  // The link when it parses as an absolute URI whose scheme is https (in any letter case), whose
  // host is not empty and which carries no user information; none otherwise.
  static std::optional<std::string> safe_download_uri(std::optional<std::string_view> text);

  // The offer's version and notes, and its link only when it is safe.
  static UpdateNotice from(const AvailableUpdate& offer);

  // The notice to show now: the offer while the link is connected, so the indicator disappears
  // while the service cannot be reached.
  static std::optional<UpdateNotice> shown_update(NodeLink link, const NodeSlices& slices);
};

}  // namespace quillmere::configurator_kit
