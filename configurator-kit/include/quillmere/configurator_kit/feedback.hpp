#pragma once
// Feedback to the vendor: the form behind the feedback page (topic, a text of 50 to 5,000
// characters, an optional reply e-mail, optional technical data, up to three PNG or JPEG
// screenshots of at most 5,000,000 bytes), the submission it builds, and the sender that posts
// it as a multipart form over HTTPS. The form is used from one thread (the UI's) and holds no
// lock; while a send runs it refuses every change.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmere::configurator_kit {

enum class FeedbackTopic : std::uint8_t { Bug = 0, Idea = 1, Question = 2, Other = 3 };
enum class FeedbackScreenshotFormat : std::uint8_t { Png = 0, Jpeg = 1 };
enum class FeedbackScreenshotFailure : std::uint8_t {
  TooMany = 0,
  TooLarge = 1,
  Unsupported = 2,
  Unreadable = 3,
};
enum class FeedbackState : std::uint8_t { Editing = 0, Sending = 1, Sent = 2, Failed = 3 };

// Why a send did not succeed.
enum class FeedbackSendFailure : std::uint8_t {
  Offline = 0,             // the network is down or unreachable
  TimedOut = 1,            // no complete answer within the time-out
  ConnectionFailed = 2,    // any other failure to exchange the request and its answer
  UnexpectedResponse = 3,  // an answer that follows none of the rules
  InvalidMultipart = 4,
  UnexpectedField = 5,
  DuplicateField = 6,
  InvalidFieldEncoding = 7,
  UnknownAppId = 8,
  InvalidSubmissionId = 9,
  InvalidAppVersion = 10,
  InvalidTopic = 11,
  InvalidTextLength = 12,
  InvalidEmail = 13,
  TooManyScreenshots = 14,
  NotFound = 15,
  MethodNotAllowed = 16,
  RequestTooLarge = 17,
  ScreenshotTooLarge = 18,
  InvalidContentType = 19,
  UnsupportedScreenshot = 20,
  RateLimited = 21,
  InternalError = 22,
  Unavailable = 23,
};

inline constexpr std::size_t feedback_max_screenshots = 3;
inline constexpr std::size_t feedback_max_screenshot_bytes = 5'000'000;
inline constexpr std::size_t feedback_min_text = 50;
inline constexpr std::size_t feedback_max_text = 5'000;

using FeedbackBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// A readable file as the page opens it.
class ScreenshotStream {
 public:
  virtual ~ScreenshotStream() = default;
  // The length, when the stream knows it.
  virtual std::optional<std::uint64_t> length() const = 0;
  // Up to into.size() bytes, 0 at the end; a failure to read as its message.
  [[nodiscard]] virtual std::expected<std::size_t, std::string> read(
      std::span<std::uint8_t> into) = 0;

  // A file of the file system, read as it is.
  [[nodiscard]] static std::expected<std::unique_ptr<ScreenshotStream>, std::string> open_file(
      const std::filesystem::path& path);
};

using ScreenshotOpener =
    std::function<std::expected<std::unique_ptr<ScreenshotStream>, std::string>()>;
// Whether the picture decodes (the page makes its thumbnail there).
using ScreenshotThumbnailer =
    std::function<bool(std::span<const std::uint8_t>, FeedbackScreenshotFormat)>;

struct ScreenshotLoad;

// One loaded screenshot.
struct FeedbackScreenshot {
  std::string id;    // a new random GUID, 8-4-4-4-12 lower-case hex
  std::string name;  // the file's own name, no folder
  FeedbackBytes bytes;
  FeedbackScreenshotFormat format = FeedbackScreenshotFormat::Png;

  // Reads the file in pieces of at most 65,536 bytes, refusing more than 5,000,000 bytes (by
  // the stream's length when it knows one, else by what it read), and keeps it when its first
  // bytes are a PNG or JPEG signature and the thumbnailer decodes it.
  static asio::awaitable<ScreenshotLoad> load_async(std::string name, ScreenshotOpener opener,
                                                    ScreenshotThumbnailer thumbnailer);
  // PNG by its 8-byte signature, else JPEG by FF D8 FF; the file name plays no part.
  static std::optional<FeedbackScreenshotFormat> detect_format(std::span<const std::uint8_t> bytes);

  // By value: the same id, name, format and bytes.
  friend bool operator==(const FeedbackScreenshot& a, const FeedbackScreenshot& b);
};

// Exactly one of the two is present.
struct ScreenshotLoad {
  std::optional<FeedbackScreenshot> screenshot;
  std::optional<FeedbackScreenshotFailure> failure;
};

struct FeedbackDiagnostics {
  std::string os;
  std::string os_version;
  std::string architecture;
  std::string language;

  // This PC and this Configurator: the system's name and version (the Windows build says
  // "Windows" and major.minor.build), its processor architecture ("x86_64", "arm64", else the
  // system's own name in lower case) and the texts' language ("ru" or "en").
  static FeedbackDiagnostics collect();
  // The architecture's name as sent, from the system's own name for it.
  static std::string architecture_name(std::string_view machine);

  bool operator==(const FeedbackDiagnostics&) const = default;
};

