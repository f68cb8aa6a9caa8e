// Whether a TLS server's certificate chain is trusted.
//
// On Linux OpenSSL decides during the handshake, against the system's trust
// store (use_system_trust_roots). On Windows the system's own chain engine
// decides: the handshake itself takes the chain as it comes, and
// check_server_chain, called after the handshake and before anything is sent,
// asks the system about the chain the server sent and the host name. The
// system then finds intermediates in its stores, and roots that Windows
// fetches on demand, as every other program on the machine does.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ssl_st;

namespace vintrel {

namespace net = boost::asio;

// After a successful handshake on `ssl` with the server named `host`: nullopt
// when its chain is trusted for that name, otherwise why not. Nothing to do
// (nullopt at once) where OpenSSL checked the chain in the handshake. On
// Windows the system is asked off the event loop (it may fetch certificates
// over the network).
net::awaitable<std::optional<std::string>> check_server_chain(ssl_st* ssl, const std::string& host);

// Why the system's chain policy refused a chain, for the status it gave
// (a CERT_E_* or CRYPT_E_* value): a sentence with the code in hex.
std::string chain_policy_refusal_text(std::uint32_t status);

#ifdef _WIN32
// The system's verdict on a chain (DER certificates, the server's own first)
// for `host`: nullopt when trusted. Blocking: may fetch certificates.
std::optional<std::string> system_chain_refusal(const std::vector<std::string>& chain, const std::string& host);
#endif

}  // namespace vintrel
