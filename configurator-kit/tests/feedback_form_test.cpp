// The feedback form: what may be sent and when, the screenshots it accepts, and what a send
// keeps or clears.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <deque>

#include "quillmere/configurator_kit/feedback.hpp"

namespace quillmere::configurator_kit {
namespace {

using Failure = FeedbackScreenshotFailure;

template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await std::move(op); }, asio::detached);
  io.run();
  return std::move(*out);
}

void run(asio::awaitable<void> op) {
  asio::io_context io;
  asio::co_spawn(io, std::move(op), asio::detached);
  io.run();
}

class FakeSender final : public FeedbackSender {
 public:
  std::deque<std::optional<FeedbackSendFailure>> answers;
  std::vector<FeedbackSubmission> sent;
  std::function<void()> during;  // runs while the form is sending

  asio::awaitable<std::optional<FeedbackSendFailure>> send_async(FeedbackSubmission s) override {
    sent.push_back(std::move(s));
    if (during) during();
    auto answer = answers.empty() ? std::nullopt : answers.front();
    if (!answers.empty()) answers.pop_front();
    co_return answer;
  }
};

const FeedbackDiagnostics diagnostics{"Linux", "6.1.0", "x86_64", "en"};

struct Form : ::testing::Test {
  FakeSender sender;
  FeedbackForm form{"1.2.3", sender, [] { return diagnostics; }};
};

// A stream over bytes that may hide its length and records how much each read asked for.
class MemoryStream final : public ScreenshotStream {
 public:
  MemoryStream(std::vector<std::uint8_t> bytes, bool known, std::vector<std::size_t>* asks,
               bool fail = false)
      : bytes_(std::move(bytes)), known_(known), asks_(asks), fail_(fail) {}
  std::optional<std::uint64_t> length() const override {
    return known_ ? std::optional<std::uint64_t>(bytes_.size()) : std::nullopt;
  }
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> into) override {
    if (fail_) return std::unexpected(std::string("device gone"));
    if (asks_) asks_->push_back(into.size());
    const std::size_t n = std::min(into.size(), bytes_.size() - at_);
    std::copy_n(bytes_.begin() + at_, n, into.begin());
    at_ += n;
    return n;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  bool known_;
  std::vector<std::size_t>* asks_;
  bool fail_;
  std::size_t at_ = 0;
};

std::vector<std::uint8_t> png(std::size_t size) {
  std::vector<std::uint8_t> b(size, 0);
  const std::uint8_t sig[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::copy(std::begin(sig), std::end(sig), b.begin());
  return b;
}

ScreenshotOpener opener_of(std::vector<std::uint8_t> bytes, bool known = true,
                           std::vector<std::size_t>* asks = nullptr, int* opened = nullptr) {
  return [=]() -> std::expected<std::unique_ptr<ScreenshotStream>, std::string> {
    if (opened) ++*opened;
    return std::make_unique<MemoryStream>(bytes, known, asks);
  };
}

const ScreenshotThumbnailer decodes = [](auto, auto) { return true; };

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(Form, CountsTheTrimmedTextInScalarValuesAndKeepsTheFirst5000) {
  form.select_topic(FeedbackTopic::Idea);
  struct Case {
    const char* name;
    std::string text;
    std::size_t length;
    bool can_send;
  };
  const Case cases[] = {
      {"49 after trimming", "  " + std::string(49, 'a') + "\n", 49, false},
      {"50", std::string(50, 'a'), 50, true},
      {"5,000", std::string(5000, 'a'), 5000, true},
      {"25 emoji outside the BMP", repeat("\xF0\x9F\x98\x80", 25), 25, false},
      {"50 emoji", repeat("\xF0\x9F\x98\x80", 50), 50, true},
      {"60 spaces", std::string(60, ' '), 0, false},
      {"no-break spaces around", "\xC2\xA0" + std::string(50, 'b') + "\xE2\x80\x83", 50, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    form.update_text(c.text);
    EXPECT_EQ(form.text(), c.text);  // kept as typed
    EXPECT_EQ(form.text_length(), c.length);
    EXPECT_EQ(form.can_send(), c.can_send);
  }
  // Pasting 6,000 characters (with spaces around) keeps the first 5,000 of the trimmed text.
  const std::string long_text = repeat("\xD0\xAF", 3000) + std::string(3000, 'z');
  form.update_text("   " + long_text + "  ");
  EXPECT_EQ(form.text(), repeat("\xD0\xAF", 3000) + std::string(2000, 'z'));
  EXPECT_EQ(form.text_length(), 5000u);
  EXPECT_TRUE(form.can_send());
}

TEST_F(Form, AcceptsAnEmptyEmailOrOneWithASingleAtInside) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},       {"   ", true},     {"a@b", true},   {" a@b.example ", true},
      {"@b", false},    {"a@", false},     {"a@@b", false}, {"a@b@c", false},
      {"a b@c", false}, {"a@b\tc", false}, {"ab", false},   {"a@b\xE2\x80\x83x", false},
  };
  for (const auto& [email, valid] : cases) {
    SCOPED_TRACE(email);
    form.update_email(email);
    EXPECT_EQ(form.email(), email);
    EXPECT_EQ(form.email_is_valid(), valid);
  }
  form.select_topic(FeedbackTopic::Bug);
  form.update_text(std::string(50, 'a'));
  form.update_email("a@@b");
  EXPECT_FALSE(form.can_send());
}

