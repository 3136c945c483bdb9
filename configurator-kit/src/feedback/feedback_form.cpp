// The feedback form's state and checks: topic, text length in characters, e-mail, screenshots.

#include <algorithm>
#include <cstdio>
#include <utility>

#include "quillmere/base/random_uuid.hpp"
#include "quillmere/base/utf8.hpp"
#include "quillmere/configurator_kit/feedback.hpp"

namespace quillmere::configurator_kit {

namespace utf8 = base::utf8;

namespace {

constexpr std::size_t read_piece = 65'536;

// The scalar values of a text; a malformed byte counts as one.
std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  if (!utf8::decode(text, out)) utf8::decode(utf8::lossy(text), out);
  return out;
}

}  // namespace

// ---- screenshots

bool operator==(const FeedbackScreenshot& a, const FeedbackScreenshot& b) {
  const bool same_bytes = a.bytes == b.bytes || (a.bytes && b.bytes && *a.bytes == *b.bytes);
  return a.id == b.id && a.name == b.name && a.format == b.format && same_bytes;
}

std::optional<FeedbackScreenshotFormat> FeedbackScreenshot::detect_format(
    std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t png[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  static constexpr std::uint8_t jpeg[] = {0xFF, 0xD8, 0xFF};
  if (bytes.size() >= 8 && std::equal(std::begin(png), std::end(png), bytes.begin()))
    return FeedbackScreenshotFormat::Png;
  if (bytes.size() >= 3 && std::equal(std::begin(jpeg), std::end(jpeg), bytes.begin()))
    return FeedbackScreenshotFormat::Jpeg;
  return std::nullopt;
}

asio::awaitable<ScreenshotLoad> FeedbackScreenshot::load_async(std::string name,
                                                               ScreenshotOpener opener,
                                                               ScreenshotThumbnailer thumbnailer) {
  if (!opener) co_return ScreenshotLoad{std::nullopt, FeedbackScreenshotFailure::Unreadable};
  auto stream = opener();
  if (!stream || !*stream)
    co_return ScreenshotLoad{std::nullopt, FeedbackScreenshotFailure::Unreadable};
  if (const auto length = (*stream)->length(); length && *length > feedback_max_screenshot_bytes)
    co_return ScreenshotLoad{std::nullopt, FeedbackScreenshotFailure::TooLarge};
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  // One byte past the limit is enough to know a stream of unknown length is too large.
  while (bytes->size() <= feedback_max_screenshot_bytes) {
    const std::size_t want =
        std::min(read_piece, feedback_max_screenshot_bytes + 1 - bytes->size());
    const std::size_t had = bytes->size();
    bytes->resize(had + want);
    auto n = (*stream)->read(std::span(bytes->data() + had, want));
    if (!n) co_return ScreenshotLoad{std::nullopt, FeedbackScreenshotFailure::Unreadable};
    bytes->resize(had + *n);
    if (*n == 0) break;
  }
  stream->reset();
  if (bytes->size() > feedback_max_screenshot_bytes)
    co_return ScreenshotLoad{std::nullopt, FeedbackScreenshotFailure::TooLarge};
  const auto format = detect_format(*bytes);
  if (!format || !thumbnailer || !thumbnailer(*bytes, *format))
    co_return ScreenshotLoad{std::nullopt, FeedbackScreenshotFailure::Unsupported};
  bytes->shrink_to_fit();
  co_return ScreenshotLoad{
      FeedbackScreenshot{base::random_uuid::create(), std::move(name), std::move(bytes), *format},
      std::nullopt};
}

namespace {

class FileStream final : public ScreenshotStream {
 public:
  FileStream(std::FILE* file, std::optional<std::uint64_t> length) : file_(file), length_(length) {}
  ~FileStream() override { std::fclose(file_); }
  std::optional<std::uint64_t> length() const override { return length_; }
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> into) override {
    const std::size_t n = std::fread(into.data(), 1, into.size(), file_);
    if (n == 0 && std::ferror(file_))
      return std::unexpected(std::string("could not read the file"));
    return n;
  }

 private:
  std::FILE* file_;
  std::optional<std::uint64_t> length_;
};

}  // namespace

std::expected<std::unique_ptr<ScreenshotStream>, std::string> ScreenshotStream::open_file(
    const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return std::unexpected("not a file: " + path.string());
  const auto size = std::filesystem::file_size(path, ec);
  std::FILE* file = std::fopen(path.string().c_str(), "rb");
  if (file == nullptr) return std::unexpected("could not open " + path.string());
  return std::make_unique<FileStream>(file, ec ? std::nullopt : std::optional<std::uint64_t>(size));
}

// ---- the form

