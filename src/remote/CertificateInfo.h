#pragma once

#include "model/SiteDefinition.h"

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

struct ssl_ctx_st;
struct x509_st;
struct x509_store_ctx_st;

namespace tlv {

// What the user is shown of a server certificate before trusting it.
struct TCertificateInfo {
    std::string Signature;    // the signature text that sites store (CertificateSignatureText)
    std::string Fingerprint;  // MD5 of the certificate, lowercase hex pairs joined by ":"
    std::string Subject;      // one-line form: "/C=DE/O=Example/CN=www.example.com"
    std::string Issuer;       // the same form
    std::string SerialNumber; // the serial number's bytes, lowercase hex pairs joined by ":"
};

// Any thread.
TCertificateInfo ReadCertificateInfo(const x509_st* certificate);

// Lowercase hex pairs joined by ":", the form of every certificate value above.
std::string HexPairs(const unsigned char* bytes, size_t count);

// Decides alone whether a TLS server is trusted, in place of the library's verification: the
// check is asked about the server's own certificate (the one a pin compares), and the other
// certificates of the chain pass. It may be asked more than once about the same certificate
// during one handshake. Lives as long as the TLS context it is installed on; used by the thread
// that runs the transfer.
class TPeerCheck {
public:
    explicit TPeerCheck(std::function<bool(const x509_st& certificate)> check)
        : m_check(std::move(check)) {}

    // Makes the context verify the peer with this check.
    void Install(ssl_ctx_st* context);

private:
    static int verify(int preverified, x509_store_ctx_st* store);

    std::function<bool(const x509_st&)> m_check;
};

// The certificate request, in two steps so that no TLS handshake stays open while the user
// decides. First FetchCertificates, on any thread (a window's worker): one GET of the site's
// address whose handshakes accept every server certificate and note its values; it is over when
// the fetch returns. Then DecideCertificates on the caller's thread asks the user about what was
// fetched and says which signature to keep, which the caller stores.

struct TCertificateFetch {
    bool Cancelled = false; // stopped before the request ended; nothing to ask or show
    // The server certificates presented during the request, in the order seen (the site's own,
    // then those of servers a redirect led to), a repeat of the one just before left out.
    // Nothing is trusted yet.
    std::vector<TCertificateInfo> Certificates;
    // Why the request failed (no connection, an HTTP error status); empty when it succeeded. A
    // failure after a handshake keeps the certificates seen before it.
    std::string Failure;
};

// GET "https://" + host + ":" + port + path of the definition's URL and Port, through its HTTP
// proxy. A stop requested through `stop` ends it within moments wherever it waits (connecting,
// TLS handshake, the reply) and gives Cancelled. Nothing is raised. Any thread.
TCertificateFetch FetchCertificates(const TKeltroSiteDefinition& definition,
                                    std::stop_token stop = {});

struct TCertificateDecision {
    // The signature of the certificate trusted last; empty when one was turned down or none was
    // fetched.
    std::string CertificateSignature;
    // What the request ended with for the error box: the fetch's failure, or "The server's SSL
    // certificate was not trusted."; empty when it succeeded. A signature trusted before a
    // failure of the fetch stays kept.
    std::string Failure;
};

// Asks `trust` (the certificate dialog, Yes is true) about each fetched certificate in order, as
// the handshakes would have (a repeat of the certificate just trusted is not in the list, so it
// passes without asking); the first one turned down ends the request with nothing kept.
// The caller's thread.
TCertificateDecision DecideCertificates(
    const TCertificateFetch& fetched,
    const std::function<bool(const TCertificateInfo& certificate)>& trust);

} // namespace tlv