TEST_F(Form, TheTopicSetsTechnicalDataUntilTheUserChoosesIt) {
  EXPECT_FALSE(form.submission_id());
  form.select_topic(FeedbackTopic::Bug);
  EXPECT_TRUE(form.include_diagnostics());
  ASSERT_TRUE(form.submission_id());  // the first change makes the id
  const std::string id = *form.submission_id();
  form.select_topic(FeedbackTopic::Idea);
  EXPECT_FALSE(form.include_diagnostics());
  form.choose_diagnostics(true);
  form.select_topic(FeedbackTopic::Question);
  EXPECT_TRUE(form.include_diagnostics());
  form.select_topic(FeedbackTopic::Bug);
  form.choose_diagnostics(false);
  form.select_topic(FeedbackTopic::Other);
  form.select_topic(FeedbackTopic::Bug);
  EXPECT_FALSE(form.include_diagnostics());
  EXPECT_EQ(form.submission_id(), id);
}

TEST_F(Form, LoadsPngAndJpegOfAtMost5000000BytesByTheirFirstBytes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool known_length;
    std::optional<Failure> failure;
    std::optional<FeedbackScreenshotFormat> format;
  };
  std::vector<std::uint8_t> text(100, 'x');
  std::vector<std::uint8_t> short_signature = png(8);
  short_signature.pop_back();
  const Case cases[] = {
      {"5,000,000-byte PNG", png(5'000'000), true, std::nullopt, FeedbackScreenshotFormat::Png},
      {"5,000,001 bytes", png(5'000'001), true, Failure::TooLarge, std::nullopt},
      {"5,000,001 bytes of unknown length", png(5'000'001), false, Failure::TooLarge, std::nullopt},
      {"JPEG", {0xFF, 0xD8, 0xFF, 0xE0}, false, std::nullopt, FeedbackScreenshotFormat::Jpeg},
      {"text", text, true, Failure::Unsupported, std::nullopt},
      {"7 bytes of a PNG signature", short_signature, true, Failure::Unsupported, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> asks;
    const auto load = run(FeedbackScreenshot::load_async(
        "shot.jpg", opener_of(c.bytes, c.known_length, &asks), decodes));
    EXPECT_EQ(load.failure, c.failure);
    ASSERT_EQ(load.screenshot.has_value(), !c.failure);
    if (load.screenshot) {
      EXPECT_EQ(load.screenshot->format, *c.format);  // a .jpg name holding a PNG is a PNG
      EXPECT_EQ(load.screenshot->name, "shot.jpg");
      EXPECT_EQ(*load.screenshot->bytes, c.bytes);
      EXPECT_EQ(load.screenshot->id.size(), 36u);
    }
    // Reads of at most 65,536 bytes, never asking past the limit's first extra byte.
    std::size_t asked_total = 0;
    for (std::size_t ask : asks) {
      EXPECT_LE(ask, 65'536u);
      asked_total += ask;
    }
    EXPECT_LE(asked_total, 5'000'001u + 65'536u);
  }
  // The thumbnailer's refusal, and a file that cannot be opened or read.
  EXPECT_EQ(
      run(FeedbackScreenshot::load_async("a", opener_of(png(20)), [](auto, auto) { return false; }))
          .failure,
      Failure::Unsupported);
  const ScreenshotOpener refused =
      []() -> std::expected<std::unique_ptr<ScreenshotStream>, std::string> {
    return std::unexpected(std::string("access denied"));
  };
  EXPECT_EQ(run(FeedbackScreenshot::load_async("a", refused, decodes)).failure,
            Failure::Unreadable);
  const ScreenshotOpener broken =
      []() -> std::expected<std::unique_ptr<ScreenshotStream>, std::string> {
    return std::make_unique<MemoryStream>(png(20), true, nullptr, true);
  };
  EXPECT_EQ(run(FeedbackScreenshot::load_async("a", broken, decodes)).failure, Failure::Unreadable);
}

TEST_F(Form, AFourthScreenshotIsRefusedBeforeItsFileIsOpened) {
  int opened = 0;
  for (int i = 0; i < 3; ++i) {
    const auto load = run(
        form.attach_screenshot_async("s.png", opener_of(png(10), true, nullptr, &opened), decodes));
    ASSERT_TRUE(load.screenshot);
  }
  EXPECT_FALSE(form.can_attach_screenshot());
  const auto fourth = run(
      form.attach_screenshot_async("s.png", opener_of(png(10), true, nullptr, &opened), decodes));
  EXPECT_EQ(fourth.failure, Failure::TooMany);
  EXPECT_EQ(opened, 3);
  const std::string second = form.screenshots()[1].id;
  form.remove_screenshot(second);
  ASSERT_EQ(form.screenshots().size(), 2u);
  EXPECT_TRUE(std::ranges::none_of(form.screenshots(), [&](auto& s) { return s.id == second; }));
  form.remove_screenshot("no such id");
  EXPECT_EQ(form.screenshots().size(), 2u);
}

TEST_F(Form, AFailedSendKeepsEverythingAndItsIdAndASuccessClearsTheForm) {
  const auto shot = run(FeedbackScreenshot::load_async("mine.png", opener_of(png(30)), decodes));
  form.select_topic(FeedbackTopic::Bug);
  form.update_text("  " + std::string(60, 't') + "  ");
  form.update_email(" me@example.org ");
  ASSERT_TRUE(form.attach_screenshot(*shot.screenshot));
  const std::string id = *form.submission_id();

  // While the send runs, nothing may change.
  sender.during = [&] {
    EXPECT_EQ(form.state(), FeedbackState::Sending);
    EXPECT_FALSE(form.edit());
    EXPECT_FALSE(form.can_attach_screenshot());
    EXPECT_FALSE(form.can_send());
    form.update_text("changed while sending, changed while sending, changed while sending");
    form.select_topic(FeedbackTopic::Idea);
  };
  sender.answers = {FeedbackSendFailure::RateLimited, FeedbackSendFailure::Offline, std::nullopt};
  run(form.send_async());
  EXPECT_EQ(form.state(), FeedbackState::Failed);
  EXPECT_EQ(form.failure(), FeedbackSendFailure::RateLimited);
  EXPECT_EQ(form.topic(), FeedbackTopic::Bug);
  EXPECT_TRUE(form.can_send());  // straight from Failed

  ASSERT_EQ(sender.sent.size(), 1u);
  const FeedbackSubmission first = sender.sent[0];
  EXPECT_EQ(first.id, id);
  EXPECT_EQ(first.app_id, "quillmere");
  EXPECT_EQ(first.app_version, "1.2.3");
  EXPECT_EQ(first.topic, FeedbackTopic::Bug);
  EXPECT_EQ(first.text, std::string(60, 't'));
  EXPECT_EQ(first.email, "me@example.org");
  EXPECT_EQ(first.diagnostics, diagnostics);
  EXPECT_EQ(first.screenshots, form.screenshots());

  run(form.send_async());  // unchanged: the same id again
  ASSERT_EQ(sender.sent.size(), 2u);
  EXPECT_EQ(sender.sent[1], first);
  // Any change returns a failed form to Editing, keeping the id.
  form.update_email("");
  EXPECT_EQ(form.state(), FeedbackState::Editing);
  EXPECT_FALSE(form.failure());
  EXPECT_EQ(form.submission_id(), id);

  sender.during = nullptr;
  run(form.send_async());
  ASSERT_EQ(sender.sent.size(), 3u);
  EXPECT_EQ(sender.sent[2].id, id);
  EXPECT_FALSE(sender.sent[2].email);  // blank: absent
  EXPECT_EQ(form.state(), FeedbackState::Sent);
  EXPECT_FALSE(form.topic());
  EXPECT_TRUE(form.text().empty());
  EXPECT_TRUE(form.screenshots().empty());
  EXPECT_FALSE(form.include_diagnostics());
  EXPECT_FALSE(form.submission_id());
  EXPECT_FALSE(form.can_send());

  form.select_topic(FeedbackTopic::Other);
  ASSERT_TRUE(form.submission_id());
  EXPECT_NE(*form.submission_id(), id);
  EXPECT_EQ(form.state(), FeedbackState::Editing);
  EXPECT_FALSE(form.include_diagnostics());
}

TEST_F(Form, SendsNoTechnicalDataUnlessIncludedAndNothingWhenItCannotSend) {
  run(form.send_async());
  EXPECT_TRUE(sender.sent.empty());
  form.select_topic(FeedbackTopic::Idea);
  form.update_text(std::string(50, 'i'));
  run(form.send_async());
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_FALSE(sender.sent[0].diagnostics);
  EXPECT_FALSE(sender.sent[0].email);
}

TEST(FeedbackDiagnostics, NamesTheArchitectureAsSent) {
  EXPECT_EQ(FeedbackDiagnostics::architecture_name("x86_64"), "x86_64");
  EXPECT_EQ(FeedbackDiagnostics::architecture_name("AMD64"), "x86_64");
  EXPECT_EQ(FeedbackDiagnostics::architecture_name("aarch64"), "arm64");
  EXPECT_EQ(FeedbackDiagnostics::architecture_name("ARM"), "arm");
  const auto here = FeedbackDiagnostics::collect();
  EXPECT_FALSE(here.os.empty());
  EXPECT_FALSE(here.os_version.empty());
  EXPECT_TRUE(here.language == "en" || here.language == "ru");
}

}  // namespace
}  // namespace quillmere::configurator_kit
