#pragma once
// The Portal page: the Group's Portal playing on the stage, its name row (standing badge,
// favourite star, the palette the stage shows, "Customise…"), how each Hop picks its Portal, and
// the search box. Everything shown comes from the Node model through the kit's picker model;
// every change is a request through it. The model runs on a small event loop of the page's own,
// turned by the Qt loop, so its coroutines resume on the UI thread.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "portal_controls.hpp"
#include "portal_customise.hpp"
#include "portal_footer.hpp"
#include "portal_grid.hpp"
#include "preview_scene_view.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/configurator_kit/portal_picker_model.hpp"
#include "quillmere/configurator_kit/preview_programs.hpp"
#include "quillmere/configurator_kit/store.hpp"

namespace quillmere::configurator {

namespace kit = configurator_kit;

class PortalView : public QWidget {
 public:
  // `pool` runs the store's requests; the store outlives the page.
  PortalView(kit::NodeStore& store, asio::any_io_executor pool, QWidget* parent = nullptr);
  ~PortalView() override;

  // The shell's page selection and the window's visibility: the stage plays only while both.
  // The page's own show and hide events carry the same two facts (the shell shows only the
  // selected page; a minimised window hides its widgets), so the page follows them by itself.
  void set_active(bool active, bool window_visible);
  // Refreshes the whole page from the Node model; UI thread only.
  void update_from_store();

  // For tests and the screenshots.
  kit::PortalPickerModel& model() { return *model_; }
  PreviewSceneView* preview() const { return preview_; }
  QWidget* stage() const { return stage_; }
  QWidget* pool_empty_badge() const { return pool_empty_; }
  QLabel* headline() const { return headline_; }
  Badge* badge() const { return badge_; }
  StarButton* star() const { return star_; }
  QLabel* caption() const { return caption_; }
  QPushButton* customise_button() const { return customise_; }
  QWidget* customise_host() const { return customise_host_; }
  Segments* mode_segments() const { return segments_; }
  QLineEdit* search_box() const { return search_; }
  QWidget* error_line() const { return error_line_; }
  QLabel* error_text() const { return error_text_; }
  PortalGrid* grid() const { return grid_; }
  PortalErrorState* error_state() const { return error_state_; }
  PortalFooter* footer() const { return footer_; }
  Flyout* customise_flyout() const { return flyout_; }
  CustomisePanel* open_panel() const { return open_panel_; }
  void open_customise();
  // The stage's bounds in window coordinates.
  kit::Bounds stage_bounds() const;
  bool live() const { return live_; }
  // Runs the page's own loop until nothing is ready (tests).
  void run_ready();
  // The Portal the stage shows.
  std::optional<kit::PickerPortal> stage_portal(const kit::PortalPicker& picker) const;
  void update_caption();
  // Sizes the search box to the room left in the mode row.
  void fit_search();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QWidget* build_stage();
  QWidget* build_name_row();
  QWidget* build_mode_row();
  void refresh();
  void update_name_row(const kit::PortalPicker& picker);
  void update_drafts(const std::string& key);
  // Starts a model coroutine on the page's loop.
  void start(asio::awaitable<void> work);

  kit::NodeStore& store_;
  asio::io_context ui_io_;
  QTimer turn_;
  std::unique_ptr<kit::PortalStore> portal_store_;
  std::unique_ptr<kit::PortalPickerModel> model_;
  std::unique_ptr<kit::PreviewPrograms> programs_;
  std::vector<base::async::Task> tasks_;
  // Set as the destructor begins: it turns the page's loop, on this thread, to let the model's
  // coroutines end, and what they raise then must not refresh (nor start work on) the page.
  bool closing_ = false;

  QWidget* stage_ = nullptr;
  PreviewSceneView* preview_ = nullptr;
  QWidget* pool_empty_ = nullptr;
  QLabel* headline_ = nullptr;
  Badge* badge_ = nullptr;
  StarButton* star_ = nullptr;
  QLabel* caption_ = nullptr;
  QPushButton* customise_ = nullptr;
  QWidget* customise_host_ = nullptr;
  QTimer caption_timer_;
  QWidget* mode_row_ = nullptr;
  QLabel* mode_label_ = nullptr;
  Segments* segments_ = nullptr;
  QLineEdit* search_ = nullptr;
  QWidget* error_line_ = nullptr;
  QLabel* error_text_ = nullptr;
  QWidget* body_ = nullptr;  // the grid, or the error state
  PortalGrid* grid_ = nullptr;
  PortalErrorState* error_state_ = nullptr;
  PortalFooter* footer_ = nullptr;
  Flyout* flyout_ = nullptr;
  CustomisePanel* open_panel_ = nullptr;
  std::optional<kit::SharedList<kit::PortalOption>> last_catalogue_;
  void update_live();

  bool active_ = true;
  bool window_visible_ = true;
  bool shown_ = false;  // between a show event and a hide event
  bool live_ = true;
  bool updating_ = false;
  bool again_ = false;
};

}  // namespace quillmere::configurator
