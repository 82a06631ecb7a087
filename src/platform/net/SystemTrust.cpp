#include "platform/net/SystemTrust.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <vector>

namespace slate::net {

namespace {

// The certificates and revocation lists of the default bundle file, read on
// first use and never changed after: each context's store takes a reference
// to every one. Kept for the whole process (connections may still be made
// while it exits), so never destroyed.
struct Bundle {
    std::vector<X509*> certificates;
    std::vector<X509_CRL*> revocations;
};

const Bundle& defaultBundle() {
    static const Bundle* const bundle = [] {
        auto* read = new Bundle;
        X509_STORE* store = X509_STORE_new();
        if (!store) return read;
        if (X509_LOOKUP* file = X509_STORE_add_lookup(store, X509_LOOKUP_file()))
            X509_LOOKUP_load_file(file, nullptr, X509_FILETYPE_DEFAULT);
        STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
        for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
            X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
            if (X509* certificate = X509_OBJECT_get0_X509(object); certificate && X509_up_ref(certificate)) {
                read->certificates.push_back(certificate);
            } else if (X509_CRL* crl = X509_OBJECT_get0_X509_CRL(object); crl && X509_CRL_up_ref(crl)) {
                read->revocations.push_back(crl);
            }
        }
        X509_STORE_free(store);
        ERR_clear_error();
        return read;
    }();
    return *bundle;
}

}  // namespace

bool addSystemTrust(SSL_CTX* context) {
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    const Bundle& bundle = defaultBundle();
    for (X509* certificate : bundle.certificates) X509_STORE_add_cert(store, certificate);
    for (X509_CRL* crl : bundle.revocations) X509_STORE_add_crl(store, crl);
    // The folder (hashed names) and OpenSSL's default certificate store are
    // searched only for the issuer a verification needs.
    X509_LOOKUP* folder = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (!folder) return false;
    X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT);
    if (X509_LOOKUP* defaultStore = X509_STORE_add_lookup(store, X509_LOOKUP_store()))
        X509_LOOKUP_add_store(defaultStore, nullptr);
    // A missing bundle or folder leaves errors queued that are not this
    // connection's.
    ERR_clear_error();
    return true;
}

}  // namespace slate::net
