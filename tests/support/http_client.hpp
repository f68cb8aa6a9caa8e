// Blocking HTTP/1.1 client for the tests (one request per connection).
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/vocabulary.hpp"

namespace vintrel::test {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  json body_json() const { return json::parse(body); }
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string{} : it->second;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends one request to 127.0.0.1:port. Host defaults to "127.0.0.1:<port>";
// pass a "Host" entry in `headers` to replace it. A body given with a method
// that takes one gets "Content-Type: application/json" unless `headers` names
// another Content-Type.
HttpResponse http_request(unsigned short port, const std::string& method, const std::string& target,
                          const std::string& body = "", const Headers& headers = {});

// Sends raw bytes and reads the raw answer until the server closes or the
// timeout passes (for malformed-request tests).
std::string raw_request(unsigned short port, const std::string& bytes, int timeout_ms = 5000);

// Percent-encodes a text for use in a URL path component or query value.
std::string url_encode(const std::string& text);

}  // namespace vintrel::test
