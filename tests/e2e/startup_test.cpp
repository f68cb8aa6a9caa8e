// The real executable in a throwaway base directory: start-up, settings,
// static files, limits, the Host/Origin rule, the command channel's framing
// and the orderly stop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "settings/startup.hpp"
#include "support/app_runner.hpp"
#include "support/http_client.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using namespace vintrel;
using namespace vintrel::test;

// Start-up tests build a private App from the settings or environment they need and judge it by
// its exit status, its output lines and the files left in its base directory. Where start-up must
// fail, the App is built with start = false, launched by hand, and waited for with wait_exit()
// before its output is read. The Running tests share one process for the whole suite and talk to
// it over HTTP, raw sockets or WebSocket. They must therefore leave it serving, and cannot assume
// that its console is still empty.
TEST(Startup, FirstStartInAnEmptyFolder) {
  App app;
  EXPECT_EQ(read_file(app.base_dir() / "app.config"), "HOST=127.0.0.1\nPORT=0\nBROWSER=default\n");
  EXPECT_TRUE(fs::is_directory(app.base_dir() / "projects"));
  EXPECT_TRUE(fs::is_directory(app.base_dir() / "config"));
  const auto lines = app.stdout_lines();
  // An assertion, not an expectation, because the indexing below would run past the end of a
  // shorter list.
  ASSERT_EQ(lines.size(), 3u);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // path depends on the machine.
  EXPECT_EQ(lines[0].rfind("🐍 Using System Python: /", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "🧰 Vintrel 1.0.0 starting at http://127.0.0.1:" + std::to_string(app.port()));
  EXPECT_EQ(lines[2], "⚠️ Auto-Reload DISABLED for production use.");
  EXPECT_EQ(app.stop(SIGINT), 0);
  EXPECT_EQ(app.stdout_lines().size(), 3u) << "nothing more is printed at exit";
}

TEST(Startup, FixedPortAndTermSignal) {
  const int port = get_free_port();
  App app({.app_config = "PORT=" + std::to_string(port) + "\n"});
  EXPECT_EQ(app.port(), port);
  EXPECT_EQ(http_request(app.port(), "GET", "/static/main.js").status, 200);
  EXPECT_EQ(app.stop(SIGTERM), 0);
}

TEST(Startup, RefusedPortSettings) {
  // Four ways to miss a valid port: no number, above 65535, negative, and a fraction that would
  // pass as 80 if parsing stopped at the dot.
  for (const std::string value : {"abc", "70000", "-5", "80.5"}) {
    App app({.app_config = "PORT=" + value + "\n", .start = false});
    app.start(false);
    EXPECT_NE(app.wait_exit(), 0) << value;
    EXPECT_FALSE(fs::exists(app.projects_dir())) << "no folder is made before the port is settled";
    bool named = false;
    for (const auto& l : app.stderr_lines()) named |= l.find("PORT") != std::string::npos;
    EXPECT_TRUE(named) << value;
  }
}

// With an empty folder as the whole PATH, no interpreter can be found. Unlike a refused port, this
// failure comes after the settings file and both folders have been made.
TEST(Startup, NoPythonOnPathIsFatal) {
  const fs::path empty = make_temp_dir();
  App app({.env = {{"PATH", empty.string()}}, .start = false});
  app.start(false);
  EXPECT_EQ(app.wait_exit(), 1);
  // The whole output is compared, so the starting banner must not appear before the fatal message.
  EXPECT_EQ(app.stdout_lines(),
            std::vector<std::string>{
                "❌ FATAL: System Python not found on PATH. Required to create virtual environments."});
  EXPECT_TRUE(fs::exists(app.base_dir() / "app.config"));
  EXPECT_TRUE(fs::is_directory(app.projects_dir()));
  EXPECT_TRUE(fs::is_directory(app.base_dir() / "config"));
  fs::remove_all(empty);
}

TEST(Startup, PortInUseEndsWithStatusOne) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // sin_port stays 0 from the braces above, so bind lets the system pick a free port, which
  // getsockname then reports.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // getsockname reads this as the buffer's size and overwrites it, so it must be set before the
  // call.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  App app({.app_config = "PORT=" + std::to_string(port) + "\n", .start = false});
  app.start(false);
  // The listening socket stays open until the program has exited; closing it sooner could free the
  // port and let the start succeed.
  EXPECT_EQ(app.wait_exit(), 1);
  const auto out = app.stdout_lines();
  ASSERT_EQ(out.size(), 3u) << "the banner is printed before the listen fails";
  EXPECT_FALSE(app.stderr_lines().empty());
  ::close(fd);
}

