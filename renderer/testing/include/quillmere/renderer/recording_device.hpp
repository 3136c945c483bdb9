#pragma once
// A device that draws nothing and records every call as a short text ("begin 465x480",
// "hop", "style 2", "scissor 0 150 75 180", "draw 1", "present"), for tests that need the exact
// sequence. A program's code "bad" does not compile; any other does, as shader 1, 2, ...

#include <memory>
#include <string>
#include <vector>

#include "quillmere/renderer/device.hpp"

namespace quillmere::renderer::testing {

class RecordingDevice final : public Device {
 public:
  struct RecordedShader final : Shader {
    explicit RecordedShader(int n, std::shared_ptr<int> live) : number(n), live_(std::move(live)) {
      ++*live_;
    }
    ~RecordedShader() override { --*live_; }
    int number;

   private:
    std::shared_ptr<int> live_;
  };
  struct RecordedTarget final : RenderTarget {
    std::uint32_t width = 1, height = 1;
  };

  [[nodiscard]] std::expected<std::shared_ptr<const Shader>, std::string> create_shader(
      const ProgramCode& code) override;
  [[nodiscard]] std::expected<std::unique_ptr<RenderTarget>, EngineFailure> create_target()
      override;
  [[nodiscard]] std::expected<void, EngineFailure> resize(RenderTarget& target, std::uint32_t width,
                                                          std::uint32_t height) override;
  [[nodiscard]] std::expected<void, EngineFailure> begin_window(RenderTarget& target,
                                                                std::uint32_t width,
                                                                std::uint32_t height) override;
  [[nodiscard]] std::expected<void, EngineFailure> write_hop(const HopBlock& hop) override;
  [[nodiscard]] std::expected<void, EngineFailure> write_style(
      std::span<const StyleRow> rows) override;
  void set_scissor(const PixelRect& scissor) override;
  void draw(const Shader& shader) override;
  [[nodiscard]] std::expected<void, EngineFailure> present(RenderTarget& target) override;
  [[nodiscard]] std::expected<Image, EngineFailure> read_back(RenderTarget& target) override;
  bool lost() override { return is_lost; }

  std::vector<std::string> calls;
  std::vector<HopBlock> hops;
  int shaders_made = 0;
  std::shared_ptr<int> live_shaders = std::make_shared<int>(0);
  // The next begin_window fails with this.
  std::optional<EngineFailure> fail_begin;
  // What lost() answers.
  bool is_lost = false;
  // Targets made so far.
  int targets_made = 0;
};

}  // namespace quillmere::renderer::testing