FeedbackForm::FeedbackForm(std::string app_version, FeedbackSender& sender,
                           DiagnosticsSource diagnostics)
    : app_version_(std::move(app_version)), sender_(sender), diagnostics_(std::move(diagnostics)) {}

std::size_t FeedbackForm::text_length() const {
  return scalars(utf8::trim_white_space(text_)).size();
}

bool FeedbackForm::email_is_valid() const {
  const std::string_view email = utf8::trim_white_space(email_);
  if (email.empty()) return true;
  const auto at = email.find('@');
  if (at == std::string_view::npos || at == 0 || at == email.size() - 1 ||
      email.find('@', at + 1) != std::string_view::npos)
    return false;
  return std::ranges::none_of(scalars(email), utf8::is_white_space);
}

bool FeedbackForm::can_send() const {
  const std::size_t n = text_length();
  return (state_ == FeedbackState::Editing || state_ == FeedbackState::Failed) && topic_ &&
         n >= feedback_min_text && n <= feedback_max_text && email_is_valid();
}

bool FeedbackForm::can_attach_screenshot() const {
  return state_ != FeedbackState::Sending && screenshots_.size() < feedback_max_screenshots;
}

bool FeedbackForm::edit() {
  if (state_ == FeedbackState::Sending) return false;
  if (!submission_id_) submission_id_ = base::random_uuid::create();
  state_ = FeedbackState::Editing;
  failure_.reset();
  return true;
}

void FeedbackForm::select_topic(std::optional<FeedbackTopic> topic) {
  if (topic == topic_ || !edit()) return;
  topic_ = topic;
  if (!diagnostics_chosen_) include_diagnostics_ = topic == FeedbackTopic::Bug;
}

void FeedbackForm::update_text(std::string_view text) {
  const std::string_view trimmed = utf8::trim_white_space(text);
  std::string value(text);
  if (const auto all = scalars(trimmed); all.size() > feedback_max_text) {
    value.clear();
    for (std::size_t i = 0; i < feedback_max_text; ++i) utf8::append(value, all[i]);
  }
  if (value != text_ && edit()) text_ = std::move(value);
}

void FeedbackForm::update_email(std::string_view text) {
  if (text != email_ && edit()) email_ = std::string(text);
}

void FeedbackForm::choose_diagnostics(bool include) {
  if (!edit()) return;
  diagnostics_chosen_ = true;
  include_diagnostics_ = include;
}

bool FeedbackForm::attach_screenshot(FeedbackScreenshot screenshot) {
  if (!can_attach_screenshot() || !edit()) return false;
  screenshots_.push_back(std::move(screenshot));
  return true;
}

void FeedbackForm::remove_screenshot(std::string_view id) {
  const auto it = std::ranges::find(screenshots_, id, &FeedbackScreenshot::id);
  if (it != screenshots_.end() && edit()) screenshots_.erase(it);
}

asio::awaitable<ScreenshotLoad> FeedbackForm::attach_screenshot_async(
    std::string name, ScreenshotOpener opener, ScreenshotThumbnailer thumbnailer) {
  if (!can_attach_screenshot())
    co_return ScreenshotLoad{std::nullopt, FeedbackScreenshotFailure::TooMany};
  auto loading =
      FeedbackScreenshot::load_async(std::move(name), std::move(opener), std::move(thumbnailer));
  ScreenshotLoad load = co_await std::move(loading);
  if (!load.screenshot) co_return load;
  if (!attach_screenshot(*load.screenshot))
    co_return ScreenshotLoad{std::nullopt, FeedbackScreenshotFailure::TooMany};
  co_return load;
}

asio::awaitable<void> FeedbackForm::send_async() {
  if (!can_send() || !topic_ || !submission_id_) co_return;
  state_ = FeedbackState::Sending;
  failure_.reset();
  FeedbackSubmission submission;
  submission.id = *submission_id_;
  submission.app_version = app_version_;
  submission.topic = *topic_;
  submission.text = std::string(utf8::trim_white_space(text_));
  if (const auto email = utf8::trim_white_space(email_); !email.empty())
    submission.email = std::string(email);
  if (include_diagnostics_)
    submission.diagnostics = diagnostics_ ? diagnostics_() : FeedbackDiagnostics::collect();
  submission.screenshots = screenshots_;
  auto sending = sender_.send_async(std::move(submission));
  const std::optional<FeedbackSendFailure> failure = co_await std::move(sending);
  if (failure) {
    failure_ = failure;
    state_ = FeedbackState::Failed;
    co_return;
  }
  topic_.reset();
  text_.clear();
  email_.clear();
  diagnostics_chosen_ = false;
  include_diagnostics_ = false;
  screenshots_.clear();
  submission_id_.reset();
  failure_.reset();
  state_ = FeedbackState::Sent;
}

}  // namespace quillmere::configurator_kit
