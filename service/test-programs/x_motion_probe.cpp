// Moves the X pointer of one display with XTest and times how long until the X pointer of a display
// (the same or another) moves in answer, for the motion scripts of the Windows stage
// (scripts/windows-motion). Each move goes to the given point and, every other time, the given
// step below it; the answer is the first position read back (XQueryPointer, polled) that differs
// from the one before the move and, on one display, from the point the move went to. One line per
// move on standard output: the microseconds from the move to the answer, or "lost" when none came
// within the wait; after 10 lost in a row it stops.
//
//   x-motion-probe FROM_DISPLAY TO_DISPLAY X Y STEP COUNT [WAIT_MS [GAP_MS]]
//
// XTest is loaded at run time from its shared library (xdotool's dependency), so the program needs
// only Xlib's headers to build.
#include <X11/Xlib.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

using FakeMotion = int (*)(Display*, int, int, int, unsigned long);

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

Point pointer(Display* display) {
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
  return {x, y};
}

long number(const char* text, const char* what) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0') {
    std::fprintf(stderr, "x-motion-probe: %s is not a number: %s\n", what, text);
    std::exit(2);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || argc > 9) {
    std::fprintf(
        stderr,
        "usage: x-motion-probe FROM_DISPLAY TO_DISPLAY X Y STEP COUNT [WAIT_MS [GAP_MS]]\n");
    return 2;
  }
  const bool one_display = std::strcmp(argv[1], argv[2]) == 0;
  const int x = static_cast<int>(number(argv[3], "X"));
  const int y = static_cast<int>(number(argv[4], "Y"));
  const int step = static_cast<int>(number(argv[5], "STEP"));
  const long count = number(argv[6], "COUNT");
  const auto wait = std::chrono::milliseconds(argc > 7 ? number(argv[7], "WAIT_MS") : 500);
  const auto gap = std::chrono::milliseconds(argc > 8 ? number(argv[8], "GAP_MS") : 5);

  void* xtest = dlopen("libXtst.so.6", RTLD_NOW);
  auto fake_motion =
      xtest ? reinterpret_cast<FakeMotion>(dlsym(xtest, "XTestFakeMotionEvent")) : nullptr;
  if (fake_motion == nullptr) {
    std::fprintf(stderr, "x-motion-probe: no XTest library (libXtst.so.6): %s\n", dlerror());
    return 2;
  }
  Display* from = XOpenDisplay(argv[1]);
  Display* to = one_display ? from : XOpenDisplay(argv[2]);
  if (from == nullptr || to == nullptr) {
    std::fprintf(stderr, "x-motion-probe: cannot open the X display %s\n",
                 from == nullptr ? argv[1] : argv[2]);
    return 2;
  }

  using clock = std::chrono::steady_clock;
  int lost_in_a_row = 0;
  for (long i = 0; i < count && lost_in_a_row < 10; ++i) {
    const Point target{x, y + (i % 2 == 0 ? step : 0)};
    const Point before = pointer(to);
    const clock::time_point moved = clock::now();
    fake_motion(from, DefaultScreen(from), target.x, target.y, 0);
    XFlush(from);
    bool answered = false;
    while (clock::now() - moved < wait) {
      const Point now = pointer(to);
      if (!(now == before) && !(one_display && now == target)) {
        answered = true;
        break;
      }
    }
    if (answered) {
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - moved);
      std::printf("%lld\n", static_cast<long long>(took.count()));
      lost_in_a_row = 0;
    } else {
      std::printf("lost\n");
      ++lost_in_a_row;
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(gap);
  }
  XCloseDisplay(from);
  if (!one_display) XCloseDisplay(to);
  return 0;
}
