/*
 * Fetches the TLS certificates a site presents and turns them into records a user can judge.
 * FetchCertificates makes one HTTPS request through the site's proxy settings, with a TPeerCheck
 * installed on the TLS context. The verify callback finds that check through the context's ex-data
 * slot and hands it the server's own certificate, which the fetch records and accepts.
 * DecideCertificates then asks a trust callback about each recorded certificate in order.
 */
#include "remote/CertificateInfo.h"

#include "remote/CertificatePin.h"
#include "remote/CurlSupport.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tlv {

namespace {

// A server that does not answer must not keep the user waiting for minutes.
constexpr long kCertificateConnectTimeoutSeconds = 30;
constexpr long kCertificateInactivitySeconds = 60; // less than 1 byte/s for this long ends it

// Where a context keeps its check; allocated once for the process.
int checkIndex() {
    // A function-local static, so the index is allocated once, on first use, even when several
    // threads get here.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

std::string oneLine(const X509_NAME* name) {
    if (!name)
        return {};
    // With a null buffer, X509_NAME_oneline allocates the text, which is why it is released with
    // OPENSSL_free after being copied.
    char* text = X509_NAME_oneline(name, nullptr, 0);
    if (!text)
        return {};
    std::string result(text);
    OPENSSL_free(text);
    return result;
}

} // namespace

// Writes two lower-case hex digits per byte, separated by colons: bytes 0x0A 0xFF give "0a:ff",
// and zero bytes give the empty text.
std::string HexPairs(const unsigned char* bytes, size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 3);
    for (size_t i = 0; i < count; ++i) {
        if (i > 0)
            text += ':';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

TCertificateInfo ReadCertificateInfo(const X509* certificate) {
    TCertificateInfo info;
    if (!certificate)
        return info;
    info.Signature = CertificateSignatureText(certificate);
    unsigned char md5[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Fingerprint stays empty when the digest fails.
    if (X509_digest(certificate, EVP_md5(), md5, &length) == 1)
        info.Fingerprint = HexPairs(md5, length);
    info.Subject = oneLine(X509_get_subject_name(certificate));
    info.Issuer = oneLine(X509_get_issuer_name(certificate));
    // The serial number's content bytes, as hex pairs in their stored order.
    if (const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate))
        info.SerialNumber = HexPairs(ASN1_STRING_get0_data(serial),
                                     static_cast<size_t>(ASN1_STRING_length(serial)));
    return info;
}

void TPeerCheck::Install(SSL_CTX* context) {
    // Keeps this object's address on the context, so the check must outlive every connection made
    // with it; SSL_VERIFY_PEER makes verify run for each certificate in the chain.
    SSL_CTX_set_ex_data(context, checkIndex(), this);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, &TPeerCheck::verify);
}

int TPeerCheck::verify(int, X509_STORE_CTX* store) {
    // Only the server's own certificate (depth 0) reaches the check; the certificates above it
    // pass here, since returning 1 overrides the library's verdict.
    if (X509_STORE_CTX_get_error_depth(store) != 0)
        return 1;
    // Goes from the store context to its SSL connection, and from there to the SSL_CTX where
    // Install left the check.
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self =
        ssl ? static_cast<TPeerCheck*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), checkIndex()))
            : nullptr;
    const X509* certificate = X509_STORE_CTX_get_current_cert(store);
    // Without a check, or a certificate to show it, the handshake is refused.
    if (!self || !certificate)
        return 0;
    bool accepted = false;
    try {
        accepted = self->m_check(*certificate);
    } catch (...) {
        // An exception must not unwind through the TLS library; a check that fails refuses.
        accepted = false;
    }
    return accepted ? 1 : 0;
}

TCertificateFetch FetchCertificates(const TKeltroSiteDefinition& definition,
                                    std::stop_token stop) {
    TCertificateFetch outcome;
    // Every failure path ends here. If a stop was requested, the outcome is marked Cancelled and
    // loses any certificates gathered; otherwise it carries the message.
    const auto failed = [&](std::string failure) {
        if (stop.stop_requested()) {
            outcome.Cancelled = true;
            outcome.Certificates.clear();
        } else {
            outcome.Failure = std::move(failure);
        }
        return outcome;
    };
    if (stop.stop_requested())
        return failed({});
    InitialiseCurl();
    CurlHandle curl;
    if (!curl.handle)
        return failed("HTTP request failed: cannot create a transfer");
    // Every certificate passes: the user decides once the request is over.
    TPeerCheck check([&](const X509& certificate) {
        // Compared only with the last entry, so certificates seen in the order A, B, A give three
        // records.
        TCertificateInfo info = ReadCertificateInfo(&certificate);
        // The same certificate again (another verification pass, a redirect to the same
        // server) is the one the user will be asked about anyway.
        if (outcome.Certificates.empty() || outcome.Certificates.back().Signature != info.Signature)
            outcome.Certificates.push_back(std::move(info));
        return true;
    });
    char errorText[CURL_ERROR_SIZE] = {};
    // The reply is not used: the transfer stops at its first byte, which is no failure.
    CurlReception reception;
    // Connects to the site's own address and port, over https only, through the site's HTTP proxy
    // settings.
    CurlRequest request{.address = HttpAddress(true, definition.URL, definition.Port),
                        .protocols = "https",
                        .connectTimeoutSeconds = kCertificateConnectTimeoutSeconds,
                        .inactivitySeconds = kCertificateInactivitySeconds,
                        .reception = &reception,
                        .errorText = errorText,
                        .proxy = {definition.ProxyServer, definition.ProxyPort,
                                  definition.BasicAuthentication, definition.ProxyUsername,
                                  definition.ProxyPassword}};
    request.VerifyPeerWith(check);
    if (const CURLcode set = ConfigureRequest(curl.handle, request); set != CURLE_OK)
        return failed(std::string("HTTP request failed: ") + curl_easy_strerror(set));

    TTransferStop transferStop(stop);
    const CURLcode code = PerformTransfer(curl.handle, &transferStop);
    // Only this pairing counts as the early stop; any other write error becomes a failure.
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && reception.overflow))
        return outcome;
    // Prefers the details curl wrote into its error buffer, and uses the code's general text when
    // that buffer stayed empty.
    return failed(std::string("HTTP request failed: ") +
                  (errorText[0] ? errorText : curl_easy_strerror(code)));
}

TCertificateDecision DecideCertificates(
    const TCertificateFetch& fetched,
    const std::function<bool(const TCertificateInfo& certificate)>& trust) {
    TCertificateDecision decision;
    for (const TCertificateInfo& certificate : fetched.Certificates) {
        // A missing callback trusts nothing; the first refused certificate returns an empty
        // signature and the refusal message, whatever was accepted before it.
        if (!trust || !trust(certificate))
            return {{}, "The server's SSL certificate was not trusted."};
        // Each accepted certificate overwrites the previous one, so when all are trusted the
        // decision holds the last one fetched.
        decision.CertificateSignature = certificate.Signature;
    }
    // A fetch failure is passed on even when every certificate was accepted; with no certificates,
    // only the failure, or none, comes back.
    decision.Failure = fetched.Failure;
    return decision;
}

} // namespace tlv
