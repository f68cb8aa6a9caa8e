#include "agent/run_feed.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>

namespace vintrel {

bool is_output_line(std::string_view message) {
  return message.starts_with("[OUT] ") || message.starts_with("[ERR] ");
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

struct RunFeed::Attachment::Subscriber {
  OutputGrouping grouping = OutputGrouping::per_line;
  LogFn send;
  EndFn on_end;
  // Messages published while the replay was still being sent; they follow it.
  std::deque<std::string> backlog;
  bool live = false;     // replay and backlog sent: messages go straight out
  bool gone = false;     // detached: nothing more is sent
  bool end_due = false;  // the run ended before the replay was through
};

RunFeed::RunFeed(net::any_io_executor executor, LocalTime started)
    : executor_(std::move(executor)), started_(started) {}

RunFeed::~RunFeed() { end(); }

RunFeed::Attachment::Attachment(std::weak_ptr<RunFeed> feed, std::shared_ptr<Subscriber> subscriber)
    : feed_(std::move(feed)), subscriber_(std::move(subscriber)) {}

RunFeed::Attachment::~Attachment() {
  subscriber_->gone = true;
  if (auto feed = feed_.lock()) feed->leave(subscriber_);
}

bool RunFeed::Attachment::active() const {
  auto feed = feed_.lock();
  return feed && !feed->ended() && !subscriber_->gone;
}

void RunFeed::leave(const std::shared_ptr<Attachment::Subscriber>& subscriber) {
  std::erase(subscribers_, subscriber);
}

net::awaitable<std::shared_ptr<RunFeed::Attachment>> RunFeed::attach(std::vector<std::string> replay,
                                                                     OutputGrouping grouping, LogFn send,
                                                                     EndFn on_end) {
  auto subscriber = std::make_shared<Attachment::Subscriber>();
  subscriber->grouping = grouping;
  subscriber->send = std::move(send);
  subscriber->on_end = std::move(on_end);
  // Joined before the first send, so nothing published from now on is missed;
  // until the replay is through it waits in the backlog.
  subscribers_.push_back(subscriber);
  auto attachment = std::shared_ptr<Attachment>(new Attachment(weak_from_this(), subscriber));
  for (auto& message : group_output(std::move(replay), grouping)) {
    if (subscriber->gone) co_return attachment;
    co_await subscriber->send(std::move(message));
  }
  while (!subscriber->backlog.empty() && !subscriber->gone) {
    std::vector<std::string> pending(std::make_move_iterator(subscriber->backlog.begin()),
                                     std::make_move_iterator(subscriber->backlog.end()));
    subscriber->backlog.clear();
    for (auto& message : group_output(std::move(pending), grouping)) {
      if (subscriber->gone) break;
      co_await subscriber->send(std::move(message));
    }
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
  // Taken first, without waiting, so every subscriber gets the messages in
  // the order they were published even while an earlier send still waits.
  std::vector<std::shared_ptr<Attachment::Subscriber>> live;
  for (const auto& s : subscribers_) {
    if (s->live)
      live.push_back(s);
    else
      s->backlog.push_back(message);
  }
  for (const auto& s : live)
    if (!s->gone) co_await s->send(message);
}

net::awaitable<void> RunFeed::publish_lines(const std::vector<std::string>& lines) {
  if (ended_ || subscribers_.empty() || lines.empty()) co_return;
  std::vector<std::shared_ptr<Attachment::Subscriber>> live;
  for (const auto& s : subscribers_) {
    if (s->live)
      live.push_back(s);
    else
      s->backlog.insert(s->backlog.end(), lines.begin(), lines.end());
  }
  std::vector<std::string> joined;  // made once, for the first subscriber that takes lines joined
  for (const auto& s : live) {
    if (s->gone) continue;
    if (s->grouping == OutputGrouping::joined) {
      if (joined.empty()) joined = group_output(lines, OutputGrouping::joined);
      for (const auto& message : joined) {
        if (s->gone) break;
        co_await s->send(message);
      }
    } else {
      for (const auto& message : lines) {
        if (s->gone) break;
        co_await s->send(message);
      }
    }
  }
}

void RunFeed::end() {
  if (ended_) return;
  ended_ = true;
  auto subscribers = std::move(subscribers_);
  subscribers_.clear();
  for (auto& s : subscribers) {
    if (s->gone) continue;
    if (!s->live) {
      s->end_due = true;  // its attach call sends the end after the backlog
      continue;
    }
    s->gone = true;
    // Every earlier message has already been handed to the connection, so the
    // end goes out after them.
    net::co_spawn(executor_, [s]() -> net::awaitable<void> { co_await s->on_end(); }, net::detached);
  }
}

}  // namespace vintrel
