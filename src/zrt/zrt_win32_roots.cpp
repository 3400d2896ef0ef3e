// Windows: the certificates of the system ROOT store, for the trust of the
// TLS client contexts. wincrypt.h stays in this file (its names clash with
// OpenSSL's).

#include "zrt/zrt.h"

#include <windows.h>
#include <wincrypt.h>

bool ZRT_ForEachSystemRootCert(void (*visit)(const unsigned char *der, size_t len, void *arg),
                               void *arg) {
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return false;
    const CERT_CONTEXT *cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        if (cert->dwCertEncodingType & X509_ASN_ENCODING)
            visit(cert->pbCertEncoded, cert->cbCertEncoded, arg);
    }
    CertCloseStore(store, 0);
    return true;
}
