// The words for the chain policy's refusals (tls_trust.hpp); the codes are
// the system's own, so the text reads the same wherever it is made.
#include "providers/tls_trust.hpp"

#include <cstdio>

namespace vintrel {

std::string chain_policy_refusal_text(std::uint32_t status) {
  const char* reason = nullptr;
  switch (status) {
    case 0x800B0109: reason = "the certificate chain ends in a root certificate the system does not trust"; break;
    case 0x800B010A: reason = "the system cannot build a certificate chain to a trusted root"; break;
    case 0x800B010D: reason = "the certificate chain ends in a test root certificate"; break;
    case 0x800B010F: reason = "the certificate is not for this host name"; break;
    case 0x800B0101: reason = "a certificate has expired or is not yet valid"; break;
    case 0x800B0110: reason = "the certificate is not meant for a server"; break;
    case 0x80092010: reason = "a certificate has been revoked"; break;
    case 0x80096004: reason = "a certificate's signature is not valid"; break;
    case 0x800B0111: reason = "a certificate has been explicitly marked as untrusted"; break;
    default: reason = "the system refused the certificate chain"; break;
  }
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(status));
  return std::string("certificate refused by the system: ") + reason + " (" + code + ")";
}

}  // namespace vintrel
