#pragma once
// The window's view of the Node store as Qt signals. The store raises its changes on the pool's
// threads; this object takes them there and hands them to the UI thread as one `changed` per
// turn of the event loop however many arrived, so the pages connect to it like to any other
// QObject and Qt drops their connections when they go.

#include <QObject>
#include <QTimer>
#include <memory>

#include "quillmere/configurator_kit/store.hpp"

namespace quillmere::configurator {

namespace kit = configurator_kit;

class NodeModel : public QObject {
  Q_OBJECT

 public:
  // The store outlives the model; the model lives on the UI thread.
  explicit NodeModel(kit::NodeStore& store, QObject* parent = nullptr);
  ~NodeModel() override;

  kit::NodeStore& store() const { return store_; }
  // Any thread: something the pages show changed. Changes queued before the UI thread takes the
  // first make one `changed`; a change queued while `changed` is being handled makes another.
  void queue();
  // The once-a-second clock of the countdowns stops (the window is closing).
  void stop_clock() { clock_.stop(); }

 Q_SIGNALS:
  // UI thread: what the store holds may have changed since the last one.
  void changed();
  // UI thread, every second: the countdowns the store derives from the clock have moved.
  void second();
  // Any thread to the UI thread (connected queued); only the model emits it.
  void queued(QPrivateSignal);

 private:
  // What the store's handler holds: the store has no removal of handlers and may raise a change
  // on a pool thread while the model is being destroyed on the UI thread, so the handler reaches
  // the model only through this, which the destructor empties under its lock.
  struct Relay;

  void deliver();

  kit::NodeStore& store_;
  std::shared_ptr<Relay> relay_;
  QTimer clock_;
};

}  // namespace quillmere::configurator
