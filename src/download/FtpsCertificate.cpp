/*
 * Turns a TLS peer certificate into a record that can be shown, with a verdict on it, and reads
 * and normalises a site's trust settings. PrepareFtpsContext and PrepareFtpsConnection set
 * verification up before a handshake but let it complete whatever the certificate.
 * ReadFtpsCertificate then takes the library's verify result, the fingerprint and the public-key
 * pin, and looks the pin up in the site's list. FtpsCertificateAccepted turns that record into a
 * yes or no. FetchFtpsCertificate chains connect, handshake and read over an FtpTransport without
 * logging in, and folds every exception into its outcome. Pins are compared as text, so isPin
 * admits only the one canonical spelling of each key.
 */
#include "download/FtpsCertificate.h"

#include "core/Text.h"
#include "download/FtpIo.h"
#include "download/FtpProxyLogin.h"
#include "download/FtpTransport.h"
#include "storage/SiteRecords.h"

#include <asio/ssl/context.hpp>
#include <ctime>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tlv {

namespace {

// Both the stored pins and the ones computed here start with this, so text comparison in pinListed
// needs no parsing.
constexpr std::string_view kPinPrefix = "sha256//";
// SHA-256 digest length; its base64 is 4 * ((32 + 2) / 3) = 44 characters, ending in one '='.
constexpr std::size_t kPinDigestSize = 32;

// High nibble first, then low; bytes 0xAB 0x01 give "ab:01". Three characters per byte
// over-reserves by the one separator the last byte lacks.
std::string hexPairs(const unsigned char* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            text += ':';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

std::string base64(const unsigned char* bytes, std::size_t count) {
    // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL, hence
    // the +1: 32 bytes take 45, of which 44 are kept by the resize below.
    std::string text(4 * ((count + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes,
                                  static_cast<int>(count));
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

// One pin, exactly in the form a certificate's own is written: the digest's base64 must decode
// to 32 bytes and encode back to the same text, so that comparing texts compares keys.
bool isPin(std::string_view pin) {
    if (!pin.starts_with(kPinPrefix))
        return false;
    const std::string_view encoded = pin.substr(kPinPrefix.size());
    // Only the 44-character form of a 32-byte digest passes; a pin of another hash length fails
    // here.
    if (encoded.size() != 4 * ((kPinDigestSize + 2) / 3))
        return false;
    for (char c : encoded)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '='))
            return false;
    // EVP_DecodeBlock yields 3 bytes per 4 characters and keeps padding as zero bytes, so 44
    // characters decode to 33; the buffer of 44 is large enough.
    unsigned char decoded[4 * ((kPinDigestSize + 2) / 3)] = {};
    // A negative return (malformed input) or fewer than 32 bytes is rejected.
    if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(encoded.data()),
                        static_cast<int>(encoded.size())) < static_cast<int>(kPinDigestSize))
        return false;
    // Re-encoding the first 32 bytes must reproduce the text exactly, which rejects spellings that
    // decode to the same key through different final characters.
    return base64(decoded, kPinDigestSize) == encoded;
}

// Each listed entry is trimmed before comparison. An empty pin, as publicKeyPin gives on failure,
// never matches, not even an empty entry of an empty setting.
bool pinListed(const std::string& pins, const std::string& pin) {
    for (const std::string& listed : Split(pins, ';'))
        if (!pin.empty() && Trim(listed) == pin)
            return true;
    return false;
}

std::string oneLine(const X509_NAME* name) {
    if (!name)
        return {};
    // With a null buffer the library allocates the text, which is copied and then released with
    // OPENSSL_free.
    char* text = X509_NAME_oneline(name, nullptr, 0);
    if (!text)
        return {};
    std::string result(text);
    OPENSSL_free(text);
    return result;
}

std::string timeText(const ASN1_TIME* time) {
    std::tm parts{};
    // The ASN.1 time is converted to a broken-down UTC time; an absent or unreadable one yields
    // empty text rather than an error.
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return {};
    // "YYYY-MM-DD HH:MM:SS UTC" is 23 characters, well inside 32.
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        return {};
    return text;
}

std::string publicKeyPin(const X509* certificate) {
    unsigned char* der = nullptr;
    // With a null output pointer the encoder allocates the DER of the SubjectPublicKeyInfo; it is
    // freed below whether or not hashing succeeds.
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
    if (length <= 0)
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const bool hashed = EVP_Digest(der, static_cast<std::size_t>(length), digest, &digestLength,
                                   EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!hashed)
        return {};
    // Same "sha256//" plus base64 form that isPin accepts, so a pin copied from here into the
    // settings passes NormaliseFtpsPublicKeyPin.
    return std::string(kPinPrefix) + base64(digest, digestLength);
}

} // namespace

