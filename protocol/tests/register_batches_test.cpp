#include "quillmere/protocol/register_batches.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quillmere/protocol/binary_codec.hpp"
#include "registers_test_samples.hpp"

namespace quillmere::protocol::registers {
namespace {

// A MeshHash register whose binary form is exactly `size` bytes (at least 7).
Register of_size(std::size_t size, std::uint64_t tag = 1) {
  Register r{
      RegisterKey::of(RegisterKind::MeshHash), RegisterValue::mesh_hash(""), {tag % 100, "n"}};
  std::size_t len = size;
  while (len > 0) {
    *r.value.get_if<RegisterKind::MeshHash>() = std::string(len, 'h');
    if (encoded_size(r) <= size) break;
    --len;
  }
  EXPECT_EQ(encoded_size(r), size);
  return r;
}

std::vector<std::size_t> counts(const std::vector<std::vector<Register>>& batches) {
  std::vector<std::size_t> out;
  for (const auto& b : batches) out.push_back(b.size());
  return out;
}

TEST(Batch, CutsByCountAndBytes) {
  auto many = [](std::size_t n, std::size_t size) {
    std::vector<Register> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(of_size(size, i));
    return v;
  };
  auto list = [](std::initializer_list<std::size_t> sizes) {
    std::vector<Register> v;
    for (auto s : sizes) v.push_back(of_size(s));
    return v;
  };
  struct Case {
    const char* name;
    std::vector<Register> input;
    std::size_t max_count;
    std::vector<std::size_t> expected;
  };
  const Case cases[] = {
      {"empty input gives one empty batch", {}, 128, {0}},
      {"300 small registers", many(300, 20), 128, {128, 128, 44}},
      {"exactly 128", many(128, 20), 128, {128}},
      {"registers of 300,000 bytes", many(3, 300'000), 128, {1, 1, 1}},
      {"two of 262,144 bytes fill one batch exactly", list({262'144, 262'144}), 128, {2}},
      {"a third register of any size starts a new batch", list({262'144, 262'144, 7}), 128, {2, 1}},
      {"one byte over the limit", list({262'144, 262'145}), 128, {1, 1}},
      {"a register over the limit stays alone", list({600'000, 10}), 128, {1, 1}},
      {"a large register after small ones", list({10, 10, 600'000, 10}), 128, {2, 1, 1}},
      {"count 1", many(3, 20), 1, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    auto batches = batch(c.input, c.max_count);
    EXPECT_EQ(counts(batches), c.expected) << c.name;
    // Concatenated the batches give back the input in order.
    std::vector<Register> joined;
    for (auto& b : batches) joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(joined, c.input) << c.name;
  }
}

TEST(Batch, EncodedSizeIsTheBytesInsideARegistersMessage) {
  test_samples::Gen gen(9);
  std::vector<Register> regs;
  std::size_t total = 0;
  for (int i = 0; i < 50; ++i) {
    regs.push_back(gen.any_reg());
    total += encoded_size(regs.back());
  }
  binary_codec::Writer w;
  messages::PeerMessage(messages::Registers{regs, false}).encode(w);
  // Kind byte, one-byte count, the registers, the final flag.
  EXPECT_EQ(w.size(), 1 + 1 + total + 1);
}

struct RecordingLinks {
  struct Sent {
    std::string target;
    messages::PeerMessage message;
  };
  std::vector<Sent> sent;
  void send_to(std::string_view target, messages::PeerMessage m) {
    sent.push_back({std::string(target), std::move(m)});
  }
};
static_assert(MessageLinks<RecordingLinks>);

std::vector<Register> small(std::size_t n) {
  std::vector<Register> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(of_size(20, i));
  return v;
}

TEST(SendRegisters, FinalFlagAndBatches) {
  struct Case {
    const char* name;
    std::size_t count;
    bool final;
    std::vector<std::pair<std::size_t, bool>> expected;  // registers and final flag per message
  };
  const Case cases[] = {
      {"empty final answer sends one empty final message", 0, true, {{0, true}}},
      {"empty forwarding sends nothing", 0, false, {}},
      {"one batch, final", 5, true, {{5, true}}},
      {"three batches, final only on the last",
       300,
       true,
       {{128, false}, {128, false}, {44, true}}},
      {"three batches forwarded", 300, false, {{128, false}, {128, false}, {44, false}}},
  };
  for (const auto& c : cases) {
    RecordingLinks links;
    send_registers(links, "peer", small(c.count), c.final);
    ASSERT_EQ(links.sent.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < links.sent.size(); ++i) {
      EXPECT_EQ(links.sent[i].target, "peer") << c.name;
      const auto* regs = links.sent[i].message.get_if<messages::Registers>();
      ASSERT_NE(regs, nullptr) << c.name;
      EXPECT_EQ(regs->registers.size(), c.expected[i].first) << c.name << " message " << i;
      EXPECT_EQ(regs->final, c.expected[i].second) << c.name << " message " << i;
    }
  }

  RecordingLinks links;
  send_registers(links, "peer", {}, true);
  binary_codec::Writer w;
  links.sent.at(0).message.encode(w);
  EXPECT_EQ(w.bytes(), (std::vector<std::uint8_t>{0x02, 0x00, 0x01}));
}

}  // namespace
}  // namespace quillmere::protocol::registers
