// A toast helper for the tests of the session helper's toast route: it runs the toast mode over
// the simulated toast calls, set up by its environment. QUILLMERE_TOAST_DOUBLE=hang: the toast is
// never handed over and the process hangs; =disabled: toasts are switched off for the application.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/platform/windows/toast.hpp"

int main(int argc, char** argv) {
  using namespace quillmere::platform::windows;
  if (argc < 2 || std::string_view(argv[1]) != "--windows-toast") return 2;
  SimulatedToastApi api;
  const char* behaviour = std::getenv("QUILLMERE_TOAST_DOUBLE");
  const std::string_view b = behaviour ? behaviour : "";
  if (b == "hang") api.hang_on_show();
  if (b == "disabled") api.set_setting(1);
  const std::vector<std::string> arguments(argv + 2, argv + argc);
  const auto ended = windows_notify::run_toast_helper(arguments, api, std::cin);
  if (ended) return 0;
  std::fprintf(stderr, "Error: %s\n", ended.error().c_str());
  return 1;
}
