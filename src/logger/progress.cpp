/*
 * Draws and reports progress meters. start creates a Meter that points back to the renderer
 * through a weak pointer, and Progress::Finish and Stop route to finish. A renderer works in one
 * of three modes. Report mode turns each start, tick and finish into a ProgressEvent for a
 * callback. Plain mode prints one line per start. Terminal mode redraws one live line in place
 * with carriage returns. An optional ticker thread calls Draw until Close, and meters sharing a
 * label are drawn as one group.
 */
#include "logger/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "base/format.hpp"
#include "logger/display.hpp"
#include "logger/logger.hpp"

namespace kelmor::logger {

namespace internal {
void registerRenderer(ProgressRenderer* r);
void unregisterRenderer(ProgressRenderer* r);
}  // namespace internal

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kReset = "\x1b[0m";

struct ProgressLabelValue {
  std::string label;
};
struct WorkerDetailsValue {
  bool on = false;
};
struct UploadProgressValue {
  Progress meter;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

base::json::Value ProgressEvent::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["id"] = id;
  v["phase"] = phase;
  v["state"] = state;
  v["completed_bytes"] = completedBytes;
  // An unknown total is written as JSON null rather than left out.
  v["total_bytes"] = totalBytes ? base::json::Value(*totalBytes) : base::json::Value(nullptr);
  v["bytes_per_second"] = bytesPerSecond;
  v["timestamp"] = base::formatRFC3339(timestamp);
  return v;
}

base::Status EmitProgress(const ProgressEvent& event) {
  return WriteDiagnostic("progress", event.toJSON());
}

std::string formatBytes(double bytes) {
  // Each unit is a power of 1024, and the loop stops at index 6 so the unit never goes past E.
  // 1536 gives "1.50K"; 1023 gives "1023.00B".
  static constexpr char units[] = "BKMGTPE";
  int u = 0;
  while (bytes >= 1024 && u < 6) {
    bytes /= 1024;
    ++u;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.2f%c", bytes, units[u]);
  return buf;
}

std::string progressLine(std::string_view label, std::int64_t completed, std::int64_t total,
                         std::chrono::nanoseconds elapsed, int width) {
  const long W = width;
  std::string L(label);
  double secs = std::chrono::duration<double>(elapsed).count();
  // The rate is the average since the start, not a recent rate; zero elapsed gives 0.
  double rate = secs > 0 ? static_cast<double>(completed) / secs : 0;

  if (total >= 0) {
    // A zero total counts as complete, and overshoot is clamped: 150 of 100 shows 100.00%.
    double f = total == 0 ? 1.0
                          : std::clamp(static_cast<double>(completed) / static_cast<double>(total),
                                       0.0, 1.0);
    std::string F = base::Sprintf("[%.2f%%] [%s/%s] [%s/s]", 100 * f,
                                  formatBytes(static_cast<double>(completed)),
                                  formatBytes(static_cast<double>(total)), formatBytes(rate));
    const long lenF = static_cast<long>(F.size());
    // The line is "[+] " + label + " [" + bar + "] " + F, which has 8 fixed columns, so the bar
    // takes whatever the label and F leave. With a width below 1 nothing is fitted, and the bar
    // stays at 16 cells.
    long bar = 16;
    if (W >= 1) {
      // With fewer than 4 columns of label room, the label and bar are dropped. F alone is tried
      // first, then only the percentage and rate, cut to the width as a last resort.
      if (W - lenF - 17 < 4) {
        std::string s = "[+] " + F;
        if (static_cast<long>(s.size()) <= W) return s;
        s = base::Sprintf("[+] [%.2f%%] [%s/s]", 100 * f, formatBytes(rate));
        if (static_cast<long>(s.size()) > W) s.resize(static_cast<std::size_t>(W));
        return s;
      }
      // A long label is cut to W - lenF - 20 characters plus "...", which leaves a 9-cell bar.
      // With W 79 and a 40-column F, a 30-character label becomes 19 characters plus "...", and
      // the bar gets 79 - 22 - 40 - 8 = 9 cells.
      if (static_cast<long>(L.size()) > W - lenF - 17)
        L = L.substr(0, static_cast<std::size_t>(W - lenF - 20)) + "...";
      bar = W - static_cast<long>(L.size()) - lenF - 8;
    }
    auto filled = static_cast<long>(f * static_cast<double>(bar));
    std::string b(static_cast<std::size_t>(filled), '#');
    b.resize(static_cast<std::size_t>(bar), ' ');
    return "[+] " + L + " [" + b + "] " + F;
  }

  bool spinning =
      L == "Scanning" || L.starts_with("Scanning (") || L.starts_with("Scanning using ");
  char spinChar = 0;
  std::string spin;
  if (spinning) {
    auto steps = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100;
    spinChar = "-\\|/"[((steps % 4) + 4) % 4];
    spin = std::string(" [") + spinChar + "]";
  }
  std::string bytes;
  // Byte counts appear only once something has been counted.
  if (completed > 0)
    bytes = base::Sprintf(" [%s] [%s/s]", formatBytes(static_cast<double>(completed)),
                          formatBytes(rate));
  if (W > 0) {
    // This is the room left for the label after "[+] ", the spinner and the counts. Under 4
    // columns the counts are dropped first. The label is then cut with "...", or dropped when 3 or
    // fewer columns remain.
    long room = W - 4 - static_cast<long>(spin.size()) - static_cast<long>(bytes.size());
    if (room < 4) {
      bytes.clear();
      room = W - 4 - static_cast<long>(spin.size());
    }
    if (static_cast<long>(L.size()) > room)
      L = room <= 3 ? std::string() : L.substr(0, static_cast<std::size_t>(room - 3)) + "...";
  }
  std::string line = "[+] " + L + spin + bytes;
  // A display of 1 to 7 columns shows only the spinner character.
  if (W >= 1 && W <= 7 && spinning) line = std::string(1, spinChar);
  if (W >= 1 && static_cast<long>(line.size()) > W) line.resize(static_cast<std::size_t>(W));
  return line;
}

// ---- meters ----

void Progress::Finish() const {
  // A default Progress has no meter, and a meter whose renderer is gone is ignored. Finish prints
  // the final label line; Stop ends without it.
  if (!meter_) return;
  if (auto r = meter_->renderer.lock()) r->finish(meter_, true);
}

void Progress::Stop() const {
  if (!meter_) return;
  if (auto r = meter_->renderer.lock()) r->finish(meter_, false);
}

// ---- renderer ----

ProgressRenderer::ProgressRenderer(Options o)
    : out_(std::move(o.out)),
      color_(o.color),
      plain_(o.plain),
      report_(std::move(o.report)),
      consoleFd_(o.consoleFd),
      registered_(o.registerWithLogger && !o.report && !o.plain) {}

std::shared_ptr<ProgressRenderer> ProgressRenderer::create(Options options) {
  bool ticker = options.startTicker;
  // Created as a shared_ptr first, so weak_from_this in start works. Only a terminal renderer (not
  // report, not plain, asked to register) registers with the logger. The ticker thread holds a raw
  // pointer, so Close, which the destructor also runs, joins it before the renderer is freed.
  std::shared_ptr<ProgressRenderer> r(new ProgressRenderer(std::move(options)));
  if (r->registered_) internal::registerRenderer(r.get());
  if (ticker) r->task_ = std::thread([p = r.get()] { p->run(); });
  return r;
}

ProgressRenderer::~ProgressRenderer() { Close(); }

void ProgressRenderer::run() {
  // Report and plain renderers tick once a second; the live line ticks ten times a second.
  const auto tick =
      (report_ || plain_) ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(100);
  std::unique_lock lock(stopMu_);
  while (!stop_) {
    // wait_for returns early once Close sets stop_. The stop mutex is released while drawing, so
    // Close never waits behind a draw.
    if (stopCv_.wait_for(lock, tick, [this] { return stop_; })) break;
    lock.unlock();
    Draw();
    lock.lock();
  }
}

void ProgressRenderer::Close() {
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lock(stopMu_);
      stop_ = true;
    }
    stopCv_.notify_all();
    // The ticker is joined before the final clear, so no draw can repaint the line afterwards.
    // call_once makes a repeated Close, as from the destructor, do nothing.
    if (task_.joinable()) task_.join();
    {
      std::lock_guard lock(mu_);
      clearLocked();
    }
    if (registered_) internal::unregisterRenderer(this);
  });
}

