/*
 * Runs an FTP session: one control connection plus a fresh data connection for each transfer, all
 * driven through the shared m_io. Connect opens the route, which may be a tunnel, and can wrap it
 * in implicit TLS with the certificate judged after the handshake. It then reads the greeting,
 * logs in, reads FEAT and sets TYPE A. Commands need the Ready state. transfer opens a passive or
 * active data connection, sends the command and streams the data while pumpControl reads the
 * control connection asynchronously for the final reply and any owed NOOP answers. A failure found
 * there lands in m_transferError and closes the data connection, so the read loop stops early.
 */
#include "download/FtpClient.h"

#include "core/Text.h"
#include "download/FtpDataConnection.h"
#include "download/FtpError.h"
#include "download/FtpProxyLogin.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace tlv {

namespace {

using Clock = FtpIo::Clock;

// Large reads keep the per-chunk cost (a handler, a progress call) small against the bytes.
constexpr std::size_t TransferBufferSize = 256 * 1024;

// Accepts only text that is wholly a non-negative decimal: "12a" fails because from_chars stops
// before the end, and "-5" parses but is rejected as negative; empty text is nullopt.
std::optional<int64_t> parseNumber(std::string_view text) {
    int64_t value = 0;
    if (text.empty())
        return std::nullopt;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}

// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": six numbers anywhere in the text; the port.
std::optional<uint16_t> parsePasv(std::string_view text) {
    // A candidate starts only at a digit with no digit before it, so "227 Entering Passive Mode
    // (192,168,1,2,19,137)" first tries "227", finds a blank instead of a comma and moves on, then
    // reads the six numbers and returns 19*256+137 = 5001.
    for (std::size_t start = 0; start < text.size(); ++start) {
        if (text[start] < '0' || text[start] > '9' ||
            (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9'))
            continue;
        std::array<int, 6> parts{};
        std::size_t pos = start;
        int count = 0;
        for (; count < 6; ++count) {
            std::size_t end = pos;
            // At most four digits are taken per number; any value over 255, or a fifth digit where
            // a comma should be, drops the candidate.
            while (end < text.size() && end - pos < 4 && text[end] >= '0' && text[end] <= '9')
                ++end;
            auto value = parseNumber(text.substr(pos, end - pos));
            if (!value || *value > 255)
                break;
            parts[count] = static_cast<int>(*value);
            if (count < 5) {
                if (end >= text.size() || text[end] != ',')
                    break;
                pos = end + 1;
            }
        }
        if (count < 6)
            continue;
        return static_cast<uint16_t>(parts[4] * 256 + parts[5]);
    }
    return std::nullopt;
}

// "229 Entering Extended Passive Mode (|||6446|)".
std::optional<uint16_t> parseEpsv(std::string_view text) {
    // The guard keeps open+1 to open+3 in range; for "(|||6446|)" the delimiter is '|', the number
    // runs from open+4 to the next '|', and port 0 or anything above 65535 is refused.
    auto open = text.find('(');
    if (open == std::string_view::npos || open + 4 >= text.size())
        return std::nullopt;
    const char delimiter = text[open + 1];
    if (text[open + 2] != delimiter || text[open + 3] != delimiter)
        return std::nullopt;
    auto end = text.find(delimiter, open + 4);
    if (end == std::string_view::npos)
        return std::nullopt;
    auto port = parseNumber(text.substr(open + 4, end - open - 4));
    if (!port || *port == 0 || *port > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(*port);
}

// 257 "/some ""quoted"" folder" is current directory
std::optional<std::string> parsePwd(const TFtpReply& reply) {
    // Only the first line is read; a doubled quote inside the name yields one quote, so "/x""y"
    // gives /x"y, and a name without its closing quote gives nullopt.
    std::string_view line = reply.Lines.empty() ? std::string_view{} : reply.Lines.front();
    auto open = line.find('"');
    if (open == std::string_view::npos)
        return std::nullopt;
    std::string path;
    for (std::size_t i = open + 1; i < line.size(); ++i) {
        if (line[i] != '"') {
            path += line[i];
        } else if (i + 1 < line.size() && line[i + 1] == '"') {
            path += '"';
            ++i;
        } else {
            return path;
        }
    }
    return std::nullopt;
}

// Codes a transfer itself fails with, used by onTransferReply to decide whether a failure answers
// the transfer or an owed NOOP.
bool isTransferFailure(int code) {
    return code == 425 || code == 426 || code == 450 || code == 451 || code == 452 || code == 550 ||
           code == 551 || code == 552;
}

// Every refused reply becomes an EFtpError carrying the server's text and code.
[[noreturn]] void refuse(const TFtpReply& reply) {
    throw EFtpError(reply.Text(), reply.Code);
}

// The parameters of `command` when FEAT listed it ("" for a bare one).
std::optional<std::string_view> findFeature(const std::vector<std::string>& features,
                                            std::string_view command) {
    // The first word of each FEAT line is compared without case; the first match wins, so "REST
    // STREAM" yields "STREAM" and a bare "MDTM" yields an empty view.
    for (const std::string& feature : features) {
        const std::string_view line = feature;
        const auto blank = line.find(' ');
        if (EqualsNoCase(line.substr(0, blank), command))
            return blank == std::string_view::npos ? std::string_view{}
                                                   : Trim(line.substr(blank + 1));
    }
    return std::nullopt;
}

// The digest forms, strongest first: the algorithm, its HASH name and its X command.
struct TDigestForm {
    TDigestAlgorithm Algorithm;
    std::string_view HashName;
    std::string_view Command;
};
// Order matters: OfferedDigest and RemoteDigest take the first form the server offers, and CRC32
// has no HASH name, so it is reachable only through XCRC.
constexpr TDigestForm DigestForms[] = {
    {TDigestAlgorithm::SHA256, "SHA-256", "XSHA256"},
    {TDigestAlgorithm::SHA1, "SHA-1", "XSHA1"},
    {TDigestAlgorithm::MD5, "MD5", "XMD5"},
    {TDigestAlgorithm::CRC32, {}, "XCRC"},
};

// A form with an empty HashName is never treated as offered through HASH.
bool offersViaHash(const std::vector<std::string>& hashAlgorithms, const TDigestForm& form) {
    return !form.HashName.empty() && std::any_of(hashAlgorithms.begin(), hashAlgorithms.end(),
                                                 [&](const std::string& offered) {
                                                     return EqualsNoCase(offered, form.HashName);
                                                 });
}

// The word must have exactly the algorithm's hex length and only hex digits; the result is
// lowercased so digests compare regardless of the server's case.
std::optional<std::string> readHex(std::string_view word, TDigestAlgorithm algorithm) {
    if (word.size() != DigestHexLength(algorithm))
        return std::nullopt;
    for (char c : word)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
    return ToLowerAscii(word);
}

// Servers word these replies differently ("<hex>", "<hex> <name>", HASH's "SHA-256 0-1234 <hex>
// <name>"), so the digest is the first word of exactly the algorithm's hex length. With HASH the
// reply must name the algorithm asked for: a digest of another kind would never match.
std::optional<std::string> parseDigest(const TFtpReply& reply, const TDigestForm& form,
                                       bool viaHash) {
    // Empty words from runs of blanks are dropped so word positions stay meaningful.
    std::vector<std::string> words;
    for (const std::string& word : Split(reply.Text(), ' '))
        if (!word.empty())
            words.push_back(word);
    std::size_t first = 0;
    // Through HASH the reply must be 213 and start with the algorithm's name; the search then
    // starts after it, so in "SHA-256 0-1234 <hex> name" the range word is skipped for its length
    // and the hex is found.
    if (viaHash) {
        if (reply.Code != 213 || words.empty() || !EqualsNoCase(words[0], form.HashName))
            return std::nullopt;
        first = 1;
    }
    for (std::size_t i = first; i < words.size(); ++i)
        if (auto hex = readHex(words[i], form.Algorithm))
            return hex;
    return std::nullopt;
}

} // namespace

// The settings are kept by value, and the transfer buffer is allocated once and reused by every
// stream call.
FtpClient::FtpClient(TFtpSettings settings)
    : m_settings(std::move(settings)), m_tls(asio::ssl::context::tls_client),
      m_buffer(TransferBufferSize) {
    // The handshake completes whatever the certificate; checkCertificate decides right after it
    // by the site's trust.
    m_tls.set_verify_mode(asio::ssl::verify_none);
    // Client-side session caching lets keepTlsSession collect sessions that transfer hands back to
    // each data connection's handshake for resumption.
    SSL_CTX_set_session_cache_mode(m_tls.native_handle(), SSL_SESS_CACHE_CLIENT);
}

// Destruction only drops the connection; it sends no QUIT, which is left to Quit.
FtpClient::~FtpClient() {
    Disconnect();
}

// Only the move to Disconnected drops the control connection, marking it unusable first; other
// states change nothing but m_state.
void FtpClient::setState(State state) {
    if (state == State::Disconnected && m_control) {
        m_control->MarkUnusable();
        m_control.reset();
    }
    m_state = state;
}

// The state alone is not enough: Abort or a failed transfer can mark the control unusable while
// the state stays Ready.
bool FtpClient::Connected() const {
    return m_state != State::Disconnected && m_control && m_control->Usable();
}

// Called at the top of each command method so nothing is sent on a dead control or in the middle
// of a data transfer.
void FtpClient::requireReady() const {
    if (!Connected())
        throw EFtpError("Not connected");
    if (m_state == State::Transferring)
        throw EFtpError("A transfer is running");
}

// Starts from Disconnected, so calling it again opens a fresh session; one deadline covers both
// the TCP connect and the TLS handshake, and the trust is loaded into the context once per client.
void FtpClient::Connect() {
    Disconnect();
    try {
        const TFtpRoute route = FtpRouteFor(m_settings);
        const auto deadline = Clock::now() + m_settings.ConnectTimeout;
        m_control = std::make_unique<FtpControl>(m_io, m_settings.ReplyTimeout);
        if (m_settings.ImplicitTLS && !m_trustLoaded) {
            PrepareFtpsContext(m_tls.native_handle(), m_settings.Ftps);
            m_trustLoaded = true;
        }
        m_control->Transport().Connect(route.Host, route.Port,
                                       route.Tunnel ? &*route.Tunnel : nullptr, deadline);
        if (m_settings.ImplicitTLS) {
            m_control->Transport().StartTls(m_tls, m_settings.Host, nullptr, deadline,
                                            route.Host);
            checkCertificate(m_control->Transport(), true);
        }
        // Each 120 reply is only a delay notice, so it keeps reading until a final greeting;
        // anything other than 2xx is refused.
        TFtpReply greeting = m_control->ReadReply();
        while (greeting.Code == 120) // "ready in a few minutes"
            greeting = m_control->ReadReply();
        if (greeting.Kind() != 2)
            refuse(greeting);
        // Any failure from here back to the route lookup disconnects and rethrows, so a failed
        // Connect always leaves the client Disconnected.
        setState(State::Ready);
        login();
    } catch (...) {
        Disconnect();
        throw;
    }
}

// With implicit TLS, PBSZ 0 and PROT P must both succeed after login, or the session is refused.
void FtpClient::login() {
    FtpProxyLogin(*m_control, m_settings);
    if (m_settings.ImplicitTLS) {
        // Data connections are protected only on request; servers that insist on it refuse
        // transfers otherwise.
        for (const char* command : {"PBSZ 0", "PROT P"}) {
            TFtpReply reply = m_control->Command(command);
            if (reply.Kind() != 2)
                refuse(reply);
        }
    }

    // A 211 FEAT reply frames the features between its first and last lines, so it needs more than
    // two lines; when FEAT fails, m_features stays empty and every feature query answers no.
    m_features.clear();
    TFtpReply features = m_control->Command("FEAT");
    if (features.Code == 211 && features.Lines.size() > 2)
        for (std::size_t i = 1; i + 1 < features.Lines.size(); ++i)
            m_features.emplace_back(Trim(features.Lines[i]));
    bool knowsClnt = std::any_of(m_features.begin(), m_features.end(), [](const auto& feature) {
        return StartsWithNoCase(feature, "CLNT");
    });
    if (knowsClnt) // what the server answers does not matter
        m_control->Command("CLNT " + m_settings.ClientName + " " + m_settings.ClientVersion);

    // The type is recorded so SetTransferType sends TYPE only when it changes.
    TFtpReply type = m_control->Command("TYPE A");
    if (type.Kind() != 2)
        refuse(type);
    m_type = TFtpTransferType::Ascii;
}

bool FtpClient::SupportsRestStream() const {
    auto parameters = findFeature(m_features, "REST");
    return parameters && EqualsNoCase(*parameters, "STREAM");
}

// "SHA-256*;SHA-1;MD5" gives SHA-256, SHA-1 and MD5, with the star that marks the current one
// removed.
std::vector<std::string> FtpClient::HashAlgorithms() const {
    std::vector<std::string> algorithms;
    auto parameters = findFeature(m_features, "HASH");
    if (!parameters)
        return algorithms;
    for (const std::string& item : Split(*parameters, ';')) {
        std::string_view name = Trim(item);
        if (!name.empty() && name.back() == '*') // the current one
            name.remove_suffix(1);
        if (!name.empty())
            algorithms.emplace_back(name);
    }
    return algorithms;
}

bool FtpClient::HasFeature(std::string_view command) const {
    return findFeature(m_features, command).has_value();
}

void FtpClient::ChangeDir(const std::string& path) {
    requireReady();
    TFtpReply reply = m_control->Command("CWD " + path);
    // Both 200 and 250 count as a completed CWD.
    if (reply.Code != 200 && reply.Code != 250)
        refuse(reply);
}

std::string FtpClient::PrintWorkingDir() {
    requireReady();
    TFtpReply reply = m_control->Command("PWD");
    if (reply.Code != 257)
        refuse(reply);
    auto path = parsePwd(reply);
    if (!path)
        throw EFtpError("Cannot read the folder in the reply: " + reply.Text(), reply.Code);
    return *path;
}

// A refused SIZE or an unreadable number gives -1 instead of an exception; only a client that is
// not ready throws.
int64_t FtpClient::Size(const std::string& name) {
    requireReady();
    TFtpReply reply = m_control->Command("SIZE " + name);
    if (reply.Code != 213)
        return -1;
    return parseNumber(Trim(reply.Text())).value_or(-1);
}

// An exception from the sink, here a listing over MaxListingSize, goes through transfer's failure
// path like any other.
std::vector<TFtpListEntry> FtpClient::List() {
    std::string listing;
    transfer("LIST",
             [&](const char* data, std::size_t size) {
                 if (listing.size() + size > MaxListingSize)
                     throw EFtpError("The folder listing is too long");
                 listing.append(data, size);
             },
             {});
    return ParseFtpListing(listing);
}

void FtpClient::SetTransferType(TFtpTransferType type) {
    requireReady();
    if (type == m_type)
        return;
    TFtpReply reply = m_control->Command(type == TFtpTransferType::Binary ? "TYPE I" : "TYPE A");
    if (reply.Kind() != 2)
        refuse(reply);
    m_type = type;
}

// A positive offset sends REST before RETR; transfer requires a 350 for it.
void FtpClient::Retrieve(const std::string& name, const DataSink& sink, const WorkCallback& onWork,
                         int64_t offset) {
    transfer("RETR " + name, sink, onWork,
             offset > 0 ? "REST " + std::to_string(offset) : std::string{});
}

// Reads only the FEAT list gathered at login and sends nothing.
std::optional<TDigestAlgorithm> FtpClient::OfferedDigest() const {
    const std::vector<std::string> hashAlgorithms = HashAlgorithms();
    for (const TDigestForm& form : DigestForms) {
        if (offersViaHash(hashAlgorithms, form) || HasFeature(form.Command))
            return form.Algorithm;
    }
    return std::nullopt;
}

// Tries forms from strongest down; if OPTS HASH is refused it falls back to the same form's X
// command, and if neither is offered it tries the next form. A refused or unreadable digest reply
// throws instead of trying a weaker form.
std::optional<TDigest> FtpClient::RemoteDigest(const std::string& name) {
    requireReady();
    const std::vector<std::string> hashAlgorithms = HashAlgorithms();
    for (const TDigestForm& form : DigestForms) {
        std::optional<TFtpReply> reply;
        bool viaHash = false;
        const bool hashOffers = offersViaHash(hashAlgorithms, form);
        // HASH answers in the session's current algorithm, so it is chosen every time: the
        // server's default may be a weaker one.
        if (hashOffers &&
            m_control->Command("OPTS HASH " + std::string(form.HashName)).Kind() == 2) {
            reply = m_control->Command("HASH " + name);
            viaHash = true;
        } else if (HasFeature(form.Command)) {
            reply = m_control->Command(std::string(form.Command) + " " + name);
        }
        if (!reply)
            continue;
        if (reply->Kind() != 2)
            refuse(*reply);
        auto hex = parseDigest(*reply, form, viaHash);
        if (!hex)
            throw EFtpError("Cannot read the digest in the reply: " + reply->Text(), reply->Code);
        return TDigest{form.Algorithm, std::move(*hex)};
    }
    return std::nullopt;
}

void FtpClient::Delete(const std::string& name) {
    requireReady();
    TFtpReply reply = m_control->Command("DELE " + name);
    if (reply.Code != 250 && reply.Code != 200)
        refuse(reply);
}

// During a transfer the NOOP goes out asynchronously and m_noopsOwed makes pumpControl read its
// answer; outside one it is an ordinary command that needs 200.
void FtpClient::Noop() {
    if (m_state == State::Transferring) {
        // During a transfer many servers answer only after the transfer's own reply, so the
        // data keeps flowing and the answer is matched when it comes. One in flight is enough.
        if (m_controlSending || m_transferError)
            return;
        m_controlSending = true;
        ++m_noopsOwed;
        m_control->AsyncSend("NOOP", [this](std::exception_ptr error) {
            m_controlSending = false;
            if (error)
                failTransfer(error);
        });
        pumpControl();
        return;
    }
    requireReady();
    TFtpReply reply = m_control->Command("NOOP");
    if (reply.Code != 200)
        refuse(reply);
}

// Waits at most ten seconds for the ABOR answer, or less when the reply timeout is shorter.
void FtpClient::Abort() {
    requireReady();
    try {
        m_control->Send("ABOR");
        // Answers still owed for the broken transfer are skipped; this one is the ABOR's.
        TFtpReply reply = m_control->ReadReply(
            std::min<std::chrono::milliseconds>(m_settings.ReplyTimeout, std::chrono::seconds(10)));
        if (reply.Kind() != 2)
            refuse(reply);
    } catch (...) {
        // The server's view of the transfer is unknown now: no further command is trusted.
        if (m_control)
            m_control->MarkUnusable();
        throw;
    }
}

// QUIT is sent only on a usable control outside a transfer; a failed QUIT or a slow reply still
// ends in Disconnect.
void FtpClient::Quit(std::chrono::milliseconds replyWait) {
    if (Connected() && m_state != State::Transferring) {
        try {
            m_control->Send("QUIT");
            m_control->ReadReply(replyWait);
        } catch (...) {
            // The session ends either way.
        }
    }
    Disconnect();
}

void FtpClient::Disconnect() {
    setState(State::Disconnected);
}

// Through a tunnel the data goes to the configured host; directly, it goes to the control
// connection's peer address, asked for with EPSV when that is IPv6 and PASV otherwise.
void FtpClient::openPassive(FtpDataConnection& data) {
    const TFtpRoute route = FtpRouteFor(m_settings);
    const asio::ip::address controlPeer = m_control->Transport().RemoteEndpoint().address();
    // Only the port is taken from the reply: the data connection goes where the control
    // connection went. Following the announced address would let the server, or whoever forged
    // the reply, feed us a third party's bytes; and servers behind NAT announce inside
    // addresses (or none) that do not work from here anyway.
    const std::string host = route.Tunnel ? m_settings.Host : controlPeer.to_string();
    uint16_t port = 0;
    if (!route.Tunnel && controlPeer.is_v6()) {
        TFtpReply reply = m_control->Command("EPSV");
        auto announced = reply.Code == 229 ? parseEpsv(reply.Text()) : std::nullopt;
        if (!announced)
            refuse(reply);
        port = *announced;
    } else {
        TFtpReply reply = m_control->Command("PASV");
        if (reply.Code != 227)
            refuse(reply);
        auto announced = parsePasv(reply.Text());
        if (!announced)
            throw EFtpError("Cannot read the passive address: " + reply.Text(), reply.Code);
        port = *announced;
    }
    data.Connect(host, port, route.Tunnel ? &*route.Tunnel : nullptr,
                 Clock::now() + m_settings.ConnectTimeout);
}

// The listener uses the control connection's local address; PORT gives that address's four bytes,
// then the port's high and low bytes, so port 5001 becomes "19,137", while IPv6 uses EPRT with
// family 2.
void FtpClient::openActive(FtpDataConnection& data) {
    const asio::ip::address local = m_control->Transport().LocalEndpoint().address();
    const auto endpoint = data.Listen(local);
    std::string command;
    if (local.is_v4()) {
        auto b = local.to_v4().to_bytes();
        command = "PORT " + std::to_string(b[0]) + "," + std::to_string(b[1]) + "," +
                  std::to_string(b[2]) + "," + std::to_string(b[3]) + "," +
                  std::to_string(endpoint.port() >> 8) + "," +
                  std::to_string(endpoint.port() & 0xFF);
    } else {
        command = "EPRT |2|" + local.to_string() + "|" + std::to_string(endpoint.port()) + "|";
    }
    TFtpReply reply = m_control->Command(command);
    if (reply.Kind() != 2)
        refuse(reply);
}

// The command is checked and the data connection opened before the command goes out, so the server
// finds the port ready when it answers.
void FtpClient::transfer(const std::string& command, const DataSink& sink,
                         const WorkCallback& onWork, const std::string& restart) {
    requireReady();
    FtpControl::CheckCommand(command);
    FtpDataConnection data(m_io);
    // An HTTP tunnel only goes outwards: the server cannot connect back through it.
    const bool passive = m_settings.Passive || FtpRouteFor(m_settings).Tunnel.has_value();
    if (passive)
        openPassive(data);
    else
        openActive(data);

    if (!restart.empty()) {
        TFtpReply reply = m_control->Command(restart);
        if (reply.Code != 350)
            refuse(reply);
    }
    TFtpReply reply = m_control->Command(command);
    // A 2xx answer here means no data follows, so the client never enters Transferring.
    if (reply.Kind() == 2) // some servers answer an empty listing without a data connection
        return;
    if (reply.Kind() != 1)
        refuse(reply);

    // m_data points to this stack object only while the transfer runs, so failTransfer can close
    // it, and it is cleared on both exits.
    m_data = &data;
    m_finalReplyOwed = true;
    m_noopsOwed = 0;
    m_transferError = nullptr;
    setState(State::Transferring);
    try {
        const auto deadline = Clock::now() + m_settings.ConnectTimeout;
        if (!passive)
            data.Accept(m_control->Transport().RemoteEndpoint().address(), deadline);
        // The first TLS data connection takes its session from the control connection; later ones
        // reuse the one kept from the previous transfer.
        if (m_settings.ImplicitTLS) {
            if (!m_tlsSession)
                keepTlsSession(m_control->Transport());
            data.Transport().StartTls(m_tls, m_settings.Host, m_tlsSession.get(), deadline,
                                      FtpRouteFor(m_settings).Host);
            checkCertificate(data.Transport(), false);
        }
        stream(data, sink, onWork);
        keepTlsSession(data.Transport());
    } catch (...) {
        // On failure the data is closed, pending control operations are settled, and the control
        // is told how many replies are still owed so later reads skip them before the state
        // returns to Ready.
        keepTlsSession(data.Transport());
        data.Close();
        settleControl();
        if (m_control)
            m_control->OweReplies((m_finalReplyOwed ? 1 : 0) + m_noopsOwed);
        m_data = nullptr;
        m_finalReplyOwed = false;
        m_noopsOwed = 0;
        setState(State::Ready);
        throw;
    }
    m_data = nullptr;
    setState(State::Ready);
}

// With Accept, data connections skip the check entirely, while the control certificate is still
// read and stored for the log.
void FtpClient::checkCertificate(const FtpTransport& transport, bool control) {
    const bool acceptAny = m_settings.Ftps.Check == TFtpsCertificateCheck::Accept;
    // A site that accepts any certificate needs only the control connection's, for its log.
    if (acceptAny && !control)
        return;
    std::optional<TFtpsCertificate> certificate =
        ReadFtpsCertificate(transport.TlsConnection(), m_settings.Ftps);
    if (control)
        m_serverCertificate = certificate;
    if (acceptAny)
        return;
    if (!certificate)
        throw EFtpError("The FTP server presented no certificate");
    if (!FtpsCertificateAccepted(*certificate, m_settings.Ftps))
        throw EFtpsCertificateRefused(std::move(*certificate),
                                      !m_settings.Ftps.PublicKeyPin.empty());
}

// The kept session is replaced only when the transport yields one.
void FtpClient::keepTlsSession(const FtpTransport& transport) {
    if (SSL_SESSION* session = transport.TakeTlsSession())
        m_tlsSession.reset(session);
}

// Each chunk is one async read awaited under the reply timeout; pumpControl runs alongside so
// control replies are handled while data flows, and onWork receives the running byte total.
void FtpClient::stream(FtpDataConnection& data, const DataSink& sink, const WorkCallback& onWork) {
    int64_t total = 0;
    for (;;) {
        std::error_code error;
        std::size_t count = 0;
        bool done = false;
        data.Transport().AsyncReadSome(asio::buffer(m_buffer),
                                       [&](const std::error_code& ec, std::size_t n) {
                                           error = ec;
                                           count = n;
                                           done = true;
                                       });
        pumpControl();
        m_io.Await([&] { return done; }, Clock::now() + m_settings.ReplyTimeout,
                   [&] { data.Close(); }, "The data connection timed out");
        // failTransfer closes the data connection, so a control failure ends the pending read and
        // is raised here before the chunk reaches the sink.
        if (m_transferError)
            std::rethrow_exception(m_transferError);
        if (error == asio::error::eof)
            break;
        if (error)
            throw EFtpError("Data connection: " + error.message());
        sink(m_buffer.data(), count);
        total += static_cast<int64_t>(count);
        if (onWork)
            onWork(total);
    }
    data.Close();

    // After end of data it waits for the final reply and every owed NOOP answer; a timeout cancels
    // the control transport and marks it unusable, while an interruption passes through untouched.
    pumpControl();
    try {
        m_io.Await([&] { return m_transferError || (!m_finalReplyOwed && m_noopsOwed == 0); },
                   Clock::now() + m_settings.ReplyTimeout, [&] { m_control->Transport().Cancel(); },
                   "No reply from the server after the transfer (timed out)");
    } catch (const EFtpInterrupted&) {
        throw;
    } catch (const EFtpError&) {
        m_control->MarkUnusable();
        throw;
    }
    if (m_transferError)
        std::rethrow_exception(m_transferError);
}

// Only one control read is outstanding at a time, and none starts after a failure or when nothing
// is owed; each answered reply re-arms the read.
void FtpClient::pumpControl() {
    if (m_controlReading || m_transferError || (!m_finalReplyOwed && m_noopsOwed == 0))
        return;
    m_controlReading = true;
    m_control->AsyncReadReply([this](std::exception_ptr error, TFtpReply reply) {
        m_controlReading = false;
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const EFtpInterrupted&) {
                return; // we cancelled the read ourselves
            } catch (...) {
            }
            m_control->MarkUnusable();
            return failTransfer(error);
        }
        onTransferReply(reply);
        pumpControl();
    });
}

// Example: with one NOOP owed, a 200 settles the NOOP; a 226 then settles the transfer. A 450
// while a NOOP is owed is charged to the transfer, since transfers fail with that code; a 500 is
// charged to the NOOP. Either way the transfer fails.
void FtpClient::onTransferReply(const TFtpReply& reply) {
    if (reply.Kind() == 1)
        return; // a further preliminary reply
    if (reply.Code == 200 && m_noopsOwed > 0) {
        --m_noopsOwed;
        return;
    }
    // A failure while NOOPs are owed answers the transfer when its code is one transfers
    // fail with, the NOOP otherwise; either way the transfer fails.
    const bool transferFailure =
        reply.Kind() >= 4 && (m_noopsOwed == 0 || isTransferFailure(reply.Code));
    if (m_finalReplyOwed && (reply.Kind() == 2 || transferFailure)) {
        m_finalReplyOwed = false;
        if (reply.Kind() != 2)
            failTransfer(std::make_exception_ptr(EFtpError(reply.Text(), reply.Code)));
        return;
    }
    if (m_noopsOwed > 0) {
        --m_noopsOwed;
        failTransfer(std::make_exception_ptr(EFtpError(reply.Text(), reply.Code)));
        return;
    }
    failTransfer(std::make_exception_ptr(
        EFtpError("Unexpected reply from the server: " + reply.Text(), reply.Code)));
}

// Only the first error is kept, so the reported cause is the earliest one.
void FtpClient::failTransfer(std::exception_ptr error) {
    if (!m_transferError)
        m_transferError = error;
    // The data read in progress ends with it, so the transfer fails now, not at its end.
    if (m_data)
        m_data->Close();
}

// Pending async callbacks capture this, so they are cancelled and given up to five seconds to run
// before the owed counts are reset; if they do not finish, the control is marked unusable.
void FtpClient::settleControl() {
    if (!m_control || (!m_controlReading && !m_controlSending))
        return;
    if (m_controlSending) // half a command may be out
        m_control->MarkUnusable();
    m_control->Transport().Cancel();
    try {
        m_io.Await([&] { return !m_controlReading && !m_controlSending; },
                   Clock::now() + std::chrono::seconds(5), [&] { m_control->MarkUnusable(); });
    } catch (...) {
        m_control->MarkUnusable();
    }
}

} // namespace tlv
