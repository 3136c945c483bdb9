#pragma once
// The one way for tests and benchmarks to change an InputSource's parts directly, to set up the
// state a case starts from; the Node itself changes them only through InputSource's steps and the
// task's loop.
#include "quillmere/node/input_source.hpp"

namespace quillmere::node {

class InputSourceAccess {
 public:
  explicit InputSourceAccess(InputSource& state) : state_(state) {}

  Sender& sender() const { return state_.sender_; }
  PortalAttempts& attempts() const { return state_.attempts_; }
  FocusPlacement& placement() const { return state_.placement_; }
  LeaseHolding& lease_holding() const { return state_.lease_; }
  InputLease& lease() const { return state_.lease_.lease(); }
  OwnCapture& capture() const { return state_.capture_; }
  HopState& hop() const { return state_.hop_; }

 private:
  InputSource& state_;
};

// parts_of(state).hop() and so on.
inline InputSourceAccess parts_of(InputSource& state) { return InputSourceAccess(state); }

}  // namespace quillmere::node
