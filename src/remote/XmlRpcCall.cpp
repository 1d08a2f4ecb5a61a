/*
 * Sends XML-RPC documents by HTTP or HTTPS POST with libcurl and turns the replies into results.
 * Call masks and logs the document, then exchange sends it with the pinned certificate, a reply
 * size limit and redirect handling of its own, and ProcessReply cleans the reply, logs it masked
 * and decodes it. ProcessReply sets m_decoded, and Call reads it to decide whether to clear the
 * function. Every failure of a transfer comes back as a kXmlRpcEmptyReply error whose text carries
 * the cause, with the logged secrets masked.
 */
#include "remote/XmlRpcCall.h"

#include "core/Text.h"
#include "remote/CertificatePin.h"
#include "remote/CurlSupport.h"
#include "remote/LogMask.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <memory>

namespace tlv {

namespace {

const char* const kUserAgent =
    "Mozilla/5.0 (Windows; U; Windows NT 6.1; en; rv:1.9.1.7) Gecko/20091221 Firefox/3.5.7 GTB6";
const char* const kEmptyReply = "The xml-rpc server returned a empty response";
constexpr int kMaxRedirects = 10;

bool debugChannelOn() {
    // The environment is read once and cached; any non-empty value other than "0" turns the
    // channel on.
    static const bool on = [] {
        const char* value = std::getenv("TOLVANE_DEBUG_XMLRPC");
        return value && *value && std::string_view(value) != "0";
    }();
    return on;
}

void replaceAllNoCase(std::string& text, std::string_view from, std::string_view to) {
    // Characters are compared without regard to case by passing one-character views to
    // EqualsNoCase.
    auto same = [](char a, char b) { return EqualsNoCase(std::string_view(&a, 1), {&b, 1}); };
    auto it = std::search(text.begin(), text.end(), from.begin(), from.end(), same);
    // When there is no match, the text is left untouched and nothing is copied.
    if (it == text.end())
        return;
    std::string result;
    result.reserve(text.size());
    auto copied = text.begin();
    while (it != text.end()) {
        result.append(copied, it);
        result.append(to);
        copied = it + static_cast<std::ptrdiff_t>(from.size());
        // The search resumes after the replaced match, so the inserted text is never searched
        // again.
        it = std::search(copied, text.end(), from.begin(), from.end(), same);
    }
    result.append(copied, text.end());
    text = std::move(result);
}

std::string sizeText(size_t bytes) {
    // For example, 2097152 gives "2 MiB" and 1000 gives "1000 bytes".
    if (bytes % (size_t{1} << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// Scheme, host and port of an absolute address, the port filled in from the scheme when the
// address names none; empty when the address does not read.
std::string origin(const std::string& address) {
    CURLU* url = curl_url();
    if (!url)
        return {};
    std::string result;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(url, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        result = ToLowerAscii(scheme) + "://" + ToLowerAscii(host) + ":" + port;
    // curl_free ignores null, so a part that was never filled needs no check.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(url);
    return result;
}

} // namespace

// Each fragment is replaced without regard to case, in list order; "<value></value>", for example,
// becomes "<string>[NULL]</string>".
std::string FixUpEmptyValues(std::string_view reply) {
    static constexpr std::string_view fragments[] = {
        "<string></string>",      "<string></nil></string>", "<string></null></string>",
        "<string> </string>",     "<value></value>",         "<value></nil></value>",
        "<value></null></value>", "<value> </value>"};
    std::string text(reply);
    for (std::string_view fragment : fragments)
        replaceAllNoCase(text, fragment, "<string>[NULL]</string>");
    return text;
}

std::string TCaller::Address() const {
    if (UseSSL)
        return "https://" + Host + ":" + std::to_string(Port) + Path;
    if (Port == 80)
        return "http://" + Host + Path;
    return "http://" + Host + ":" + std::to_string(Port) + Path;
}

std::string TCaller::mask(std::string_view text) const {
    // The user name is masked first, then the password.
    return MaskSecret(MaskSecret(text, LogMaskUser), LogMaskPassword);
}

void TCaller::log(const std::string& line) const {
    if (OnLog)
        OnLog(line);
}

void TCaller::logReply(const std::string& reply) const {
    if (!OnLog) // a reply of megabytes is not masked for nobody
        return;
    static constexpr std::string_view kGot = "GOT:  ";
    // Masked whole before the cut, so that no part of a secret is left at the cut.
    std::string line = std::string(kGot) + mask(reply);
    // The cut is measured on the masked text, but the size it reports is that of the reply as
    // received.
    if (line.size() > kGot.size() + kMaxLoggedReplyBytes) {
        line.resize(kGot.size() + kMaxLoggedReplyBytes);
        line += " ... [cut: " + std::to_string(reply.size()) + " bytes in all]";
    }
    log(line);
}

TResult TCaller::Call(TFunction& function) {
    const std::string document = function.Document();
    log("POST: " + mask(document));
    Exchange reply = exchange(document);
    if (!reply.ok) {
        log(mask("Oops! " + reply.failure));
        // An empty reply goes through ProcessReply, which logs it and resets m_decoded; that
        // result is dropped in favour of an error that carries the cause.
        ProcessReply({});
        // Without the cause the user would see an empty reply, whatever really went wrong.
        return TResult::Error(kXmlRpcEmptyReply,
                              std::string(kEmptyReply) + ": " + mask(reply.cause));
    }
    TResult result = ProcessReply(std::move(reply.body));
    // The function is cleared only when ProcessReply got as far as Decode; an empty or non-XML
    // reply leaves it as it was.
    if (m_decoded)
        function.Clear();
    return result;
}

TResult TCaller::ProcessReply(std::string reply) {
    m_decoded = false;
    // The fix comes before logging, so the log shows the fixed text.
    if (m_fixEmptyValues)
        reply = FixUpEmptyValues(reply);
    if (debugChannelOn()) {
        // The debug channel writes the reply to stderr unmasked.
        std::string line = "[xmlrpc] " + reply + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    logReply(reply);
    if (Trim(reply).empty()) {
        log("Oops! Got zero-length XML-RPC response from the server.");
        return TResult::Error(kXmlRpcEmptyReply, kEmptyReply);
    }
    // The check only needs "xml" to occur anywhere in the reply.
    if (reply.find("xml") == std::string::npos) {
        log("Oops! Got invalid XML-RPC reponse from the server.");
        logReply(reply);
        return TResult::Error(kXmlRpcInvalidPayload,
                              "Invalid payload received from xml-rpc server");
    }
    std::string_view payload = Trim(reply);
    // Servers print warnings ahead of the document; the declaration marks where it starts.
    const size_t declaration = payload.find("<?xml");
    if (declaration != std::string_view::npos && declaration > 0)
        payload.remove_prefix(declaration);
    TResult result = Decode(payload);
    m_decoded = true;
    return result;
}

TCaller::Exchange TCaller::exchange(const std::string& document) const {
    InitialiseCurl();
    Exchange outcome;
    // Each failure returns a copy of the outcome with ok still false.
    auto failed = [&](std::string failure, std::string cause) {
        outcome.failure = std::move(failure);
        outcome.cause = std::move(cause);
        return outcome;
    };
    CurlHandle curl;
    if (!curl.handle)
        return failed("HTTP request failed: cannot create a transfer", "Cannot create a transfer");
    CurlReception reception;
    reception.limit = MaxReplyBytes;
    // Rejected later tells whether this pin turned down the server's certificate.
    TCertificatePin pin(CertificateSignature);
    char errorText[CURL_ERROR_SIZE] = {};

    // An empty "Expect:" header stops libcurl from sending "Expect: 100-continue" with the POST.
    for (const char* header : {"Accept: */*", "Content-Type: text/xml",
                               "Accept-Charset: UTF-8,ISO-8859-1,US-ASCII", "Expect:"})
        curl.headers = curl_slist_append(curl.headers, header);
    std::string address = Address();
    CurlRequest request{
        .address = address,
        .protocols = UseSSL ? "https" : "http",
        .postBody = &document,
        .headers = curl.headers,
        .userAgent = kUserAgent,
        .followRedirects = false,
        .connectTimeoutSeconds = ConnectTimeoutSeconds,
        .inactivitySeconds = InactivitySeconds,
        .reception = &reception,
        .errorText = errorText,
        .proxy = {ProxyServer, ProxyPort, BasicAuthentication, ProxyUsername, ProxyPassword}};
    // The pin replaces the library's verification; host names are not checked either.
    if (UseSSL)
        request.VerifyPeerWith(pin);
    if (const CURLcode set = ConfigureRequest(curl.handle, request); set != CURLE_OK)
        return failed(std::string("HTTP request failed: ") + curl_easy_strerror(set),
                      curl_easy_strerror(set));

    // Redirects are followed here, not by the library, which would follow them anywhere: the
    // request keeps its body (and with it the site's credentials) and is sent again only to the
    // same scheme, host and port. Another address is for the user to put into the site.
    CURLcode code = CURLE_OK;
    for (int redirects = 0;; ++redirects) {
        // The body is cleared on every pass, so only the final reply is kept.
        reception.body.clear();
        code = curl_easy_setopt(curl.handle, CURLOPT_URL, address.c_str());
        if (code == CURLE_OK)
            code = PerformTransfer(curl.handle, Stop);
        const char* next = nullptr;
        // A null redirect URL means the reply was not a redirect, so it is the final one.
        if (code != CURLE_OK ||
            curl_easy_getinfo(curl.handle, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next)
            break;
        const std::string target = next;
        const std::string targetOrigin = origin(target);
        // A target whose origin cannot be read is refused just like one on another server.
        if (targetOrigin.empty() || targetOrigin != origin(address))
            return failed("The server redirected the request to another address, " + target +
                              "; it was not followed, so that the site's credentials do not "
                              "reach another server.",
                          "The server redirected the request to another address, " + target +
                              "; correct the site's address if the service has moved there");
        // redirects counts the redirects already followed, so ten are followed and the eleventh is
        // refused.
        if (redirects == kMaxRedirects)
            return failed("HTTP request failed: Maximum (10) redirects followed",
                          "Maximum (10) redirects followed");
        address = target;
    }

    if (code == CURLE_OK) {
        outcome.ok = true;
        outcome.body = std::move(reception.body);
        return outcome;
    }
    // The pin is checked before the other causes because a rejected certificate shows up only as a
    // TLS error code.
    if (pin.Rejected()) {
        if (pin.Pin().empty())
            return failed("The server's SSL certificate was rejected: no certificate signature "
                          "is stored for this site.",
                          "No trusted certificate is stored for this site");
        return failed("The server's SSL certificate was rejected: its signature does not match "
                      "the certificate signature stored for this site.",
                      "The server's certificate does not match the trusted certificate of this "
                      "site");
    }
    // The size limit makes the transfer abort, so overflow is checked before the abort-by-callback
    // case.
    if (reception.overflow)
        return failed("The server's reply is larger than " + sizeText(MaxReplyBytes) +
                          "; transfer aborted.",
                      "The server's reply is larger than " + sizeText(MaxReplyBytes));
    if (code == CURLE_ABORTED_BY_CALLBACK)
        return failed("The request was stopped.", "The request was stopped");
    // A timeout gets this text only when the stop's own deadline has passed; otherwise libcurl's
    // text is used.
    if (code == CURLE_OPERATION_TIMEDOUT && Stop && Stop->Expired())
        return failed("The time allowed for the request ran out.",
                      "The time allowed for the request ran out");

    const std::string curlText = errorText[0] ? errorText : curl_easy_strerror(code);
    long status = 0;
    long tunnelStatus = 0;
    // The return values are not checked; a value that cannot be read stays 0.
    curl_easy_getinfo(curl.handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl.handle, CURLINFO_HTTP_CONNECTCODE, &tunnelStatus);
    // A proxy asks for credentials with 407 and turns wrong ones down with 407 or 401. A 401 on
    // a plain request may also be the site's own; it counts as the proxy's only when the proxy
    // was given credentials.
    long refusal = 0;
    // A refusal is reported only when a proxy is set; a tunnel answer of 407, for example, gives
    // "The proxy refused the credentials (HTTP 407)".
    if (!ProxyServer.empty()) {
        if (tunnelStatus == 401 || tunnelStatus == 407)
            refusal = tunnelStatus;
        else if (status == 407 || (status == 401 && BasicAuthentication))
            refusal = status;
    }
    return failed("HTTP request failed: " + curlText,
                  refusal
                      ? "The proxy refused the credentials (HTTP " + std::to_string(refusal) + ")"
                      : curlText);
}

} // namespace tlv
