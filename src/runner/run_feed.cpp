#include "runner/run_feed.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>

#include "runner/run_terminal.hpp"

namespace vintrel {

bool is_output_line(std::string_view message) {
  return message.starts_with("[OUT] ") || message.starts_with("[ERR] ");
}

bool is_skippable_output(std::string_view message) {
  return is_output_line(message) || is_terminal_output(message);
}

std::vector<std::string> group_output(std::vector<std::string> lines, OutputGrouping grouping) {
  if (grouping == OutputGrouping::per_line || lines.size() < 2) return lines;
  std::vector<std::string> out;
  bool open = false;  // whether out.back() may take more output lines
  for (auto& line : lines) {
    if (!is_output_line(line)) {
      out.push_back(std::move(line));
      open = false;
    } else if (open && out.back().size() + 1 + line.size() <= JOINED_MESSAGE_BYTES) {
      out.back() += '\n';
      out.back() += line;
    } else {
      out.push_back(std::move(line));
      open = true;
    }
  }
  return out;
}

std::string skipped_lines_notice(std::size_t n) {
  return "… " + std::to_string(n) + (n == 1 ? " line" : " lines") + " not shown here";
}

struct RunFeed::Attachment::Subscriber {
  OutputGrouping grouping = OutputGrouping::per_line;
  bool printed = false;     // takes the output as printed where the run has it
  std::uint64_t viewer = 0;
  LogFn send;
  EndFn on_end;
  // Messages waiting for the connection: while the replay is still being
  // sent they follow it, then the pump takes them.
  std::deque<std::string> pending;
  std::size_t pending_bytes = 0;
  std::size_t skipped = 0;  // output lines skipped since the last message queued
  bool live = false;        // replay sent: the pump takes what is pending
  bool pumping = false;     // the pump is running
  bool gone = false;        // detached: nothing more is sent
  bool end_due = false;     // the run ended: the end follows what is pending
};

namespace {
// Lines an output message carries (a joined message carries several).
std::size_t lines_in(const std::string& message) {
  return 1 + static_cast<std::size_t>(std::count(message.begin(), message.end(), '\n'));
}
}  // namespace

RunFeed::RunFeed(net::any_io_executor executor, LocalTime started)
    : executor_(std::move(executor)), started_(started) {}

RunFeed::~RunFeed() { end(); }

RunFeed::Attachment::Attachment(std::weak_ptr<RunFeed> feed, std::shared_ptr<Subscriber> subscriber)
    : feed_(std::move(feed)), subscriber_(std::move(subscriber)) {}

RunFeed::Attachment::~Attachment() {
  subscriber_->gone = true;
  subscriber_->pending.clear();
  subscriber_->pending_bytes = 0;
  if (auto feed = feed_.lock()) feed->leave(subscriber_);
}

bool RunFeed::Attachment::active() const {
  auto feed = feed_.lock();
  return feed && !feed->ended() && !subscriber_->gone;
}

void RunFeed::leave(const std::shared_ptr<Attachment::Subscriber>& subscriber) {
  std::erase(subscribers_, subscriber);
}

void RunFeed::enqueue(const std::shared_ptr<Attachment::Subscriber>& s, std::string message) {
  if (s->gone) return;
  const bool full = s->pending.size() >= VIEWER_QUEUE_MESSAGES || s->pending_bytes + message.size() > VIEWER_QUEUE_BYTES;
  if (full && is_skippable_output(message)) {
    const std::size_t n = lines_in(message);
    s->skipped += n;
    skipped_lines_ += n;
    return;
  }
  if (s->skipped) {
    std::string notice = skipped_lines_notice(s->skipped);
    s->skipped = 0;
    s->pending_bytes += notice.size();
    s->pending.push_back(std::move(notice));
  }
  s->pending_bytes += message.size();
  s->pending.push_back(std::move(message));
  if (s->live) start_pump(s);
}

void RunFeed::start_pump(const std::shared_ptr<Attachment::Subscriber>& s) {
  if (s->pumping || s->gone) return;
  s->pumping = true;
  net::co_spawn(executor_, pump(s), net::detached);
}

net::awaitable<void> RunFeed::pump(std::shared_ptr<Attachment::Subscriber> s) {
  while (!s->gone && !s->pending.empty()) {
    std::string message = std::move(s->pending.front());
    s->pending.pop_front();
    s->pending_bytes -= message.size();
    co_await s->send(std::move(message));
  }
  // What was skipped at the very end is still said.
  if (!s->gone && s->skipped) {
    std::string notice = skipped_lines_notice(s->skipped);
    s->skipped = 0;
    co_await s->send(std::move(notice));
  }
  s->pumping = false;
  if (!s->gone && !s->pending.empty()) {
    // Queued while the notice went out.
    s->pumping = true;
    co_await pump(s);
    co_return;
  }
  if (s->end_due && !s->gone) {
    s->gone = true;
    co_await s->on_end();
  }
}

net::awaitable<std::shared_ptr<RunFeed::Attachment>> RunFeed::attach(std::vector<std::string> replay,
                                                                     OutputGrouping grouping, LogFn send,
                                                                     EndFn on_end, bool terminal,
                                                                     std::uint64_t viewer) {
  auto subscriber = std::make_shared<Attachment::Subscriber>();
  subscriber->grouping = grouping;
  subscriber->printed = terminal;
  subscriber->viewer = viewer;
  subscriber->send = std::move(send);
  subscriber->on_end = std::move(on_end);
  // Joined before the first send, so nothing published from now on is missed;
  // until the replay is through it waits in the queue.
  subscribers_.push_back(subscriber);
  auto attachment = std::shared_ptr<Attachment>(new Attachment(weak_from_this(), subscriber));
  for (auto& message : group_output(std::move(replay), grouping)) {
    if (subscriber->gone) co_return attachment;
    co_await subscriber->send(std::move(message));
  }
  // What was published meanwhile goes out before this call returns.
  while (!subscriber->gone && (!subscriber->pending.empty() || subscriber->skipped)) {
    if (subscriber->pending.empty()) {
      std::string notice = skipped_lines_notice(subscriber->skipped);
      subscriber->skipped = 0;
      co_await subscriber->send(std::move(notice));
      continue;
    }
    std::string message = std::move(subscriber->pending.front());
    subscriber->pending.pop_front();
    subscriber->pending_bytes -= message.size();
    co_await subscriber->send(std::move(message));
  }
  subscriber->live = true;
  if (subscriber->end_due && !subscriber->gone) {
    subscriber->gone = true;
    co_await subscriber->on_end();
  }
  co_return attachment;
}

net::awaitable<void> RunFeed::publish(std::string message) {
  if (ended_ || subscribers_.empty()) co_return;
  // Copied, since enqueue may start pumps that change the list's owners.
  const auto subscribers = subscribers_;
  for (const auto& s : subscribers) enqueue(s, message);
  co_return;
}

net::awaitable<void> RunFeed::publish_printed(const std::string& message, std::uint64_t except_viewer) {
  if (ended_ || subscribers_.empty()) co_return;
  const auto subscribers = subscribers_;
  for (const auto& s : subscribers)
    if (s->printed && !s->gone && (except_viewer == 0 || s->viewer != except_viewer)) enqueue(s, message);
  co_return;
}

net::awaitable<void> RunFeed::publish_lines(const std::vector<std::string>& lines, bool printed_too) {
  if (ended_ || subscribers_.empty() || lines.empty()) co_return;
  const auto subscribers = subscribers_;
  std::vector<std::string> joined;  // made once, for the first subscriber that takes lines joined
  for (const auto& s : subscribers) {
    if (s->gone || (printed_too && s->printed)) continue;
    if (s->live && s->grouping == OutputGrouping::joined) {
      if (joined.empty()) joined = group_output(lines, OutputGrouping::joined);
      for (const auto& message : joined) enqueue(s, message);
    } else {
      // Not yet live: taken line by line; the replay's end groups them.
      for (const auto& message : lines) enqueue(s, message);
    }
  }
  co_return;
}

void RunFeed::end() {
  if (ended_) return;
  ended_ = true;
  auto subscribers = std::move(subscribers_);
  subscribers_.clear();
  for (auto& s : subscribers) {
    if (s->gone) continue;
    s->end_due = true;
    // Not yet live: its attach call sends the end after what is pending.
    // Live: the pump sends it after what is pending.
    if (!s->live) continue;
    if (s->pumping) continue;
    if (!s->pending.empty() || s->skipped) {
      start_pump(s);
      continue;
    }
    s->gone = true;
    net::co_spawn(executor_, [s]() -> net::awaitable<void> { co_await s->on_end(); }, net::detached);
  }
}

}  // namespace vintrel
