#pragma once
// Progress meters and their three renderers: a terminal line rewritten in place,
// plain start lines, and JSON "progress" events.
//
// Advancing a meter is one relaxed atomic add; everything else (drawing, events)
// happens on the renderer's tick. Lock order: the logger's mutex before a
// renderer's mutex, never the other way.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace kelmor::logger {

inline constexpr std::int64_t kNoTotal = -1;

struct ProgressEvent {
  std::uint64_t id = 0;
  std::string phase;
  std::string state;  // "RUNNING" or "STOPPED"
  std::int64_t completedBytes = 0;
  std::optional<std::int64_t> totalBytes;
  std::int64_t bytesPerSecond = 0;
  base::Time timestamp;
  base::json::Value toJSON() const;
};

// WriteDiagnostic("progress", event): the report callback of JSON mode.
base::Status EmitProgress(const ProgressEvent& event);

class ProgressRenderer;

namespace internal {
struct Meter {
  std::atomic<std::int64_t> bytes{0};
  std::string label;
  std::int64_t total = kNoTotal;
  std::chrono::steady_clock::time_point start;
  std::uint64_t id = 0;
  bool finished = false;  // guarded by the renderer's mutex
  std::weak_ptr<ProgressRenderer> renderer;
};
}  // namespace internal

// One meter. An empty handle (no renderer in the context) accepts every call and
// does nothing.
class Progress {
 public:
  Progress() = default;
  explicit operator bool() const { return meter_ != nullptr; }
  void Add(std::int64_t n) const {
    if (meter_) meter_->bytes.fetch_add(n, std::memory_order_relaxed);
  }
  std::int64_t Completed() const {
    return meter_ ? meter_->bytes.load(std::memory_order_relaxed) : 0;
  }
  // Finish prints the final "[+] label" line (terminal mode); Stop does not.
  void Finish() const;
  void Stop() const;
  std::uint64_t id() const { return meter_ ? meter_->id : 0; }

 private:
  friend class ProgressRenderer;
  explicit Progress(std::shared_ptr<internal::Meter> m) : meter_(std::move(m)) {}
  std::shared_ptr<internal::Meter> meter_;
};

class ProgressRenderer : public std::enable_shared_from_this<ProgressRenderer> {
 public:
  using ReportFunc = std::function<base::Status(const ProgressEvent&)>;
  struct Options {
    std::shared_ptr<base::Writer> out;  // terminal and plain modes
    bool color = false;
    bool plain = false;
    ReportFunc report;                // set: JSON mode
    int consoleFd = -1;               // the console `out` writes to, for its width; -1: none
    bool registerWithLogger = false;  // messages pause this renderer (standard error)
    bool startTicker = true;          // tests draw by hand with Draw()
  };

  // Starts the drawing task: every 100 ms in terminal mode, every second otherwise.
  static std::shared_ptr<ProgressRenderer> create(Options options);
  ~ProgressRenderer();
  ProgressRenderer(const ProgressRenderer&) = delete;
  ProgressRenderer& operator=(const ProgressRenderer&) = delete;

  // Stops the drawing task, clears the line and unregisters; once.
  void Close();
  // The first write or report error.
  base::Status Err() const;
  // Draws one frame now (the drawing task does this on every tick).
  void Draw();

  bool jsonMode() const { return static_cast<bool>(report_); }
  bool plainMode() const { return plain_ && !report_; }

  Progress start(std::string label, std::int64_t total);

  // Locks the renderer and clears its line; the lock keeps it from drawing.
  std::unique_lock<std::mutex> pause();

 private:
  friend class Progress;
  explicit ProgressRenderer(Options options);
  void finish(const std::shared_ptr<internal::Meter>& m, bool printFinal);
  void run();
  void clearLocked();
  void writeLocked(std::string_view text);
  int widthLocked() const;
  ProgressEvent eventLocked(const internal::Meter& m, const char* state) const;
  void report(const std::vector<ProgressEvent>& events);

  std::shared_ptr<base::Writer> out_;
  bool color_;
  bool plain_;
  ReportFunc report_;
  int consoleFd_;
  bool registered_;

  mutable std::mutex mu_;
  // JSON mode: taken before mu_ so that events leave in order while the report
  // callback (which takes the logger's mutex) runs without mu_ held.
  std::mutex reportMu_;
  base::Status err_;
  std::uint64_t nextID_ = 1;
  std::vector<std::shared_ptr<internal::Meter>> active_;
  std::size_t width_ = 0;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::thread task_;
  std::once_flag closeOnce_;
};

// Meters of the context's renderer. The label is the context's label override when
// set; without a renderer the handle is empty.
Progress StartProgress(const base::Context& ctx, std::string_view label,
                       std::int64_t total = kNoTotal);
// With worker details asked for and workers > 0: "%s using %d worker(s)".
Progress StartWorkerProgress(const base::Context& ctx, std::string_view label, std::int64_t total,
                             int workers);

// Context values.
base::Context WithRenderer(const base::Context& ctx, std::shared_ptr<ProgressRenderer> r);
std::shared_ptr<ProgressRenderer> RendererFrom(const base::Context& ctx);
base::Context WithProgressLabel(const base::Context& ctx, std::string label);
base::Context WithWorkerDetails(const base::Context& ctx, bool on);
bool WorkerDetailsFrom(const base::Context& ctx);
// The meter the S3 store advances during uploads.
base::Context WithUploadProgress(const base::Context& ctx, Progress meter);
Progress UploadProgressFrom(const base::Context& ctx);

// Adds every successful read to a meter.
class ProgressReader : public base::Reader {
 public:
  ProgressReader(base::Reader& src, Progress meter) : src_(src), meter_(std::move(meter)) {}
  base::Result<std::size_t> read(std::span<unsigned char> buf) override {
    auto n = src_.read(buf);
    if (n && *n > 0) meter_.Add(static_cast<std::int64_t>(*n));
    return n;
  }

 private:
  base::Reader& src_;
  Progress meter_;
};

// Choosing the renderer of a command.
enum class RendererKind { None, JSON, Plain, Terminal };
struct RendererChoice {
  std::string_view progress = "auto";  // --progress: auto, plain or off
  bool json = false;                   // --format json
  bool stderrIsTerminal = false;
  std::string_view term;  // $TERM
};
// None for --progress off or a level that shows no progress; JSON events in JSON
// mode; plain lines for --progress plain, for a non-console and for TERM=dumb;
// otherwise the live line.
RendererKind ChooseRenderer(const RendererChoice& choice);
// A renderer of that kind on standard error (nullptr for None). The live one is
// coloured when the colour mode allows and pauses for the logger's messages.
std::shared_ptr<ProgressRenderer> NewRenderer(RendererKind kind);
// ChooseRenderer with the real standard error and TERM, then NewRenderer.
std::shared_ptr<ProgressRenderer> SelectRenderer(std::string_view progress, bool json);

// The progress line of a meter group (label, completed, total or kNoTotal, elapsed,
// width), and byte amounts as 1.50M.
std::string progressLine(std::string_view label, std::int64_t completed, std::int64_t total,
                         std::chrono::nanoseconds elapsed, int width);
std::string formatBytes(double bytes);

}  // namespace kelmor::logger
