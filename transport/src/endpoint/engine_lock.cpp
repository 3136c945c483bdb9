// The endpoint's lock: taking it, and waking the waiters it collected once it is released.
#include "endpoint/engine.hpp"

namespace quillmere::transport::quic {

bool Sync::held_here() const { return held_lock() == this; }

Locked::Locked(Sync& sync, Wake wake) : sync_(sync), wake_(wake), outer_(held_lock()) {
  sync_.mutex.lock();
  set_held_lock(&sync_);
}

Locked::~Locked() {
  std::vector<std::pair<WaitHandler, bool>> woken_first;
  std::vector<std::pair<WaitHandler, bool>> woken;
  std::vector<std::shared_ptr<void>> released;
  std::vector<WaitHandler> dropped;
  woken_first.swap(sync_.woken_first);
  woken.swap(sync_.woken);
  released.swap(sync_.released);
  dropped.swap(sync_.dropped);
  set_held_lock(outer_);
  sync_.mutex.unlock();
  dropped.clear();
  released.clear();
  auto run = [this](std::vector<std::pair<WaitHandler, bool>>& handlers) {
    for (auto& [handler, ok] : handlers) {
      auto ex = handler.get_executor();
      auto resume = [h = std::move(handler), ok = ok]() mutable { std::move(h)(ok); };
      if (wake_ == Wake::Dispatch)
        asio::dispatch(ex, std::move(resume));
      else
        asio::post(ex, std::move(resume));
    }
  };
  run(woken_first);
  run(woken);
}

}  // namespace quillmere::transport::quic
