// HTTP vocabulary of the web layer: request and response types and the small
// helpers that build the program's answers.
#pragma once
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <string>

#include "base/vocabulary.hpp"

namespace vintrel {
namespace beast = boost::beast;
namespace http = beast::http;

using Request = http::request<http::string_body>;
using Response = http::message_generator;

// A JSON answer: compact JSON, "application/json", with
// "X-Content-Type-Options: nosniff"; never any CORS header.
Response json_response(const Request& req, http::status status, const json& body);
// A refusal or failure: {"detail": text}.
Response error_response(const Request& req, http::status status, const std::string& detail);
// A JSON answer that is not tied to a parsed request (for example a refusal
// sent before the request body was read).
http::response<http::string_body> make_json_response(unsigned version, bool keep_alive, http::status status,
                                                     const json& body);
// Serialises JSON as the program's answers do: compact, UTF-8 kept as it is,
// invalid UTF-8 replaced.
std::string dump_json(const json& value);

}  // namespace vintrel
