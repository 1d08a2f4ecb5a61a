/*
 * Checks a new site step by step over libcurl. ParseAddress splits the typed address into scheme,
 * host, port and path. CheckConnect and CheckXMLRPC then send GET requests through get, which
 * accepts any server certificate and records its signature in CertificateSignature, and
 * CheckPlugin and CheckLogin make XML-RPC calls through a connector loaded with the probe's
 * values. The checks share the probe's fields (ParseAddress sets UseSSL, URL, Port and
 * m_addressNamesPort, and CheckXMLRPC appends the endpoint it found to URL), so they must run in
 * Validate's order. Each check reports its operation key through operation and returns Cancel once
 * the stop token is requested.
 */
#include "remote/ConnectionProbe.h"

#include "core/Convert.h"
#include "core/Text.h"
#include "remote/CertificateInfo.h"
#include "remote/CertificatePin.h"
#include "remote/CurlSupport.h"
#include "remote/XMLRPCConnector.h"
#include "storage/Translate.h"

#include <array>
#include <openssl/x509.h>
#include <string_view>

namespace tlv {

namespace {

// The probe's requests present themselves as the HTTP client the checks were first written
// against; some hosts answer unknown clients differently.
const char* const kProbeUserAgent = "Mozilla/3.0 (compatible; Indy Library)";

// Where a site's XML-RPC service may answer, relative to the address typed, in the order tried.
constexpr std::array<std::string_view, 4> kEndpointSuffixes = {
    "", "/xmlrpc/index.php", "/xmlrpc", "/index.php?option=com_keltro&act=xmlrpc&no_html=1"};

// A reply counts as the service only when it opens with an XML declaration and holds no closing
// HTML tag, so an HTML page that begins with an XML prolog is turned away.
bool looksLikeXmlRpc(const std::string& reply) {
    return reply.starts_with("<?xml") && reply.find("</html>") == std::string::npos;
}

} // namespace

std::string TProbeResult::Message() const {
    if (Cancelled)
        return {};
    std::string text = Translate(MessageKey);
    // The failure text follows on its own line: the translated key, then "\r", then for example
    // libcurl's error text.
    if (!FailureText.empty())
        text += "\r" + FailureText;
    return text;
}

void TConnectionProbe::operation(const std::string& key) const {
    // OnOperation may be left unset; the report is then dropped.
    if (OnOperation)
        OnOperation(key);
}

TProbeResult TConnectionProbe::Validate(std::stop_token stop) {
    if (stop.stop_requested())
        return TProbeResult::Cancel();
    if (Trim(SiteName).empty())
        return TProbeResult::Fail("ERR_NS_NONAMEGIVEN");
    // ParseAddress fails only for an unknown scheme, which InvalidProtocol marks; otherwise its
    // pass is replaced by the results of the checks below.
    TProbeResult result = ParseAddress();
    if (InvalidProtocol)
        return result;
    // Member-function pointers keep the checks in one fixed order; the first result that is not a
    // pass (a failure or a cancel) ends the loop and is returned.
    for (auto check : {&TConnectionProbe::CheckConnect, &TConnectionProbe::CheckXMLRPC,
                       &TConnectionProbe::CheckPlugin, &TConnectionProbe::CheckLogin}) {
        result = (this->*check)(stop);
        if (!result.Passed)
            break;
    }
    // Clears the operation line whichever check ended the run.
    operation({});
    return result;
}

TProbeResult TConnectionProbe::ParseAddress() {
    InvalidProtocol = false;
    const std::string text = ToLowerAscii(Trim(Address));
    std::string rest;
    if (text.starts_with("http://")) {
        UseSSL = false;
        rest = text.substr(7);
    } else if (text.starts_with("https://")) {
        UseSSL = true;
        rest = text.substr(8);
    } else {
        InvalidProtocol = true;
        return TProbeResult::Fail("ERR_NS_INVALIDPROTOCOL");
    }
    if (rest.ends_with('/'))
        rest.pop_back();

    const size_t slash = rest.find('/');
    std::string host = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);

