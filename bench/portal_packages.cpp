// Reading Portal packages: read_package of a 1 MiB package next to a memcpy of the same bytes (the
// reader holds every entry in memory once, so one copy is its floor), loading a catalogue
// folder of 100 packages next to reading the same 100 files whole, and refusing a declaration
// whose one mapping repeats its last key after many others (linear in the number of keys).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "quillmere/package/package.hpp"
#include "quillmere/package_testing/fixtures.hpp"
#include "quillmere/portals/catalogue.hpp"

namespace {

namespace fs = std::filesystem;
namespace pt = quillmere::package::testing;
using quillmere::package::max_package_bytes;

// A Windows package of exactly `size` bytes, most of it its program.
std::vector<std::uint8_t> package_of_size(std::size_t size) {
  std::string program(1000, 'p');
  const auto write = [&] {
    return pt::write_zip({{"portal.yaml", pt::declaration_yaml()},
                          {"portal.frag.glsl", std::string(pt::fixture_source)},
                          {"portal.dxbc", program}});
  };
  program.resize(program.size() + size - write().size(), 'p');
  return write();
}

void BM_ReadPackage1MiB(benchmark::State& state) {
  const auto bytes = package_of_size(max_package_bytes);
  for (auto _ : state) {
    auto read = quillmere::package::read_package(bytes);
    if (!read) state.SkipWithError("the package did not read");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReadPackage1MiB);

void BM_Memcpy1MiB(benchmark::State& state) {
  const std::vector<std::uint8_t> from(max_package_bytes, 7);
  std::vector<std::uint8_t> to(max_package_bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * from.size()));
}
BENCHMARK(BM_Memcpy1MiB);

// A folder of 100 small packages, removed at exit.
struct Folder {
  fs::path path = fs::temp_directory_path() /
                  fmt::format("quillmere-bench-portals-{}-{}", ::getpid(), std::random_device{}());
  Folder() {
    fs::create_directories(path);
    for (int i = 0; i < 100; ++i)
      pt::write_file(path / fmt::format("portal{}.portal", i),
                     pt::windows_package(fmt::format("Portal {}", i), "1.0.0"));
  }
  ~Folder() { fs::remove_all(path); }
};

const Folder& folder() {
  static const Folder f;
  return f;
}

void BM_LoadCatalogue100(benchmark::State& state) {
  const auto host = quillmere::package::HostPlatform::detect(
      quillmere::package::SimulatedOsVersion(quillmere::package::OsVersionInfo{10, 0, 22631}));
  for (auto _ : state) {
    auto entries = quillmere::portals::portal_catalogue::load(
        folder().path, quillmere::portals::PortalPackageSource::user, host);
    if (entries.size() != 100 || !entries.front().package()) state.SkipWithError("not loaded");
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_LoadCatalogue100);

// The reference: the same files listed and read whole.
void BM_ReadFiles100(benchmark::State& state) {
  std::vector<std::uint8_t> buffer(max_package_bytes + 1);
  for (auto _ : state) {
    std::size_t total = 0;
    for (const auto& item : fs::directory_iterator(folder().path)) {
      const int fd = ::open(item.path().c_str(), O_RDONLY | O_CLOEXEC);
      ssize_t n = 0;
      while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
        total += static_cast<std::size_t>(n);
      ::close(fd);
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_ReadFiles100);

// A declaration of one mapping with `keys` distinct keys and then the first one again: the
// repeated-key check runs once per key, so the whole refusal should grow linearly.
void BM_RefuseRepeatedKey(benchmark::State& state) {
  const auto keys = static_cast<std::size_t>(state.range(0));
  std::string yaml;
  for (std::size_t i = 0; i < keys; ++i) yaml += fmt::format("key_{:08}: 1\n", i);
  yaml += "key_00000000: 2\n";
  for (auto _ : state) {
    auto read = quillmere::package::read_declaration(yaml);
    if (read) state.SkipWithError("the repeated key was taken");
    benchmark::DoNotOptimize(read);
  }
  state.SetComplexityN(static_cast<std::int64_t>(keys));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * yaml.size()));
}
BENCHMARK(BM_RefuseRepeatedKey)
    ->RangeMultiplier(4)
    ->Range(512, 32768 - 1)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