TEST(Startup, MissingStaticFolderIsNamed) {
  const fs::path empty = make_temp_dir();
  App app({.env = {{"VINTREL_RESOURCE_DIR", empty.string()}}, .start = false});
  app.start(false);
  EXPECT_NE(app.wait_exit(), 0);
  bool named = false;
  // The full path must appear in the message, so that a user can see which folder was looked for.
  for (const auto& l : app.stderr_lines()) named |= l.find((empty / "static").string()) != std::string::npos;
  EXPECT_TRUE(named);
  EXPECT_FALSE(fs::exists(app.base_dir() / "app.config")) << "the settings are read after the assembly";
  fs::remove_all(empty);
}

// The App is static because SetUpTestSuite runs once, before the first test, while gtest builds a
// new fixture object for each test.
class Running : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_ = new App(); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  static App* app_;
};
App* Running::app_ = nullptr;

TEST_F(Running, StaticFilesAndUnknownRoutes) {
  const auto js = http_request(app_->port(), "GET", "/static/main.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.body, read_file(test_resource_dir() / "static/main.js"));
  EXPECT_EQ(js.header("content-encoding"), "");
  EXPECT_EQ(js.header("cache-control"), "no-cache");
  // A browser that takes gzip gets the copy compressed at build time, under
  // a tag of its own; a tag the client already holds gives 304 and no body.
  const auto gz = http_request(app_->port(), "GET", "/static/main.js", "", {{"Accept-Encoding", "gzip, deflate, br"}});
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.header("content-encoding"), "gzip");
  EXPECT_EQ(gz.header("vary"), "Accept-Encoding");
  EXPECT_EQ(gz.body, read_file(test_resource_dir() / "static/main.js.gz"));
  // The compressed copy must be under half the size: a script of 40,000 bytes needs one below
  // 20,000.
  EXPECT_LT(gz.body.size() * 2, js.body.size());
  // Stops here if the tag is missing, since the loop below sends it back and an empty one would
  // prove nothing.
  ASSERT_FALSE(js.header("etag").empty());
  EXPECT_NE(gz.header("etag"), js.header("etag"));
  // Each tag goes back with the encoding it was issued under, because it identifies that one form
  // of the file.
  for (const auto& [tag, encoding] : {std::pair{js.header("etag"), ""}, std::pair{gz.header("etag"), "gzip"}}) {
    const auto again = http_request(app_->port(), "GET", "/static/main.js", "",
                                    {{"If-None-Match", tag}, {"Accept-Encoding", encoding}});
    EXPECT_EQ(again.status, 304) << tag;
    EXPECT_TRUE(again.body.empty());
  }
  EXPECT_EQ(http_request(app_->port(), "GET", "/static/main.js", "", {{"If-None-Match", "\"stale\""}}).status, 200);
  // A weight of q=0 means gzip is refused, so finding the word in the header is not enough to
  // choose the compressed copy.
  EXPECT_EQ(http_request(app_->port(), "GET", "/static/main.js", "", {{"Accept-Encoding", "gzip;q=0"}})
                .header("content-encoding"),
            "");

  // Covers a missing file, the folder itself, an encoded NUL, and climbs out of the folder written
  // plainly or encoded: %2e is a dot, %2f a slash, %5c a backslash. All must give the same 404, so
  // an answer does not reveal whether the target exists.
  for (const std::string target :
       {"/static/nope.js", "/static/../../app.config", "/static/%2e%2e/templates/index.html",
        "/static/..%2f..%2fapp.config", "/static/..%5c..%5capp.config", "/static/main.js%00", "/static/",
        "/static/%2e%2e%2f%2e%2e%2fapp.config"}) {
    const auto res = http_request(app_->port(), "GET", target);
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_EQ(res.body_json(), json({{"detail", "Not Found"}})) << target;
  }
  const auto unknown = http_request(app_->port(), "GET", "/no/such/route");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body_json()["detail"], "Not Found");
  EXPECT_EQ(unknown.header("x-content-type-options"), "nosniff");
}

TEST_F(Running, KeepAliveServesSeveralRequestsOnOneConnection) {
  const std::string one = "GET /static/style.css HTTP/1.1\r\nHost: " + app_->host_header() + "\r\n\r\n";
  // Only the last request asks for a close; asked for earlier, it would cost the answers still to
  // come.
  const std::string last = "GET /static/main.js HTTP/1.1\r\nHost: " + app_->host_header() +
                           "\r\nConnection: close\r\n\r\n";
  const std::string answer = raw_request(app_->port(), one + one + last);
  size_t count = 0;
  // The increment steps past the start of each match, so that find does not return the same one
  // for ever.
  for (size_t pos = 0; (pos = answer.find("HTTP/1.1 200 OK", pos)) != std::string::npos; ++pos) ++count;
  EXPECT_EQ(count, 3u);
}