    // A bracketed IPv6 address holds colons of its own; its port follows the bracket.
    const size_t bracket = host.starts_with('[') ? host.find(']') : std::string::npos;
    // Example: "[::1]:8080" has its bracket at 4, so the search from there finds the colon at 5
    // and the port "8080"; "[::1]" finds none and keeps the scheme's port.
    const size_t colon = host.find(':', bracket == std::string::npos ? 0 : bracket);
    std::string portText = UseSSL ? "443" : "80";
    // Remembered so that BaseAddress writes the port only when the user typed one.
    m_addressNamesPort = colon != std::string::npos;
    if (m_addressNamesPort) {
        portText = host.substr(colon + 1);
        host.resize(colon);
    }

    URL = path.empty() ? host : host + "/" + path;
    int port = 0;
    // When portText does not parse as an integer, Port becomes 80 whatever the scheme.
    Port = TryStrToInt(portText, port) ? port : 80;
    return TProbeResult::Pass();
}

std::string TConnectionProbe::BaseAddress() const {
    return HttpAddress(UseSSL, URL, m_addressNamesPort ? Port : 0);
}

bool TConnectionProbe::CaptureCertificate(const X509& certificate) {
    // Overwritten at each handshake, so after redirects the signature is that of the last server
    // reached.
    CertificateSignature = CertificateSignatureText(&certificate);
    return true;
}

TConnectionProbe::Reply TConnectionProbe::get(const std::string& address, long connectTimeout,
                                              bool keepBody, std::stop_token stop) {
    Reply reply;
    // Runs curl_global_init only on the first call in the process.
    InitialiseCurl();
    CurlHandle curl;
    if (!curl.handle) {
        reply.failure = "cannot create a transfer";
        return reply;
    }
    // The check must outlive the transfer; it lives until get returns, after PerformTransfer.
    TPeerCheck check([this](const X509& certificate) { return CaptureCertificate(certificate); });
    // Without a body to look at, the transfer stops at the reply's first byte.
    CurlReception reception;
    // With a limit of 0 the first byte of the body overflows the reception, so the transfer ends
    // there instead of downloading the whole page.
    reception.limit = keepBody ? MaxDiscoveryReplyBytes : 0;
    // libcurl writes a detail message here when the transfer fails; zeroed so that an empty first
    // byte means no detail was written.
    char errorText[CURL_ERROR_SIZE] = {};

    CurlRequest request{
        .address = address,
        .userAgent = kProbeUserAgent,
        .connectTimeoutSeconds = connectTimeout,
        .inactivitySeconds = InactivitySeconds,
        .reception = &reception,
        .errorText = errorText,
        .proxy = {ProxyServer, ProxyPort, BasicAuthentication, ProxyUsername, ProxyPassword}};
    // Every certificate is accepted and its signature kept; redirects to HTTPS are seen too.
    request.VerifyPeerWith(check);
    // A failing setting stops the request before any connection is made, since the transfer must
    // not run without the peer check.
    if (const CURLcode set = ConfigureRequest(curl.handle, request); set != CURLE_OK) {
        reply.failure = curl_easy_strerror(set);
        return reply;
    }

    // Takes over the token, so a stop requested on another thread ends the transfer.
    TTransferStop transferStop(std::move(stop));
    const CURLcode code = PerformTransfer(curl.handle, &transferStop);
    // The write error caused by the zero limit means the server did answer, so it counts as
    // success with an empty body.
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && reception.overflow && !keepBody)) {
        reply.ok = true;
        reply.body = std::move(reception.body);
    } else if (reception.overflow) {
        reply.failure =
            "the reply is larger than " + std::to_string(MaxDiscoveryReplyBytes) + " bytes";
    } else {
        // The error buffer's detail is preferred over libcurl's generic text for the code.
        reply.failure = errorText[0] ? errorText : curl_easy_strerror(code);
    }
    return reply;
}