base::Status ProgressRenderer::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void ProgressRenderer::writeLocked(std::string_view text) {
  if (!out_) return;
  auto st =
      out_->write(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  // Only the first write failure is kept for Err; later writes are still attempted.
  if (!st && err_) err_ = st;
}

void ProgressRenderer::clearLocked() {
  // Only the live line is ever cleared; width_ 0 means nothing is on screen. Spaces over the drawn
  // width, between two carriage returns, erase the line.
  if (report_ || plain_ || width_ == 0) return;
  std::string s = "\r" + std::string(width_, ' ') + "\r";
  writeLocked(s);
  width_ = 0;
}

int ProgressRenderer::widthLocked() const {
  if (consoleFd_ >= 0) {
    struct winsize ws {};
    // Uses four fifths of the console: 100 columns give 80. With no console, a failed query or
    // fewer than 2 columns, the width is 79.
    if (::ioctl(consoleFd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 2)
      return std::max(1, ws.ws_col * 4 / 5);
  }
  return 79;
}

ProgressEvent ProgressRenderer::eventLocked(const internal::Meter& m, const char* state) const {
  ProgressEvent e;
  e.id = m.id;
  e.phase = m.label;
  e.state = state;
  e.completedBytes = m.bytes.load(std::memory_order_relaxed);
  if (m.total >= 0) e.totalBytes = m.total;
  double secs = seconds(Clock::now() - m.start);
  // The average rate since the meter started, truncated to whole bytes per second.
  e.bytesPerSecond =
      secs > 0 ? static_cast<std::int64_t>(static_cast<double>(e.completedBytes) / secs) : 0;
  e.timestamp = base::Time::now();
  return e;
}

void ProgressRenderer::report(const std::vector<ProgressEvent>& events) {
  for (const auto& e : events) {
    {
      std::lock_guard lock(mu_);
      // After a report fails, no more events are sent. The callback runs without mu_ held, and the
      // callers hold reportMu_ to keep events in order.
      if (!err_) return;
    }
    auto st = report_(e);
    if (!st) {
      std::lock_guard lock(mu_);
      if (err_) err_ = st;
      return;
    }
  }
}

std::unique_lock<std::mutex> ProgressRenderer::pause() {
  std::unique_lock lock(mu_);
  // The returned lock keeps mu_ held, so draws, starts and finishes wait until the caller releases
  // it.
  clearLocked();
  return lock;
}

Progress ProgressRenderer::start(std::string label, std::int64_t total) {
  auto m = std::make_shared<internal::Meter>();
  // The label is escaped once here, so every later line and event shows the escaped text. A
  // negative total means unknown.
  m->label = displayText(label);
  m->total = total < 0 ? kNoTotal : total;
  m->start = Clock::now();
  m->renderer = weak_from_this();
  if (report_) {
    std::lock_guard order(reportMu_);
    std::vector<ProgressEvent> events;
    {
      std::lock_guard lock(mu_);
      m->id = nextID_++;
      active_.push_back(m);
      // The RUNNING event is built under mu_ but sent only after mu_ is released.
      events.push_back(eventLocked(*m, "RUNNING"));
    }
    report(events);
    return Progress(m);
  }
  std::lock_guard lock(mu_);
  m->id = nextID_++;
  if (plain_) {
    // Plain mode prints each start once and stops printing after a write has failed.
    if (err_) writeLocked("[+] " + m->label + "\n");
  } else {
    bool grouped = std::any_of(active_.begin(), active_.end(),
                               [&](const auto& a) { return a->label == m->label; });
    // A meter whose label is already active joins that group without a new header line; Draw then
    // shows "(n jobs)".
    if (!grouped) {
      clearLocked();
      std::string text = "[+] " + m->label;
      writeLocked(color_ ? std::string(kCyan) + text + std::string(kReset) : text);
      // width_ counts only visible characters, since colour codes take no columns.
      width_ = text.size();
    }
  }
  active_.push_back(m);
  return Progress(m);
}

void ProgressRenderer::finish(const std::shared_ptr<internal::Meter>& m, bool printFinal) {
  if (report_) {
    std::lock_guard order(reportMu_);
    std::vector<ProgressEvent> events;
    {
      std::lock_guard lock(mu_);
      // The finished flag makes a second Finish or Stop do nothing.
      if (m->finished) return;
      m->finished = true;
      events.push_back(eventLocked(*m, "STOPPED"));
      std::erase(active_, m);
    }
    report(events);
    return;
  }
  std::lock_guard lock(mu_);
  if (m->finished) return;
  m->finished = true;
  if (plain_) {
    std::erase(active_, m);
    return;
  }
  bool groupGoesOn = std::any_of(active_.begin(), active_.end(), [&](const auto& a) {
    return a != m && !a->finished && a->label == m->label;
  });
  // The line stays while another unfinished meter shares the label. Finished members stay listed
  // so their bytes keep counting. When the last member ends, the whole group is removed.
  if (groupGoesOn) return;
  clearLocked();
  if (printFinal) {
    std::string text = "[+] " + m->label;
    writeLocked((color_ ? std::string(kCyan) + text + std::string(kReset) : text) + "\n");
  }
  std::erase_if(active_, [&](const auto& a) { return a->label == m->label; });
  if (active_.empty()) clearLocked();
}

void ProgressRenderer::Draw() {
  // Plain mode prints nothing on ticks.
  if (plain_ && !report_) return;
  if (report_) {
    std::lock_guard order(reportMu_);
    std::vector<ProgressEvent> events;
    {
      std::lock_guard lock(mu_);
      for (const auto& m : active_)
        if (!m->finished) events.push_back(eventLocked(*m, "RUNNING"));
    }
    report(events);
    return;
  }
  std::lock_guard lock(mu_);
  std::shared_ptr<internal::Meter> latest;
  for (const auto& m : active_)
    if (!m->finished && (!latest || m->start >= latest->start)) latest = m;
  if (!latest) return;
  int members = 0;
  std::int64_t completed = 0, total = 0;
  bool totalKnown = true;
  auto earliest = latest->start;
  for (const auto& m : active_) {
    if (m->label != latest->label) continue;
    ++members;
    completed += m->bytes.load(std::memory_order_relaxed);
    // One member without a total makes the group's total unknown, and elapsed time runs from the
    // earliest member's start. Example: members at 10 and 30 of 100 bytes show "Uploading (2
    // jobs)" with 40 of 200 bytes, 20.00%.
    if (m->total < 0)
      totalKnown = false;
    else
      total += m->total;
    earliest = std::min(earliest, m->start);
  }
  std::string label = latest->label;
  if (members > 1) label = base::Sprintf("%s (%d jobs)", label, members);
  std::string line = progressLine(label, completed, totalKnown ? total : kNoTotal,
                                  Clock::now() - earliest, widthLocked());
  clearLocked();
  writeLocked(color_ ? std::string(kCyan) + line + std::string(kReset) : line);
  width_ = line.size();
}

// ---- context ----

base::Context WithRenderer(const base::Context& ctx, std::shared_ptr<ProgressRenderer> r) {
  return ctx.withValue(std::move(r));
}

std::shared_ptr<ProgressRenderer> RendererFrom(const base::Context& ctx) {
  return ctx.value<ProgressRenderer>();
}

base::Context WithProgressLabel(const base::Context& ctx, std::string label) {
  return ctx.withValue(std::make_shared<ProgressLabelValue>(ProgressLabelValue{std::move(label)}));
}

base::Context WithWorkerDetails(const base::Context& ctx, bool on) {
  return ctx.withValue(std::make_shared<WorkerDetailsValue>(WorkerDetailsValue{on}));
}

bool WorkerDetailsFrom(const base::Context& ctx) {
  auto v = ctx.value<WorkerDetailsValue>();
  return v && v->on;
}

base::Context WithUploadProgress(const base::Context& ctx, Progress meter) {
  return ctx.withValue(
      std::make_shared<UploadProgressValue>(UploadProgressValue{std::move(meter)}));
}

Progress UploadProgressFrom(const base::Context& ctx) {
  auto v = ctx.value<UploadProgressValue>();
  return v ? v->meter : Progress();
}

Progress StartProgress(const base::Context& ctx, std::string_view label, std::int64_t total) {
  std::string l(label);
  // A label set on the context replaces the caller's label, including any worker suffix. The debug
  // line is logged even when there is no renderer, and an empty Progress is returned.
  if (auto o = ctx.value<ProgressLabelValue>()) l = o->label;
  std::string lowered = l;
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Debug("starting " + lowered);
  auto r = RendererFrom(ctx);
  if (!r) return Progress();
  return r->start(std::move(l), total);
}

Progress StartWorkerProgress(const base::Context& ctx, std::string_view label, std::int64_t total,
                             int workers) {
  if (WorkerDetailsFrom(ctx) && workers > 0) {
    // For example, "Scanning" with 4 workers becomes "Scanning using 4 workers", which
    // progressLine still treats as a scanning label and gives a spinner.
    std::string l =
        base::Sprintf("%s using %d %s", label, workers, workers == 1 ? "worker" : "workers");
    return StartProgress(ctx, l, total);
  }
  return StartProgress(ctx, label, total);
}

// ---- choosing a renderer ----

RendererKind ChooseRenderer(const RendererChoice& c) {
  // The order matters. "off", or a level above info, rules out progress entirely. JSON wins over
  // plain. A live line needs standard error to be a terminal whose TERM is not dumb.
  if (c.progress == "off" || !ProgressEnabled()) return RendererKind::None;
  if (c.json) return RendererKind::JSON;
  if (c.progress == "plain") return RendererKind::Plain;
  if (c.stderrIsTerminal && c.term != "dumb") return RendererKind::Terminal;
  return RendererKind::Plain;
}

std::shared_ptr<ProgressRenderer> NewRenderer(RendererKind kind) {
  ProgressRenderer::Options o;
  switch (kind) {
    case RendererKind::None:
      return nullptr;
    case RendererKind::JSON:
      // JSON events go through the logger's diagnostic output, wherever SetDiagnosticOutput points
      // it.
      o.report = EmitProgress;
      break;
    case RendererKind::Plain:
      o.out = std::make_shared<base::FdWriter>(2);
      o.plain = true;
      break;
    case RendererKind::Terminal:
      o.out = std::make_shared<base::FdWriter>(2);
      // Only the terminal renderer measures descriptor 2 and registers with the logger, so that
      // messages pause it.
      o.color = ColorEnabled(true);
      o.consoleFd = 2;
      o.registerWithLogger = true;
      break;
  }
  return ProgressRenderer::create(std::move(o));
}

std::shared_ptr<ProgressRenderer> SelectRenderer(std::string_view progress, bool json) {
  const char* term = std::getenv("TERM");
  RendererChoice c;
  c.progress = progress;
  c.json = json;
  c.stderrIsTerminal = ::isatty(2) == 1;
  // An unset TERM counts as empty, which is not "dumb".
  c.term = term ? term : "";
  return NewRenderer(ChooseRenderer(c));
}

}  // namespace kelmor::logger
