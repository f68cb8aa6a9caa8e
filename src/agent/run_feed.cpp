#include "agent/run_feed.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>

namespace vintrel {

struct RunFeed::Attachment::Subscriber {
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

net::awaitable<std::shared_ptr<RunFeed::Attachment>> RunFeed::attach(std::vector<std::string> replay, LogFn send,
                                                                     EndFn on_end) {
  auto subscriber = std::make_shared<Attachment::Subscriber>();
  subscriber->send = std::move(send);
  subscriber->on_end = std::move(on_end);
  // Joined before the first send, so nothing published from now on is missed;
  // until the replay is through it waits in the backlog.
  subscribers_.push_back(subscriber);
  auto attachment = std::shared_ptr<Attachment>(new Attachment(weak_from_this(), subscriber));
  for (auto& message : replay) {
    if (subscriber->gone) co_return attachment;
    co_await subscriber->send(std::move(message));
  }
  while (!subscriber->backlog.empty() && !subscriber->gone) {
    std::string message = std::move(subscriber->backlog.front());
    subscriber->backlog.pop_front();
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
