// The Node store's changes relayed to the UI thread as one coalesced `changed` per turn, and the
// one-second clock the pages tick by.

#include "node_model.hpp"

#include <atomic>
#include <mutex>

namespace quillmere::configurator {

struct NodeModel::Relay {
  std::mutex lock;
  NodeModel* model = nullptr;
  // Set from the first change until the UI thread takes it; later ones add nothing.
  std::atomic<bool> pending{false};

  void post() {
    if (pending.exchange(true)) return;
    std::lock_guard hold(lock);
    // A queued emission reaches the model on its own thread, or is dropped with it.
    if (model) Q_EMIT model->queued(QPrivateSignal());
  }
};

NodeModel::NodeModel(kit::NodeStore& store, QObject* parent)
    : QObject(parent), store_(store), relay_(std::make_shared<Relay>()) {
  relay_->model = this;
  connect(this, &NodeModel::queued, this, &NodeModel::deliver, Qt::QueuedConnection);
  clock_.setInterval(1000);
  connect(&clock_, &QTimer::timeout, this, &NodeModel::second);
  clock_.start();
  store_.add_changed([relay = relay_] { relay->post(); });
}

NodeModel::~NodeModel() {
  std::lock_guard hold(relay_->lock);
  relay_->model = nullptr;
}

void NodeModel::queue() { relay_->post(); }

void NodeModel::deliver() {
  // Cleared first, so that a change made while the pages update queues the next turn's.
  relay_->pending.store(false);
  Q_EMIT changed();
}

}  // namespace quillmere::configurator
