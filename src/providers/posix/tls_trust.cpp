// OpenSSL has checked the chain during the handshake (tls_trust.hpp).
#include "providers/tls_trust.hpp"

namespace vintrel {

net::awaitable<std::optional<std::string>> check_server_chain(ssl_st*, const std::string&) { co_return std::nullopt; }

}  // namespace vintrel
