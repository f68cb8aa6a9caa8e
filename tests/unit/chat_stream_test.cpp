// Streamed replies through the Chat Completions client against the test
// server: pieces handed on as they arrive, the reply put together, hostile
// streams (a huge chunk, deep nesting, garbage, a stream that just stops),
// a service that answers with plain JSON, the retry without "stream_options",
// and a cancel that closes the connection at once.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>

#include "providers/chat_client.hpp"
#include "support/chat_server.hpp"

using namespace std::chrono_literals;
using namespace vintrel;
using vintrel::test::ChatAnswer;
using vintrel::test::ChatServer;
using vintrel::test::StreamTiming;
using Clock = std::chrono::steady_clock;

namespace {

const json BODY = {{"model", "m"},
                   {"messages", json::array()},
                   {"stream_options", {{"include_usage", true}}}};

struct Seen {
  std::vector<std::string> pieces;
  std::vector<Clock::time_point> times;
};

StreamedReply stream(const ChatClient& client, Seen* seen = nullptr, const json& body = BODY) {
  net::io_context ioc;
  StreamObserver observer = [seen](const StreamDelta& d) {
    if (!seen) return;
    seen->pieces.emplace_back(d.content);
    seen->times.push_back(Clock::now());
  };
  auto fut = net::co_spawn(ioc, client.create_stream(body, observer), net::use_future);
  ioc.run();
  return fut.get();
}

std::string content_of(const StreamedReply& r) { return r.reply["choices"][0]["message"]["content"]; }

std::string sse(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }
json delta(const std::string& content) {
  return {{"choices", json::array({json{{"index", 0}, {"delta", {{"content", content}}}, {"finish_reason", nullptr}}})}};
}

}  // namespace

