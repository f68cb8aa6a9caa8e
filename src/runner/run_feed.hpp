// The live audience of one run of a project's program: connections that
// attached to the run after it had started (a reloaded page, a second tab).
//
// The run publishes every message it sends to its own client (output lines,
// its exit or failure line). Each attached connection first gets what the run
// log held when it attached, then every message published after that point,
// in order, and finally its end function once the run is over. The run never
// waits for an attached connection: each has a queue of its own, emptied into
// the connection by a coroutine of its own. Beyond VIEWER_QUEUE_MESSAGES or
// VIEWER_QUEUE_BYTES waiting, output lines are skipped, and where the
// connection catches up it gets "… N lines not shown here" in their place
// (other messages, such as the exit line, are never skipped). Only the
// connection that started the run holds the run back when it reads slowly.
#pragma once
#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "projects/records.hpp"
#include "base/vocabulary.hpp"

namespace vintrel {

// How a client takes a run's output lines: one message per line (what every
// client gets unless it asks otherwise), or joined: consecutive output lines
// ("[OUT] ..." / "[ERR] ...") that are handed over together travel in one
// message, joined by "\n". Other messages (progress lines, notices) always
// travel alone. A line never holds a line feed, so the receiver splits a
// joined message back into the same lines.
enum class OutputGrouping { per_line, joined };

// Bytes of output lines joined into one message at most (a longer single line
// still travels whole).
inline constexpr std::size_t JOINED_MESSAGE_BYTES = 64 * 1024;

// What may wait for one attached connection before output lines are skipped.
inline constexpr std::size_t VIEWER_QUEUE_MESSAGES = 65536;
inline constexpr std::size_t VIEWER_QUEUE_BYTES = 8 * 1024 * 1024;

// The notice in place of `n` output lines an attached connection did not get.
std::string skipped_lines_notice(std::size_t n);

// Whether a message is a program output line, which may be joined.
bool is_output_line(std::string_view message);
// Whether a message is program output that a viewer who lags may be spared
// (an output line, or output as printed).
bool is_skippable_output(std::string_view message);

// The messages that carry `lines` (in order) to a client with `grouping`.
std::vector<std::string> group_output(std::vector<std::string> lines, OutputGrouping grouping);

class RunFeed : public std::enable_shared_from_this<RunFeed> {
 public:
  using EndFn = std::function<net::awaitable<void>()>;

  RunFeed(net::any_io_executor executor, LocalTime started);
  ~RunFeed();

  // When the run's program started (local wall-clock time).
  const LocalTime& started() const { return started_; }
  bool ended() const { return ended_; }

  // One attached connection. Destroying it detaches the connection from the
  // run (nothing more is sent to it); the run goes on.
  class Attachment {
   public:
    ~Attachment();
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    // Whether the run is still going on for this connection.
    bool active() const;

   private:
    friend class RunFeed;
    struct Subscriber;
    Attachment(std::weak_ptr<RunFeed> feed, std::shared_ptr<Subscriber> subscriber);
    std::weak_ptr<RunFeed> feed_;
    std::shared_ptr<Subscriber> subscriber_;
  };

  // Attaches a connection: sends `replay` through `send`, then every message
  // published since this call, then calls `on_end` when the run ends. Returns
  // when the replay and what was published meanwhile have been handed over.
  // Must not be called after the run has ended.
  // `grouping` is how this connection takes output lines (the replay's too).
  // `terminal`: the connection takes the run's output as printed (see
  // runner/run_terminal.hpp) when the run has it, instead of its lines.
  // `viewer` names the connection, so typed input it sent itself is not
  // echoed back to it.
  net::awaitable<std::shared_ptr<Attachment>> attach(std::vector<std::string> replay, OutputGrouping grouping,
                                                     LogFn send, EndFn on_end, bool terminal = false,
                                                     std::uint64_t viewer = 0);

  // Hands one message of the run to every attached connection. Never waits
  // for a connection (see above); awaitable for the callers' sake.
  net::awaitable<void> publish(std::string message);
  // Hands output lines that were read together to every attached connection,
  // each in the grouping it asked for. When the run also publishes its output
  // as printed (`printed_too`), connections that take that get only it.
  net::awaitable<void> publish_lines(const std::vector<std::string>& lines, bool printed_too = false);
  // Hands an as-printed message (output, or typed input) to the connections
  // that take the output as printed, except the one named `except_viewer`.
  net::awaitable<void> publish_printed(const std::string& message, std::uint64_t except_viewer = 0);

  // Output lines skipped so far for attached connections, all together (for
  // tests and status).
  std::size_t skipped_lines() const { return skipped_lines_; }

  // The run is over: every attached connection gets its end function (after
  // everything published before), and nothing more is sent. Does not wait, so
  // a run can call it on every way out, failures included.
  void end();

  // Attached connections that have not left (for tests and status).
  std::size_t audience() const { return subscribers_.size(); }

 private:
  void leave(const std::shared_ptr<Attachment::Subscriber>& subscriber);
  // Queues a message for one connection (skipping output lines beyond its
  // bound) and starts its pump when the connection is live.
  void enqueue(const std::shared_ptr<Attachment::Subscriber>& subscriber, std::string message);
  void start_pump(const std::shared_ptr<Attachment::Subscriber>& subscriber);
  static net::awaitable<void> pump(std::shared_ptr<Attachment::Subscriber> subscriber);
  std::size_t skipped_lines_ = 0;

  net::any_io_executor executor_;
  LocalTime started_;
  bool ended_ = false;
  std::vector<std::shared_ptr<Attachment::Subscriber>> subscribers_;
};

}  // namespace vintrel
