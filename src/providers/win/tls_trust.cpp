// The Windows side of tls_trust.hpp: the server's chain is checked by the
// system's chain engine (CertGetCertificateChain, then the SSL policy of
// CertVerifyCertificateChainPolicy with the host name), on a thread of its
// own, since building the chain may fetch an intermediate or a root over the
// network.
#include "providers/tls_trust.hpp"

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <thread>

#include "base/platform.hpp"
#include "base/vocabulary.hpp"

namespace vintrel {

namespace {

std::string system_error_text(DWORD code) {
  return std::system_category().message(static_cast<int>(code));
}

// What makes a built chain untrustworthy, revocation aside (not checked).
constexpr DWORD CHAIN_FAULTS = CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_NOT_SIGNATURE_VALID |
                               CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_REVOKED |
                               CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_IS_EXPLICIT_DISTRUST | CERT_TRUST_IS_CYCLIC;

// The policy status that stands for a chain's fault.
std::uint32_t chain_fault_status(DWORD faults) {
  if (faults & CERT_TRUST_IS_EXPLICIT_DISTRUST) return 0x800B0111;
  if (faults & CERT_TRUST_IS_REVOKED) return 0x80092010;
  if (faults & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return 0x80096004;
  if (faults & CERT_TRUST_IS_NOT_TIME_VALID) return 0x800B0101;
  if (faults & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return 0x800B0110;
  if (faults & CERT_TRUST_IS_UNTRUSTED_ROOT) return 0x800B0109;
  return 0x800B010A;  // partial or cyclic: no chain to a trusted root
}

}  // namespace

std::optional<std::string> system_chain_refusal(const std::vector<std::string>& chain, const std::string& host) {
  if (chain.empty()) return "the server sent no certificate";
  HCERTSTORE sent = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (!sent) return "cannot check the certificate: " + system_error_text(::GetLastError());
  PCCERT_CONTEXT leaf = nullptr;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const auto* der = reinterpret_cast<const BYTE*>(chain[i].data());
    ::CertAddEncodedCertificateToStore(sent, X509_ASN_ENCODING, der, static_cast<DWORD>(chain[i].size()),
                                       CERT_STORE_ADD_ALWAYS, i == 0 ? &leaf : nullptr);
  }
  if (!leaf) {
    ::CertCloseStore(sent, 0);
    return "the server's certificate cannot be read";
  }

  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {server_auth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  std::optional<std::string> refusal;
  // The intermediates the server sent are offered beside the system's stores.
  if (!::CertGetCertificateChain(nullptr, leaf, nullptr, sent, &para, 0, nullptr, &built)) {
    refusal = "the system cannot build the certificate chain: " + system_error_text(::GetLastError());
  } else if (const DWORD broken = built->TrustStatus.dwErrorStatus & CHAIN_FAULTS) {
    // Refused on the chain's own state as well as by the policy below: a
    // chain that stops short of a trusted root is never accepted, whatever a
    // policy implementation makes of it.
    refusal = chain_policy_refusal_text(chain_fault_status(broken));
    ::CertFreeCertificateChain(built);
  } else {
    std::wstring server_name = path_from_utf8(host).native();
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl_para{};
    ssl_para.cbSize = sizeof ssl_para;
    ssl_para.dwAuthType = AUTHTYPE_SERVER;
    ssl_para.pwszServerName = server_name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl_para;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built, &policy, &status))
      refusal = "the system cannot check the certificate chain: " + system_error_text(::GetLastError());
    else if (status.dwError != 0)
      refusal = chain_policy_refusal_text(status.dwError);
    ::CertFreeCertificateChain(built);
  }
  ::CertFreeCertificateContext(leaf);
  ::CertCloseStore(sent, 0);
  return refusal;
}

namespace {

// Trust anchors given to OpenSSL beside the system's (the chat client's extra
// CA file): the chain is also accepted when OpenSSL verifies it, for the same
// host name, up to one of those.
bool trusted_by_extra_anchors(ssl_st* ssl, const std::string& host) {
  X509_STORE* store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl));
  STACK_OF(X509_OBJECT)* anchors = store ? X509_STORE_get0_objects(store) : nullptr;
  if (!anchors || sk_X509_OBJECT_num(anchors) == 0) return false;
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (!leaf) return false;
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  if (!ctx) return false;
  bool ok = false;
  if (X509_STORE_CTX_init(ctx, store, leaf, SSL_get_peer_cert_chain(ssl)) == 1) {
    X509_STORE_CTX_set_default(ctx, "ssl_server");
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    boost::system::error_code ec;
    net::ip::make_address(host, ec);
    const int named = ec ? X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size())
                         : X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    ok = named == 1 && X509_verify_cert(ctx) == 1;
  }
  X509_STORE_CTX_free(ctx);
  return ok;
}

struct Verdict {
  explicit Verdict(const net::any_io_executor& ex) : ready(ex, net::steady_timer::time_point::max()) {}
  net::steady_timer ready;
  bool done = false;
  std::optional<std::string> refusal;
};

}  // namespace

// The handshake takes the chain as it comes (see use_system_trust_roots);
// this is where it is judged, before the request goes out.
net::awaitable<std::optional<std::string>> check_server_chain(ssl_st* ssl, const std::string& host) {
  std::vector<std::string> chain;
  if (STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509* cert = sk_X509_value(sent, i);
      const int n = i2d_X509(cert, nullptr);
      if (n <= 0) continue;
      std::string der(static_cast<std::size_t>(n), '\0');
      auto* out = reinterpret_cast<unsigned char*>(der.data());
      i2d_X509(cert, &out);
      chain.push_back(std::move(der));
    }
  }
  const net::any_io_executor ex = co_await net::this_coro::executor;
  auto verdict = std::make_shared<Verdict>(ex);
  std::thread([verdict, ex, chain = std::move(chain), host]() {
    std::optional<std::string> refusal = system_chain_refusal(chain, host);
    net::post(ex, [verdict, refusal = std::move(refusal)]() mutable {
      verdict->refusal = std::move(refusal);
      verdict->done = true;
      verdict->ready.cancel();
    });
  }).detach();
  while (!verdict->done) co_await verdict->ready.async_wait(use_tuple);
  if (verdict->refusal && trusted_by_extra_anchors(ssl, host)) co_return std::nullopt;
  co_return verdict->refusal;
}

}  // namespace vintrel