std::optional<TFtpsCertificateCheck> ParseFtpsCertificateCheck(std::string_view text) {
    text = Trim(text);
    if (EqualsNoCase(text, "verify"))
        return TFtpsCertificateCheck::Verify;
    if (EqualsNoCase(text, "accept"))
        return TFtpsCertificateCheck::Accept;
    return std::nullopt;
}

const char* FtpsCertificateCheckName(TFtpsCertificateCheck check) {
    return check == TFtpsCertificateCheck::Verify ? "verify" : "accept";
}

std::optional<std::string> NormaliseFtpsPublicKeyPin(std::string_view text) {
    std::string normalised;
    // Items are trimmed and joined by ';' with no blanks, e.g. " sha256//A… ; sha256//B… " becomes
    // "sha256//A…;sha256//B…"; one invalid item rejects the whole text.
    for (const std::string& item : Split(text, ';')) {
        const std::string_view pin = Trim(item);
        if (!isPin(pin))
            return std::nullopt;
        if (!normalised.empty())
            normalised += ';';
        normalised += pin;
    }
    return normalised;
}

TFtpsTrust ReadFtpsTrust(TSQLiteDatabase& db, int32_t siteID) {
    TFtpsTrust trust;
    const std::string check = ReadSiteSetting(db, siteID, kFtpsCertificateCheckSetting);
    // A missing or empty setting keeps TFtpsTrust's default Check; a present value that does not
    // parse falls back to Verify.
    if (!check.empty())
        trust.Check = ParseFtpsCertificateCheck(check).value_or(TFtpsCertificateCheck::Verify);
    trust.PublicKeyPin = ReadSiteSetting(db, siteID, kFtpsPublicKeyPinSetting);
    return trust;
}

bool FtpsCertificateAccepted(const TFtpsCertificate& certificate, const TFtpsTrust& trust) {
    // Under Accept any certificate passes; under Verify either the trust store and host check or a
    // pinned key suffices, so a self-signed certificate whose key is pinned is taken.
    return trust.Check == TFtpsCertificateCheck::Accept || certificate.Verified ||
           certificate.Pinned;
}

std::string DescribeFtpsCertificate(const TFtpsCertificate& c) {
    return "subject " + c.Subject + ", issuer " + c.Issuer + ", SHA-256 fingerprint " +
           c.Fingerprint + ", public key " + c.PublicKeyPin;
}

namespace {

std::string refusalReason(const TFtpsCertificate& c, bool pinSet) {
    // The library's wording when it gave one, otherwise a generic phrase.
    std::string reason = c.VerifyError.empty() ? "not verified" : c.VerifyError;
    // A mismatch with the pin is told apart from a certificate nobody pinned: it may be the
    // server's new key, or someone else's.
    if (pinSet)
        reason += "; its public key is not the pinned one";
    return reason;
}

} // namespace

// The base class is initialised before the members, so `certificate` is still whole when the
// message reads it; m_reason is declared after m_certificate and reads the moved-into member.
EFtpsCertificateRefused::EFtpsCertificateRefused(TFtpsCertificate certificate, bool pinSet)
    : EFtpError("The FTP server's certificate is not trusted (" +
                refusalReason(certificate, pinSet) + "): " + DescribeFtpsCertificate(certificate)),
      m_certificate(std::move(certificate)), m_reason(refusalReason(m_certificate, pinSet)) {}

