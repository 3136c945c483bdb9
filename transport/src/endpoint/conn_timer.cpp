// A connection's deadline: when its timer work is next due, and that work.
#include <algorithm>

#include "endpoint/engine_support.hpp"

namespace quillmere::transport::quic {

void ConnCore::arm_timer() {
  ngtcp2_tstamp target = 0;
  if (closed_) {
    if (!linger_until_) return;
    target = *linger_until_;
  } else {
    // While the application is expected to answer, ngtcp2's acknowledgement deadline waits for
    // it; a window update it owes the peer does not show in ngtcp2's expiry, so it sets the
    // deadline on its own (and ngtcp2's expiry, which a reader's every read would ask for again,
    // is not needed).
    if (answer_deadline_ && consumed_unsent_ > 0) {
      target = *answer_deadline_;
    } else {
      target = ngtcp2_conn_get_expiry(conn_);
      if (answer_deadline_) target = std::max(target, *answer_deadline_);
    }
    target = endpoint_->coalesced(target, server_);
  }
  set_deadline(target);
}

void ConnCore::set_deadline(ngtcp2_tstamp t) {
  if (t == deadline_) return;
  const ngtcp2_tstamp before = deadline_;
  deadline_ = t;
  endpoint_->deadline_moved(before, t);
}

void ConnCore::on_timer() {
  const auto now = now_ts();
  if (closed_) {
    if (linger_until_ && now >= *linger_until_)
      finished();
    else
      arm_timer();
    return;
  }
  const bool answer_due = answer_deadline_ && now >= *answer_deadline_;
  if (answer_deadline_ && !answer_due) {
    arm_timer();
    return;
  }
  if (ngtcp2_conn_get_expiry(conn_) <= now) {
    int rv = ngtcp2_conn_handle_expiry(conn_, now);
    if (rv != 0) {
      handle_liberr(rv);
      return;
    }
    flush();
  } else if (answer_due) {
    flush();
  } else {
    arm_timer();
  }
}

}  // namespace quillmere::transport::quic
