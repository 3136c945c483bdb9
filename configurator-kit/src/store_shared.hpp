#pragma once
// What the Node store's sources share: the failures the store reports by itself, and the
// elevation change that the event loop and the unlock steps both look at.

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "one_shot.hpp"
#include "quillmere/configurator_kit/store.hpp"

namespace quillmere::configurator_kit {

namespace store_detail {

inline constexpr std::string_view target = "quillmere::configurator_kit::store";

inline IpcFailure failure_of(std::string code, std::string detail) {
  return IpcFailure{std::move(code), std::move(detail)};
}
inline IpcFailure not_connected() {
  return failure_of("not_connected", "The Configurator is not connected to the Node.");
}
inline IpcFailure connection_lost() {
  return failure_of("not_connected", "The Configurator lost its connection to the Node.");
}
// A request the store could not write: nothing was sent and the connection is fine.
inline IpcFailure not_finite() {
  return failure_of("invalid_request",
                    "The request holds a number that is not finite (NaN or infinity), so it "
                    "was not sent.");
}
inline IpcFailure settings_missing() {
  return failure_of("not_connected", "The settings have not arrived yet.");
}

}  // namespace store_detail

// One elevation change under way; it only counts for the connection it started on.
struct NodeStore::ElevationChange {
  struct Outcome {
    ElevationResult result;
    std::exception_ptr error;  // what ended the change unexpectedly
  };
  ElevationChange(std::shared_ptr<NodeConnection> c, bool was)
      : connection(std::move(c)), was_elevated(was) {}
  std::shared_ptr<NodeConnection> connection;
  bool was_elevated;
  OneShot<bool> signal;         // the Elevation event that flips the state
  OneShot<Outcome> completion;  // how the change ended
  bool joined = false;          // a protected call reports its failure; under the store lock
};

}  // namespace quillmere::configurator_kit
