/*
 * Looks for model servers on this machine by asking a list of ports for their models over HTTP,
 * and keeps the id of a tested local provider in setup.json. local_model_ports() gives the ports
 * to ask, find_local_model_servers() starts a probe() for each at once and waits for them all, and
 * models_from_listing() turns a reply into ids. A port that refuses, runs out of time or answers
 * with something else is left out of the result without an error. is_loopback_url() and the two
 * setup.json functions work independently of the search.
 */
#include "providers/local_models.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "settings/app_settings.hpp"
#include "base/json_limits.hpp"
#include "files/safe_files.hpp"
#include "base/text.hpp"

namespace vintrel {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// The defaults of the common local servers (11434, 8080, 1234 and 8000 are
// the most used; 5000 and 5001 those of two web front ends).
constexpr unsigned short DEFAULT_PORTS[] = {11434, 8080, 1234, 8000, 5000, 5001};

// The limit of 200 counts bytes, not characters. Control characters are refused along with text
// that is not UTF-8.
bool usable_id(const std::string& id) {
  if (id.empty() || id.size() > 200) return false;
  for (const unsigned char c : id)
    if (c < 0x20 || c == 0x7F) return false;
  return is_valid_utf8(id);
}

// A missing file and one that cannot be read look the same to the callers: nullopt.
std::optional<std::string> setup_text() {
  try {
    return read_regular_file(config_dir() / "setup.json", SMALL_FILE_LIMIT);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// One probe: the listing of one port, or nullopt.
net::awaitable<std::optional<std::vector<std::string>>> probe(unsigned short port, std::chrono::milliseconds limit) {
  auto ex = co_await net::this_coro::executor;
  beast::tcp_stream stream(ex);
  // Set once, so connecting, sending and reading share a single time limit instead of getting one
  // each.
  stream.expires_after(limit);
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  // Errors come back as values here, so a closed port is an ordinary result and not an exception.
  auto [cec] = co_await stream.async_connect(endpoint, use_tuple);
  if (cec) co_return std::nullopt;
  http::request<http::empty_body> req{http::verb::get, "/v1/models", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::user_agent, std::string("Vintrel/") + VERSION);
  req.set(http::field::accept, "application/json");
  req.set(http::field::connection, "close");
  auto [wec, wn] = co_await http::async_write(stream, req, use_tuple);
  (void)wn;
  if (wec) co_return std::nullopt;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Whatever listens on the port may answer, so both limits bound how much of a reply is read;
  // going over either makes the read fail.
  parser.header_limit(16 * 1024);
  parser.body_limit(PROBE_REPLY_LIMIT);
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, use_tuple);
  (void)rn;
  // The reply has been read or has failed by now, so an error while shutting down changes nothing.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  if (rec || parser.get().result_int() != 200) co_return std::nullopt;
  co_return models_from_listing(parser.get().body());
}

}  // namespace

std::vector<unsigned short> local_model_ports() {
  const char* value = std::getenv(LOCAL_MODEL_PORTS_VARIABLE);
  // Only an unset variable gives the defaults; one set to an empty text gives no ports at all.
  if (!value) return {std::begin(DEFAULT_PORTS), std::end(DEFAULT_PORTS)};
  std::vector<unsigned short> ports;
  std::string_view rest = value;
  while (!rest.empty() && ports.size() < 32) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Five digits are enough for 65535 and keep n at 99999 or below, so it cannot overflow.
    if (item.empty() || item.size() > 5) continue;
    unsigned long n = 0;
    bool digits = true;
    for (const char c : item) {
      if (c < '0' || c > '9') digits = false;
      else n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    // Unusable items are dropped one by one: "8080, 70000,abc,,1234" gives 8080 and 1234.
    if (digits && n >= 1 && n <= 65535) ports.push_back(static_cast<unsigned short>(n));
  }
  return ports;
}

// nullopt means the body is no listing. An empty vector means a listing without usable ids, and
// the search still reports such a server.
std::optional<std::vector<std::string>> models_from_listing(std::string_view body) {
  const json listing = parse_json_or_discarded(body);
  if (listing.is_discarded()) return std::nullopt;
  const json* entries = nullptr;
  if (listing.is_object()) {
    auto data = listing.find("data");
    // "models" is tried only when "data" is absent, not when "data" has another type.
    if (data == listing.end()) data = listing.find("models");
    if (data != listing.end() && data->is_array()) entries = &*data;
  } else if (listing.is_array()) {
    entries = &listing;
  }
  if (!entries) return std::nullopt;
  std::vector<std::string> models;
  for (const auto& entry : *entries) {
    if (models.size() >= PROBE_MODELS_LIMIT) break;
    std::string id;
    if (entry.is_string()) {
      id = entry.get<std::string>();
    } else if (entry.is_object()) {
      // The first of these fields that holds a string decides, even if usable_id() then refuses
      // it.
      for (const char* name : {"id", "name", "model"})
        if (auto it = entry.find(name); it != entry.end() && it->is_string()) {
          id = it->get<std::string>();
          break;
        }
    }
    // An entry without a name leaves id empty and is skipped here; it does not count towards the
    // limit.
    if (usable_id(id)) models.push_back(std::move(id));
  }
  return models;
}

// Servers come back in the order of ports, not in the order of their answers. With no ports the
// wait is skipped and the result is empty.
net::awaitable<std::vector<LocalServer>> find_local_model_servers(std::vector<unsigned short> ports,
                                                                  std::chrono::milliseconds time_limit) {
  auto ex = co_await net::this_coro::executor;
  // Every port is asked at once; the answers are gathered in a shared state
  // that outlives this coroutine should it be abandoned.
  struct Gather {
    // The timer is set never to run out; cancelling it is the signal that wakes the waiting
    // coroutine.
    explicit Gather(net::any_io_executor e, std::size_t n) : all_in(e, net::steady_timer::time_point::max()), found(n) {}
    net::steady_timer all_in;
    std::vector<std::optional<std::vector<std::string>>> found;
    std::size_t left = 0;
  };
  auto gather = std::make_shared<Gather>(ex, ports.size());
  // Set in full before the first probe starts, so an early answer cannot bring the count to zero
  // too soon.
  gather->left = ports.size();
  for (std::size_t i = 0; i < ports.size(); ++i) {
    // A probe that threw leaves its slot empty but still counts down, or the wait would not end.
    // found and left have no lock, so this relies on the executor running handlers one at a time.
    auto done = [gather, i](std::exception_ptr error, std::optional<std::vector<std::string>> models) {
      if (!error) gather->found[i] = std::move(models);
      if (--gather->left == 0) gather->all_in.cancel();
    };
    net::co_spawn(ex, probe(ports[i], time_limit), std::move(done));
  }
  while (gather->left > 0) co_await gather->all_in.async_wait(use_tuple);
  std::vector<LocalServer> servers;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (!gather->found[i]) continue;
    LocalServer server;
    server.port = ports[i];
    server.base_url = "http://127.0.0.1:" + std::to_string(ports[i]) + "/v1";
    server.models = std::move(*gather->found[i]);
    servers.push_back(std::move(server));
  }
  co_return servers;
}