void PrepareFtpsContext(SSL_CTX* context, const TFtpsTrust& trust) {
    // The verdict is taken after the handshake, so that a certificate that fails can still be
    // read and shown; the session sends nothing before it.
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    // With no file of its own the site uses the system's default certificate locations.
    const bool loaded =
        trust.TrustStoreFile.empty()
            ? SSL_CTX_set_default_verify_paths(context) == 1
            : SSL_CTX_load_verify_locations(context, trust.TrustStoreFile.c_str(), nullptr) == 1;
    // Under Accept a store that fails to load is no error; verification then just fails and only
    // the log's verdict shows it.
    if (!loaded && trust.Check == TFtpsCertificateCheck::Verify)
        throw EFtpError(trust.TrustStoreFile.empty()
                            ? std::string("The system's trusted certificates cannot be read")
                            : "The trusted certificates cannot be read from " +
                                  trust.TrustStoreFile);
}

void PrepareFtpsConnection(SSL* connection, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(connection);
    // An address must be in the certificate as one; a name may match a wildcard of a whole
    // label only.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1)
        return;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
}

std::optional<TFtpsCertificate> ReadFtpsCertificate(const SSL* connection,
                                                    const TFtpsTrust& trust) {
    // Neither a null connection nor a missing peer certificate is an error; both give nothing. The
    // get0 call takes no reference, so nothing is freed here.
    const X509* certificate = connection ? SSL_get0_peer_certificate(connection) : nullptr;
    if (!certificate)
        return std::nullopt;
    TFtpsCertificate c;
    c.Subject = oneLine(X509_get_subject_name(certificate));
    c.Issuer = oneLine(X509_get_issuer_name(certificate));
    c.NotBefore = timeText(X509_get0_notBefore(certificate));
    c.NotAfter = timeText(X509_get0_notAfter(certificate));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) == 1)
        c.Fingerprint = hexPairs(digest, length);
    c.PublicKeyPin = publicKeyPin(certificate);
    // With SSL_VERIFY_NONE the chain and host checks still run and their result is recorded here,
    // which is what makes Verified meaningful.
    const long result = SSL_get_verify_result(connection);
    c.Verified = result == X509_V_OK;
    if (!c.Verified)
        c.VerifyError = X509_verify_cert_error_string(result);
    c.Pinned = pinListed(trust.PublicKeyPin, c.PublicKeyPin);
    return c;
}

TFtpsCertificateFetch FetchFtpsCertificate(const TFtpSettings& settings, std::stop_token stop) {
    TFtpsCertificateFetch outcome;
    // A stop already requested returns before any connection is made.
    if (stop.stop_requested()) {
        outcome.Cancelled = true;
        return outcome;
    }
    FtpIo io;
    // Invoked from the thread that requests the stop, which wakes whatever FtpIo is waiting on.
    struct Interrupter {
        FtpIo& io;
        void operator()() const { io.Interrupt(); }
    };
    try {
        asio::ssl::context context(asio::ssl::context::tls_client);
        PrepareFtpsContext(context.native_handle(), settings.Ftps);
        FtpTransport transport(io);
        // Registered once the transport stands and removed before it goes, so that a stop
        // never reaches a half-built or half-gone session.
        std::stop_callback<Interrupter> onStop(stop, Interrupter{io});
        const TFtpRoute route = FtpRouteFor(settings);
        // One deadline covers both connecting and the handshake.
        const auto deadline = FtpIo::Clock::now() + settings.ConnectTimeout;
        transport.Connect(route.Host, route.Port, route.Tunnel ? &*route.Tunnel : nullptr,
                          deadline);
        // The configured host goes out as the server name, while the certificate is checked
        // against route.Host, the peer actually connected to, which may be the FTP proxy.
        transport.StartTls(context, settings.Host, nullptr, deadline, route.Host);
        outcome.Certificate = ReadFtpsCertificate(transport.TlsConnection(), settings.Ftps);
        transport.Close();
        if (!outcome.Certificate)
            outcome.Failure = "The FTP server presented no certificate";
    } catch (const std::exception& e) {
        // Any exception after a stop is reported as cancelled, and a certificate already read is
        // dropped with it.
        if (stop.stop_requested()) {
            outcome.Cancelled = true;
            outcome.Certificate.reset();
        } else {
            outcome.Failure = e.what();
        }
    }
    return outcome;
}

} // namespace tlv