TEST_F(Running, OversizedAndMalformedRequestsGetClearErrors) {
  const std::string host = "Host: " + app_->host_header() + "\r\n";
  const std::string big_header = "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
  EXPECT_EQ(raw_request(app_->port(), big_header).rfind("HTTP/1.1 431", 0), 0u);
  // The length is announced but no body follows, so the 413 has to come from the header alone.
  const std::string big_body = "POST /api/x HTTP/1.1\r\n" + host + "Content-Length: 999999999\r\n\r\n";
  EXPECT_EQ(raw_request(app_->port(), big_body).rfind("HTTP/1.1 413", 0), 0u);
  EXPECT_EQ(raw_request(app_->port(), "NONSENSE\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
  // the server is still there
  EXPECT_EQ(http_request(app_->port(), "GET", "/static/main.js").status, 200);
}

TEST_F(Running, HostAndOriginRule) {
  const std::string self = "http://127.0.0.1:" + std::to_string(app_->port());
  EXPECT_EQ(http_request(app_->port(), "GET", "/static/main.js", "", {{"Host", "evil.example"}}).status, 403);
  EXPECT_EQ(http_request(app_->port(), "GET", "/static/main.js", "", {{"Host", "localhost:" + std::to_string(app_->port())}}).status, 200);

  struct Case {
    Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, 101},
      {{{"Origin", self}}, 101},
      {{{"Origin", "http://localhost:" + std::to_string(app_->port())}}, 101},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", self + ".evil.example"}}, 403},
      {{{"Origin", "https://127.0.0.1:" + std::to_string(app_->port())}}, 403},
      {{{"Host", "evil.example:" + std::to_string(app_->port())}}, 403},
      {{{"Host", "evil.example:" + std::to_string(app_->port())}, {"Origin", "http://evil.example:" + std::to_string(app_->port())}}, 403},
  };
  for (const auto& c : cases) {
    std::string desc;
    for (const auto& [k, v] : c.headers) desc += k + "=" + v + " ";
    EXPECT_EQ(ws_handshake_status(app_->port(), c.headers), c.status) << desc;
  }
}

TEST_F(Running, ChannelIgnoresUnknownCommandsAndEndsOnBadInput) {
  {
    WsClient ws(app_->port());
    // Differs from the "run" used further down only by its capital, so command names must match
    // exactly.
    ws.send_json({{"command", "Run"}, {"project", "x"}});
    ws.send_json({{"nothing", 1}});
    ws.send_json({{"command", 5}});
    // No message arrives in either half of this test; closed() is what tells a quiet connection
    // from an ended one.
    EXPECT_EQ(ws.recv(300ms), std::nullopt);
    EXPECT_FALSE(ws.closed());
  }
  struct Case {
    std::string name;
    bool binary;
    std::string payload;
  };
  // The first payload does not parse, and the next three are valid JSON but not objects. The
  // binary one holds a well-formed command, so it is the frame type that must end the connection.
  const std::vector<Case> cases = {{"not json", false, "hello"},
                                   {"array", false, "[1, 2]"},
                                   {"number", false, "5"},
                                   {"null", false, "null"},
                                   {"binary", true, "{\"command\": \"run\"}"}};
  for (const auto& c : cases) {
    // Counted before connecting, so the new line lands at this index: with 3 lines so far, it is
    // lines[3].
    const size_t before = app_->stdout_lines().size();
    WsClient ws(app_->port());
    if (c.binary)
      ws.send_binary(c.payload);
    else
      ws.send(c.payload);
    EXPECT_EQ(ws.recv(5s), std::nullopt) << c.name;
    EXPECT_TRUE(ws.closed()) << c.name;
    // The console line is read from the server's pipe by another thread; give
    // it time to arrive on a loaded machine.
    auto lines = app_->stdout_lines();
    // Ends as soon as a line is added or after five seconds; the assertion below then guards the
    // index.
    for (auto until = std::chrono::steady_clock::now() + 5s;
         lines.size() <= before && std::chrono::steady_clock::now() < until; lines = app_->stdout_lines())
      std::this_thread::sleep_for(20ms);
    ASSERT_GT(lines.size(), before) << c.name;
    EXPECT_EQ(lines[before].rfind("WebSocket Loop Error: ", 0), 0u) << c.name << ": " << lines[before];
  }
}
