/*
 * Adapts FtpClient and SftpClient to one IRemoteFileSession interface so download code drives
 * either protocol through the same calls, and classifies the errors they raise. FtpFileSession
 * forwards nearly every call. SftpFileSession fills gaps in SFTP's fit: it skips an empty folder
 * change, turns a refused stat into an unknown size, always offers SHA-256, and treats keep-alive,
 * transfer cancel and the certificate as empty. MakeRemoteFileSession picks the adapter by
 * protocol. RemoteSessionRefused and RemoteSessionRetryable inspect exception types and codes to
 * decide whether the server refused and whether another attempt may succeed.
 */
#include "download/RemoteFileSession.h"

#include "download/FtpClient.h"
#include "download/FtpError.h"
#include "download/FtpsCertificate.h"
#include "download/SftpClient.h"
#include "download/SftpError.h"

namespace tlv {

namespace {

class FtpFileSession final : public IRemoteFileSession {
public:
    explicit FtpFileSession(const TFtpSettings& settings) : m_client(settings) {}

    const char* Protocol() const override { return "FTP"; }
    const char* SizeCommand() const override { return "the SIZE command"; }
    const char* ListCommand() const override { return "the LIST command"; }

    void Connect() override { m_client.Connect(); }
    void ChangeDir(const std::string& path) override { m_client.ChangeDir(path); }
    int64_t Size(const std::string& name) override { return m_client.Size(name); }
    std::vector<TFtpListEntry> List() override { return m_client.List(); }
    // Resuming at an offset needs the server's REST STREAM support.
    bool SupportsResume() const override { return m_client.SupportsRestStream(); }
    void PrepareBinaryTransfer() override { m_client.SetTransferType(TFtpTransferType::Binary); }
    void Retrieve(const std::string& name, const DataSink& sink, const WorkCallback& onWork,
                  int64_t offset) override {
        m_client.Retrieve(name, sink, onWork, offset);
    }
    std::optional<TDigestAlgorithm> OfferedDigest() const override {
        return m_client.OfferedDigest();
    }
    std::optional<TDigest> RemoteDigest(const std::string& name) override {
        return m_client.RemoteDigest(name);
    }
    void Delete(const std::string& name) override { m_client.Delete(name); }
    bool NeedsKeepAlive() const override { return true; }
    void KeepAlive() override { m_client.Noop(); }
    // A failing abort is swallowed, so cancelling a transfer never raises on top of whatever ended
    // it.
    void CancelTransfer() override {
        try {
            m_client.Abort();
        } catch (...) {
        }
    }
    void Quit(std::chrono::milliseconds replyWait) override { m_client.Quit(replyWait); }
    void Interrupt() override { m_client.Interrupt(); }
    const std::optional<TFtpsCertificate>& ServerCertificate() const override {
        return m_client.ServerCertificate();
    }

private:
    FtpClient m_client;
};

class SftpFileSession final : public IRemoteFileSession {
public:
    explicit SftpFileSession(const TSftpSettings& settings) : m_client(settings) {}

    const char* Protocol() const override { return "SFTP"; }
    const char* SizeCommand() const override { return "an SFTP stat"; }
    const char* ListCommand() const override { return "the folder listing"; }

    void Connect() override { m_client.Connect(); }
    void ChangeDir(const std::string& path) override {
        // An empty initial folder is where the login lands, as an FTP server's CWD to nothing
        // keeps the folder.
        if (!path.empty())
            m_client.ChangeDir(path);
    }
    int64_t Size(const std::string& name) override {
        // A server that refuses to tell (no such file, no permission) is an unknown size, as
        // FTP's SIZE answers it; the transfer then says what is wrong.
        try {
            return m_client.Size(name);
        } catch (const ESftpError& e) {
            if (e.Kind() != ESftpError::TKind::Refused)
                throw;
            return -1;
        }
    }
    std::vector<TFtpListEntry> List() override { return m_client.List(); }
    bool SupportsResume() const override { return true; }
    void PrepareBinaryTransfer() override {}
    void Retrieve(const std::string& name, const DataSink& sink, const WorkCallback& onWork,
                  int64_t offset) override {
        m_client.Retrieve(name, sink, onWork, offset);
    }
    std::optional<TDigestAlgorithm> OfferedDigest() const override {
        // SFTP always reports SHA-256 as offered, matching RemoteSha256 below.
        return TDigestAlgorithm::SHA256;
    }
    std::optional<TDigest> RemoteDigest(const std::string& name) override {
        return m_client.RemoteSha256(name);
    }
    void Delete(const std::string& name) override { m_client.Delete(name); }
    // A transfer runs on the one connection, whose own traffic keeps it alive.
    bool NeedsKeepAlive() const override { return false; }
    void KeepAlive() override {}
    // Reads under way are answered and dropped when the file is closed, which the transfer's end
    // did already.
    void CancelTransfer() override {}
    // The reply wait has no SFTP counterpart and is ignored.
    void Quit(std::chrono::milliseconds) override { m_client.Disconnect(); }
    void Interrupt() override { m_client.Abort(); }
    const std::optional<TFtpsCertificate>& ServerCertificate() const override {
        // A function-local static gives an empty optional whose reference outlives the call.
        static const std::optional<TFtpsCertificate> none;
        return none;
    }

private:
    SftpClient m_client;
};

} // namespace

std::unique_ptr<IRemoteFileSession> MakeRemoteFileSession(const TRemoteSessionSettings& settings) {
    // Every protocol other than SFTP gets the FTP adapter.
    if (settings.Protocol == TDownloadProtocol::SFTP)
        return std::make_unique<SftpFileSession>(settings.Sftp);
    return std::make_unique<FtpFileSession>(settings.Ftp);
}

bool RemoteSessionRefused(const std::exception& error) {
    // For SFTP only the Refused kind counts; for FTP a nonzero Code counts and zero does not; any
    // other exception type is not a refusal.
    if (const auto* sftp = dynamic_cast<const ESftpError*>(&error))
        return sftp->Kind() == ESftpError::TKind::Refused;
    if (const auto* ftp = dynamic_cast<const EFtpError*>(&error))
        return ftp->Code() != 0;
    return false;
}

bool RemoteSessionRetryable(const std::exception& error) {
    // SFTP errors are retried only when the connection failed.
    if (const auto* sftp = dynamic_cast<const ESftpError*>(&error))
        return sftp->Kind() == ESftpError::TKind::Connection;
    const auto* ftp = dynamic_cast<const EFtpError*>(&error);
    // Another attempt meets the same certificate.
    if (!ftp || dynamic_cast<const EFtpInterrupted*>(&error) ||
        dynamic_cast<const EFtpsCertificateRefused*>(&error))
        return false;
    // Code 0 or a 4xx reply, FTP's transient negative class, is retried: 421 would be, 550 would
    // not.
    return ftp->Code() == 0 || (ftp->Code() >= 400 && ftp->Code() < 500);
}

} // namespace tlv