TProbeResult TConnectionProbe::CheckConnect(std::stop_token stop) {
    if (stop.stop_requested())
        return TProbeResult::Cancel();
    operation("TXT_NS_OP_CHECKCONNECT");
    // Only an answer from the server is needed here; its body is not kept.
    const Reply reply = get(BaseAddress(), ConnectTimeoutSeconds, false, stop);
    operation({});
    // A failure after a stop request is shown as a cancel, not as a connection error.
    if (!reply.ok)
        return stop.stop_requested() ? TProbeResult::Cancel()
                                     : TProbeResult::Fail("ERR_NS_OP_CHECKCONNECT", reply.failure);
    return TProbeResult::Pass();
}

TProbeResult TConnectionProbe::CheckXMLRPC(std::stop_token stop) {
    if (stop.stop_requested())
        return TProbeResult::Cancel();
    operation("TXT_NS_OP_CHECKXMLRPC");
    const std::string base = BaseAddress();
    // Candidates are tried in order and the first that answers like XML-RPC wins. For example,
    // suffix "/xmlrpc" turns URL "example.com/site" into "example.com/site/xmlrpc", which
    // CheckPlugin and CheckLogin then call.
    for (std::string_view suffix : kEndpointSuffixes) {
        const Reply reply =
            get(base + std::string(suffix), DiscoveryConnectTimeoutSeconds, true, stop);
        if (reply.ok && looksLikeXmlRpc(reply.body)) {
            URL += suffix;
            operation({});
            return TProbeResult::Pass();
        }
        // A stopped candidate says nothing about the next ones.
        if (stop.stop_requested())
            break;
    }
    operation({});
    return stop.stop_requested() ? TProbeResult::Cancel()
                                 : TProbeResult::Fail("ERR_NS_OP_CHECKXMLRPC");
}

namespace {
void loadConnector(TConnectorXMLRPC& connector, const TConnectionProbe& probe, bool login) {
    // Address, proxy and certificate values always reach the connector. Credentials are copied
    // only for a login call, so the plug-in check calls without them.
    connector.URL = probe.URL;
    connector.Port = probe.Port;
    connector.UseSSL = probe.UseSSL;
    connector.ProxyServer = probe.ProxyServer;
    connector.ProxyPort = probe.ProxyPort;
    connector.ProxyUsername = probe.ProxyUsername;
    connector.ProxyPassword = probe.ProxyPassword;
    connector.BasicAuthentication = probe.BasicAuthentication;
    connector.CertificateSignature = probe.CertificateSignature;
    if (login) {
        connector.Username = probe.Username;
        connector.Password = probe.Password;
    }
}

// Whether one call to the site's service succeeds through the connector its backups will use.
bool callSucceeds(const TConnectionProbe& probe, bool login, void (TConnectorXMLRPC::*call)(),
                  std::stop_token stop) {
    try {
        TTransferStop transferStop(std::move(stop));
        TConnectorXMLRPC connector;
        // The connector's transfers use this stop, so a request on the token ends the call;
        // transferStop is declared first so that it outlives the connector.
        connector.Caller.Stop = &transferStop;
        loadConnector(connector, probe, login);
        (connector.*call)();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}
} // namespace

TProbeResult TConnectionProbe::CheckPlugin(std::stop_token stop) {
    if (stop.stop_requested())
        return TProbeResult::Cancel();
    operation("TXT_NS_OP_CHECKPLUGIN");
    // GetAPI without credentials tests only that the plug-in answers.
    if (callSucceeds(*this, false, &TConnectorXMLRPC::GetAPI, stop))
        return TProbeResult::Pass();
    operation({});
    return stop.stop_requested() ? TProbeResult::Cancel()
                                 : TProbeResult::Fail("ERR_NS_OP_CHECKPLUGIN");
}

TProbeResult TConnectionProbe::CheckLogin(std::stop_token stop) {
    if (stop.stop_requested())
        return TProbeResult::Cancel();
    operation("TXT_NS_OP_CHECKLOGIN");
    // GetProfiles with the user's credentials tests the login.
    if (callSucceeds(*this, true, &TConnectorXMLRPC::GetProfiles, stop))
        return TProbeResult::Pass();
    operation({});
    return stop.stop_requested() ? TProbeResult::Cancel()
                                 : TProbeResult::Fail("ERR_NS_OP_CHECKLOGIN");
}

} // namespace tlv