TEST(ChatStream, HandsOnEachPieceAsItArrivesAndPutsTheReplyTogether) {
  ChatServer server;
  server.set_stream_timing({.first_token = 300ms, .spread = 600ms, .pieces = 4});
  server.push(ChatAnswer::completion_text("aaaabbbbccccdddd"));
  ChatClient client("k", server.base_url());
  Seen seen;
  const auto started = Clock::now();
  const StreamedReply r = stream(client, &seen);
  ASSERT_TRUE(r.complete) << r.cut_reason;
  EXPECT_EQ(content_of(r), "aaaabbbbccccdddd");
  EXPECT_EQ(r.reply["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(r.reply["usage"], ChatAnswer::default_usage());
  EXPECT_TRUE(r.usage_asked);
  ASSERT_EQ(seen.pieces, (std::vector<std::string>{"aaaa", "bbbb", "cccc", "dddd"}));
  // Each piece came when it was sent, not at the end.
  EXPECT_GE(seen.times[0] - started, 250ms);
  EXPECT_GE(seen.times[3] - seen.times[0], 500ms);
  const json sent = server.requests().at(0).body_json();
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(server.requests().at(0).header("accept"), "text/event-stream, application/json");

  // One byte a piece: every byte is handed on by itself.
  server.set_stream_timing({.first_token = 0ms, .spread = 400ms, .pieces = 20});
  server.push(ChatAnswer::completion_text("abcdefghijklmnopqrst"));
  Seen drip;
  EXPECT_TRUE(stream(client, &drip).complete);
  EXPECT_EQ(drip.pieces.size(), 20u);
}

TEST(ChatStream, HostileStreamsEndWithAReasonAndNeverCrash) {
  const std::string big(10 * 1024 * 1024, 'x');
  const std::string deep = "data: {\"choices\": " + std::string(100000, '[') + "}\n\n";
  struct Case {
    const char* what;
    std::string body;
    bool complete;
    std::string reason_part;
    std::size_t content_bytes;
  };
  const std::vector<Case> cases = {
      {"a 10 MB chunk", sse(delta(big)) + "data: [DONE]\n\n", true, "", big.size()},
      {"nesting 100,000 deep", sse(delta("ab")) + deep, false, "not usable", 2},
      {"garbage", "data: <html>oops</html>\n\n", false, "not valid JSON", 0},
      {"a stream that stops", sse(delta("half")), false, "ended before the reply was complete", 4},
  };
  ChatServer server;
  ChatClient client("k", server.base_url());
  for (const auto& c : cases) {
    server.push(ChatAnswer::raw(200, c.body, "text/event-stream"));
    const StreamedReply r = stream(client);
    EXPECT_EQ(r.complete, c.complete) << c.what;
    EXPECT_NE(r.cut_reason.find(c.reason_part), std::string::npos) << c.what << ": " << r.cut_reason;
    EXPECT_EQ(r.content_bytes, c.content_bytes) << c.what;
  }
  // An error object inside the stream is the service's refusal.
  server.push(ChatAnswer::raw(200, sse({{"error", {{"message", "model overloaded"}}}}), "text/event-stream"));
  try {
    stream(client);
    ADD_FAILURE() << "no error";
  } catch (const ChatError& e) {
    EXPECT_NE(std::string(e.what()).find("model overloaded"), std::string::npos) << e.what();
  }
}

TEST(ChatStream, ReadsAPlainAnswerAndRetriesWithoutStreamOptionsOnce) {
  ChatServer server;
  ChatClient client("k", server.base_url());
  // A service that ignores "stream" and answers one JSON completion.
  server.push(ChatAnswer::completion_text("whole").unstreamed());
  Seen seen;
  StreamedReply r = stream(client, &seen);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(content_of(r), "whole");
  EXPECT_EQ(seen.pieces, std::vector<std::string>{"whole"});

  // A refused key is not a refusal of stream_options: no second request.
  server.clear_requests();
  server.push(ChatAnswer::error(401, "Incorrect API key provided"));
  EXPECT_THROW(stream(client), ChatError);
  EXPECT_EQ(server.request_count(), 1u);

  server.clear_requests();
  server.refuse_stream_options(true);
  server.push(ChatAnswer::completion_text("ok"));
  r = stream(client);
  EXPECT_TRUE(r.complete);
  EXPECT_FALSE(r.usage_asked);
  EXPECT_FALSE(r.reply.contains("usage"));
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_FALSE(server.requests()[1].body_json().contains("stream_options"));
  // Remembered by this client: the next stream asks without it at once.
  server.clear_requests();
  server.push(ChatAnswer::completion_text("again"));
  EXPECT_EQ(content_of(stream(client)), "again");
  EXPECT_EQ(server.request_count(), 1u);
}

// A cancel (the generation's Cancel) ends the read at once: the connection
// closes before the server sends its next piece.
TEST(ChatStream, CancelClosesTheConnectionBeforeTheNextPiece) {
  ChatServer server;
  server.set_stream_timing({.first_token = 0ms, .spread = 4000ms, .pieces = 5});  // a piece a second
  server.push(ChatAnswer::completion_text("11112222333344445555"));
  ChatClient client("k", server.base_url());
  net::io_context ioc;
  net::cancellation_signal signal;
  bool first = false;
  StreamObserver observer = [&](const StreamDelta&) { first = true; };
  std::exception_ptr ended;
  bool finished = false;
  net::co_spawn(ioc, client.create_stream(BODY, observer),
                net::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, StreamedReply) {
                  ended = e;
                  finished = true;
                }));
  Clock::time_point cancelled_at{};
  net::steady_timer poll(ioc);
  std::function<void()> check = [&] {
    if (first && cancelled_at == Clock::time_point{}) {
      cancelled_at = Clock::now();
      signal.emit(net::cancellation_type::terminal);
      return;
    }
    poll.expires_after(5ms);
    poll.async_wait([&](boost::system::error_code) { check(); });
  };
  check();
  ioc.run();
  ASSERT_TRUE(finished);
  ASSERT_TRUE(server.wait_for_stream_ends(1, 3s));
  const auto record = server.streams().at(0);
  EXPECT_TRUE(record.client_closed);
  EXPECT_EQ(record.pieces_sent, 1);
  EXPECT_LT(record.closed_at - cancelled_at, 100ms);
}
