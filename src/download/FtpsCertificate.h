#pragma once

#include "download/FtpError.h"
#include "download/FtpSettings.h"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

struct ssl_ctx_st;
struct ssl_st;

namespace tlv {

class TSQLiteDatabase;

// The trust a site puts in its FTP server's certificate over implicit TLS, and what is shown of
// a certificate before the user trusts it.

// The site's own settings (SiteSettings) that hold its trust.
inline constexpr const char* kFtpsCertificateCheckSetting = "FTPSCertificateCheck";
inline constexpr const char* kFtpsPublicKeyPinSetting = "FTPSPublicKeyPin";

// "verify" or "accept", letter case and surrounding blanks ignored; nothing for any other text.
// Any thread.
std::optional<TFtpsCertificateCheck> ParseFtpsCertificateCheck(std::string_view text);
// "verify", "accept": the stored forms.
const char* FtpsCertificateCheckName(TFtpsCertificateCheck check);

// The stored form of a public-key pin: each "sha256//<base64 of the 32-byte digest>" trimmed,
// several joined by ";" (a key about to replace the current one can be pinned beside it).
// Nothing when any of them is not such a pin. Any thread.
std::optional<std::string> NormaliseFtpsPublicKeyPin(std::string_view text);

// UI thread (storage). The trust a site keeps in its settings. A site without
// FTPSCertificateCheck was stored before certificates were checked and accepts any, as it always
// did; a value that does not read verifies, the safe side. The trust store is the system's.
TFtpsTrust ReadFtpsTrust(TSQLiteDatabase& db, int32_t siteID);

// An FTP server's certificate as a handshake presented it, with the verdict on it.
struct TFtpsCertificate {
    std::string Subject;   // one-line form: "/C=DE/O=Example/CN=ftp.example.com"
    std::string Issuer;    // the same form
    std::string NotBefore; // "2024-03-01 10:15:00 UTC"
    std::string NotAfter;
    // SHA-256 of the certificate (DER): lowercase hex pairs joined by ":".
    std::string Fingerprint;
    // SHA-256 of its SubjectPublicKeyInfo (DER) as "sha256//<base64>": what FTPSPublicKeyPin
    // stores. It stays the same when a certificate is renewed with the same key.
    std::string PublicKeyPin;
    // The trust store and the host name accept it; otherwise VerifyError says why, in the TLS
    // library's words ("self-signed certificate", "hostname mismatch").
    bool Verified = false;
    std::string VerifyError;
    // Its public key is one the site pinned.
    bool Pinned = false;
};

// Whether a site with `trust` goes on with this certificate. Any thread.
bool FtpsCertificateAccepted(const TFtpsCertificate& certificate, const TFtpsTrust& trust);

// "subject ..., issuer ..., SHA-256 fingerprint ..., public key sha256//...": the certificate in
// one line of a log or a message. Any thread.
std::string DescribeFtpsCertificate(const TFtpsCertificate& certificate);

// The server's certificate is not one the site trusts. The connection was closed right after
// the handshake, before a byte of the session (the login above all) went over it. Front ends
// tell it from other failures by its type, to offer pinning the certificate it carries.
class EFtpsCertificateRefused : public EFtpError {
public:
    EFtpsCertificateRefused(TFtpsCertificate certificate, bool pinSet);
    const TFtpsCertificate& Certificate() const { return m_certificate; }
    // Why, for a short message: the verification's reason, and when the site has a pin, that
    // the key does not match it.
    const std::string& Reason() const { return m_reason; }

private:
    TFtpsCertificate m_certificate;
    std::string m_reason;
};

// The pieces the FTP sessions and the certificate fetch share (session thread).
// Makes a client context check certificates against the trust store `trust` names. The check's
// verdict is read after the handshake (ReadFtpsCertificate): the handshake itself completes
// whatever the certificate, so that a refused one can still be shown. Raises EFtpError when the
// trust store cannot be read and `trust` verifies (a site that accepts any certificate only
// loses the verdict of its log line).
void PrepareFtpsContext(ssl_ctx_st* context, const TFtpsTrust& trust);
// Before a handshake: the host name or address the certificate must be made out to.
void PrepareFtpsConnection(ssl_st* connection, const std::string& host);
// After a handshake: the server's certificate and the verdict on it; nothing when the server
// presented none.
std::optional<TFtpsCertificate> ReadFtpsCertificate(const ssl_st* connection,
                                                    const TFtpsTrust& trust);

struct TFtpsCertificateFetch {
    bool Cancelled = false; // stopped before it knew; nothing to show
    std::optional<TFtpsCertificate> Certificate;
    std::string Failure; // why no certificate came (no connection, no handshake); else empty
};

// Connects to the FTP server of `settings` (or to the FTP proxy its sessions talk TLS to, whose
// certificate is then the one a download checks), runs the TLS handshake and reads the
// certificate and the verdict of `settings.Ftps` on it, without logging in. A stop requested
// through `stop` ends it within moments wherever it waits. Nothing is raised. Any thread.
TFtpsCertificateFetch FetchFtpsCertificate(const TFtpSettings& settings, std::stop_token stop = {});

} // namespace tlv
