// The widget tests: `configurator_tests SUITE [QTest arguments]` runs one suite.
#include <QApplication>
#include <QTest>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "style_table.hpp"

namespace quillmere::configurator {
std::unique_ptr<QObject> make_window_test();
#ifdef _WIN32
std::unique_ptr<QObject> make_session_end_test();
#else
std::unique_ptr<QObject> make_entry_test();
#endif
std::unique_ptr<QObject> make_aurora_test();
std::unique_ptr<QObject> make_settings_test();
std::unique_ptr<QObject> make_arrangement_test();
std::unique_ptr<QObject> make_preview_test();
std::unique_ptr<QObject> make_group_test();
std::unique_ptr<QObject> make_join_flood_test();
std::unique_ptr<QObject> make_feedback_test();
std::unique_ptr<QObject> make_portal_test();
}  // namespace quillmere::configurator

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  using namespace quillmere::configurator;
  // The widgets look as in the program: the same font and style sheet.
  StyleTable::install(app);
  const std::map<std::string, std::function<std::unique_ptr<QObject>()>> suites = {
      {"WindowTest", make_window_test},
#ifdef _WIN32
      {"SessionEndTest", make_session_end_test},
#else
      {"EntryTest", make_entry_test},
#endif
      {"AuroraTest", make_aurora_test},
      {"SettingsTest", make_settings_test},
      {"ArrangementTest", make_arrangement_test},
      {"PreviewTest", make_preview_test},
      {"GroupTest", make_group_test},
      {"JoinFloodTest", make_join_flood_test},
      {"FeedbackTest", make_feedback_test},
      {"PortalTest", make_portal_test}};
  std::vector<char*> rest = {argv[0]};
  std::vector<std::string> chosen;
  for (int i = 1; i < argc; ++i) {
    if (suites.contains(argv[i])) {
      chosen.push_back(argv[i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (chosen.empty())
    for (const auto& [name, make] : suites) chosen.push_back(name);
  int failed = 0;
  for (const auto& name : chosen) {
    auto suite = suites.at(name)();
    failed += QTest::qExec(suite.get(), static_cast<int>(rest.size()), rest.data());
  }
  return failed == 0 ? 0 : 1;
}