// Judges the text alone and looks no name up, so another name that resolves to this machine gives
// false.
bool is_loopback_url(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  // The path and query go first, so that an "@" or ":" in them is not taken for part of the host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Drops user information: "user@localhost:8080" becomes "localhost:8080".
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host;
  // An IPv6 host contains colons itself, so the brackets mark its end: "[::1]:8080" gives "::1".
  if (!rest.empty() && rest.front() == '[') {
    host = std::string(rest.substr(1, rest.find(']') - 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  host = ascii_lower(host);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  // A host that is no IP address sets ec instead of throwing. For IPv4 the whole 127 block counts
  // as loopback.
  const auto address = net::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

std::optional<std::string> tested_local_provider() {
  const auto text = setup_text();
  if (!text) return std::nullopt;
  const json data = parse_json_or_discarded(*text);
  if (!data.is_object()) return std::nullopt;
  auto it = data.find("local_provider_tested");
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void remember_tested_local_provider(const std::string& id) {
  // Starts from the object already in the file, so that its other entries survive the rewrite.
  json data = json::object();
  if (const auto text = setup_text()) {
    json old = parse_json_or_discarded(*text);
    if (old.is_object()) data = std::move(old);
  }
  data["local_provider_tested"] = id;
  std::filesystem::create_directories(config_dir());
  // With "replace", invalid UTF-8 becomes the replacement character; the default handler would
  // throw.
  write_file_atomic(config_dir() / "setup.json", data.dump(2, ' ', false, json::error_handler_t::replace));
}

}  // namespace vintrel
