#pragma once
// The system's trusted certificates for a TLS client context: OpenSSL's
// default bundle file and certificate folder (SSL_CERT_FILE and SSL_CERT_DIR
// where set), as SSL_CTX_set_default_verify_paths gives them.
//
// The bundle is parsed once per process. Reading it (some hundred and forty
// certificates through OpenSSL's decoders) takes more processor time than a
// TLS handshake, and every relay and account connection makes a context of
// its own; each context now takes the parsed certificates by reference. The
// folder is searched lazily, by each context, as before.

#include <openssl/ssl.h>

namespace slate::net {

// Adds the system's trusted certificates to `context`'s store. Returns false
// only when OpenSSL cannot make the folder lookup (out of memory); a missing
// bundle or folder trusts nothing from it, as with OpenSSL's own defaults.
bool addSystemTrust(SSL_CTX* context);

}  // namespace slate::net