struct FeedbackSubmission {
  std::string id;  // the same for every retry of one message
  std::string app_id = "quillmere";
  std::string app_version;
  FeedbackTopic topic = FeedbackTopic::Bug;
  std::string text;                  // trimmed
  std::optional<std::string> email;  // trimmed; absent when empty
  std::optional<FeedbackDiagnostics> diagnostics;
  std::vector<FeedbackScreenshot> screenshots;

  bool operator==(const FeedbackSubmission&) const = default;
};

class FeedbackSender {
 public:
  virtual ~FeedbackSender() = default;
  // None: the service accepted the message. Failures come back as values.
  virtual asio::awaitable<std::optional<FeedbackSendFailure>> send_async(
      FeedbackSubmission submission) = 0;
};

class FeedbackForm {
 public:
  using DiagnosticsSource = std::function<FeedbackDiagnostics()>;

  // No diagnostics source: FeedbackDiagnostics::collect.
  FeedbackForm(std::string app_version, FeedbackSender& sender,
               DiagnosticsSource diagnostics = nullptr);

  const std::vector<FeedbackScreenshot>& screenshots() const { return screenshots_; }
  const std::string& text() const { return text_; }
  const std::string& email() const { return email_; }
  FeedbackState state() const { return state_; }
  std::optional<FeedbackSendFailure> failure() const { return failure_; }
  std::optional<FeedbackTopic> topic() const { return topic_; }
  bool include_diagnostics() const { return include_diagnostics_; }
  bool diagnostics_chosen() const { return diagnostics_chosen_; }
  const std::optional<std::string>& submission_id() const { return submission_id_; }

  // Unicode scalar values of the text after trimming white space at both ends.
  std::size_t text_length() const;
  bool email_is_valid() const;
  bool can_send() const;
  bool can_attach_screenshot() const;

  // The gate of every change: false while sending; otherwise makes a submission id when there
  // is none, returns to Editing and clears the failure.
  bool edit();
  void select_topic(std::optional<FeedbackTopic> topic);
  void update_text(std::string_view text);
  void update_email(std::string_view text);
  // The user set the technical-data switch.
  void choose_diagnostics(bool include);
  asio::awaitable<ScreenshotLoad> attach_screenshot_async(std::string name, ScreenshotOpener opener,
                                                          ScreenshotThumbnailer thumbnailer);
  bool attach_screenshot(FeedbackScreenshot screenshot);
  void remove_screenshot(std::string_view id);
  asio::awaitable<void> send_async();

 private:
  std::string app_version_;
  FeedbackSender& sender_;
  DiagnosticsSource diagnostics_;
  std::vector<FeedbackScreenshot> screenshots_;
  std::string text_;
  std::string email_;
  FeedbackState state_ = FeedbackState::Editing;
  std::optional<FeedbackSendFailure> failure_;
  std::optional<FeedbackTopic> topic_;
  bool include_diagnostics_ = false;
  bool diagnostics_chosen_ = false;
  std::optional<std::string> submission_id_;
};

// The request body of a submission: its own texts and the screenshots' bytes, not copied.
struct FeedbackBody {
  std::string boundary;
  std::vector<std::variant<std::string, FeedbackBytes>> pieces;

  std::string content_type() const { return "multipart/form-data; boundary=" + boundary; }
  std::size_t size() const;
  // The whole body in one text (for tests).
  std::string joined() const;
};

// Posts a submission to the feedback service: base address + "v1/feedback", 30 s for the whole
// exchange, no redirects followed, no cookies, no headers of its own.
class HttpFeedbackSender final : public FeedbackSender {
 public:
  struct Settings {
    // An https origin: QUILLMERE_FEEDBACK_URL when set and not empty, else this build's.
    std::string base_address = HttpFeedbackSender::base_address();
    std::chrono::milliseconds timeout{30'000};
    std::optional<std::filesystem::path> trusted_roots;  // none: the system's
  };

  HttpFeedbackSender() : HttpFeedbackSender(Settings{}) {}
  explicit HttpFeedbackSender(Settings settings);
  HttpFeedbackSender(HttpFeedbackSender&&) noexcept;
  // Stops the sends still running and waits for their threads.
  ~HttpFeedbackSender() override;

  // Runs the blocking send on a thread this sender owns and resumes on the caller's executor.
  // Ending the wait (an abort, the caller's loop going) stops the send.
  asio::awaitable<std::optional<FeedbackSendFailure>> send_async(
      FeedbackSubmission submission) override;
  std::optional<FeedbackSendFailure> send(const FeedbackSubmission& submission,
                                          std::stop_token stop = {}) const;

  // The parts in their order, with a new random boundary.
  static FeedbackBody multipart(const FeedbackSubmission& submission);
  // The failure of a rejection code (exact match), UnexpectedResponse for none or another.
  static FeedbackSendFailure rejection(std::optional<std::string_view> code);
  // What an answer of this status and body means: none for an accepted message.
  static std::optional<FeedbackSendFailure> judge(long status, std::string_view body);
  // The build's address, overridden by the environment.
  static std::string base_address();

 private:
  struct Sends;
  static std::optional<FeedbackSendFailure> post(const Settings& settings,
                                                 const FeedbackSubmission& submission,
                                                 std::stop_token stop);

  Settings settings_;
  std::unique_ptr<Sends> sends_;
};

// The topic as sent: "bug", "idea", "question", "other".
std::string_view feedback_topic_name(FeedbackTopic topic);

}  // namespace quillmere::configurator_kit
