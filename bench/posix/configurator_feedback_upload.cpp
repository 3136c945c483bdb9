// A feedback message with three 5 MB screenshots posted over HTTPS to a server on 127.0.0.1:
// the time of one upload, and the heap the sending thread holds at its peak beside the
// screenshots' own bytes (counted by this program's operator new, on the sending thread only, so
// the server's copy of what it received does not count). The screenshots are sent from where
// they lie, so the peak stays a small fraction of their size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>

#include "quillmere/base/testing/https_server.hpp"
#include "quillmere/configurator_kit/feedback.hpp"

namespace {

thread_local bool counting = false;
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void note_allocated(void* p) {
  if (!p || !counting) return;
  const std::size_t now = live_bytes += malloc_usable_size(p);
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  note_allocated(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  if (counting) live_bytes -= std::min(live_bytes.load(), malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace quillmere::configurator_kit;
using quillmere::base::testing::HttpsServer;
using quillmere::base::testing::TestCertificates;

constexpr std::size_t screenshot_bytes = 5'000'000;

void BM_UploadThreeScreenshots(benchmark::State& state) {
  static const TestCertificates certificates = TestCertificates::make();
  const auto roots = std::filesystem::temp_directory_path() / "quillmere-bench-feedback-roots.pem";
  std::ofstream(roots) << certificates.ca_pem;
  HttpsServer server(certificates, [](const std::string&) {
    return HttpsServer::response(201, "Created", R"({"id":"fb"})");
  });
  const HttpFeedbackSender sender({server.base() + "/", std::chrono::seconds(30), roots});
  FeedbackSubmission submission;
  submission.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  submission.app_version = "1.0.0";
  submission.topic = FeedbackTopic::Bug;
  submission.text = std::string(200, 't');
  for (int i = 0; i < 3; ++i) {
    auto bytes =
        std::make_shared<std::vector<std::uint8_t>>(screenshot_bytes, static_cast<std::uint8_t>(i));
    submission.screenshots.push_back(
        {std::to_string(i), "s.png", std::move(bytes), FeedbackScreenshotFormat::Png});
  }
  std::size_t peak = 0;
  for (auto _ : state) {
    live_bytes = 0;
    peak_bytes = 0;
    counting = true;
    const auto failure = sender.send(submission);
    counting = false;
    if (failure) {
      state.SkipWithError("the upload failed");
      break;
    }
    peak = std::max(peak, peak_bytes.load());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 3 * screenshot_bytes));
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["peak_per_screenshot_byte"] =
      static_cast<double>(peak) / static_cast<double>(3 * screenshot_bytes);
  std::filesystem::remove(roots);
}
// The server keeps every body it received: a few iterations only.
BENCHMARK(BM_UploadThreeScreenshots)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
