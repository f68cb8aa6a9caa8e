// Small shared vocabulary of the program: JSON type, the progress function type
// and the namespace aliases. Kept light so that most headers can include it.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <functional>
#include <string>

namespace boost::asio {}
namespace vintrel {
namespace net = boost::asio;

// Member order matters everywhere (records, answers, registry), so every JSON
// value of the program keeps insertion order.
using json = nlohmann::ordered_json;

// Progress function: delivers one text message to the client that asked.
// It never fails; a lost client is ignored by the function itself.
using LogFn = std::function<net::awaitable<void>(std::string)>;

// Completion token of the coroutines that look at an operation's error code
// instead of catching it: `co_await op(use_tuple)` gives (error_code, results...).
inline constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

inline constexpr const char* VERSION = "1.0.0";
}  // namespace vintrel
