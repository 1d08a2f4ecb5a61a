#pragma once

#include "common/Peers.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tlv::test {

// The scripted FTP server (tests/peers/scripted_ftp.py): replays a JSON script of expected
// commands and replies and records the commands it received. Its files live in `folder`.
class ScriptedFtpServer {
public:
    ScriptedFtpServer(const std::filesystem::path& folder, const std::string& scriptJson);

    int Port() const { return m_port; }
    // The commands received so far, in order.
    std::vector<std::string> Transcript() const;
    // Waits until at least `count` commands arrived.
    bool WaitForCommands(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    std::filesystem::path m_folder;
    int m_port = 0;
    std::unique_ptr<PeerProcess> m_process;
};

// Debian's pyftpdlib serving `root` to one user on 127.0.0.1 (plain FTP).
class PyFtpServer {
public:
    // `bytesPerSecond` above 0 slows every data connection down to that rate.
    PyFtpServer(const std::filesystem::path& folder, const std::filesystem::path& root,
                const std::string& user, const std::string& password, int bytesPerSecond = 0);

    int Port() const { return m_port; }

private:
    int m_port = 0;
    std::unique_ptr<PeerProcess> m_process;
};

struct VsftpdOptions {
    // The certificate (PEM, the leaf then its chain) and key presented; empty: a self-signed one
    // for CN=localhost made for the run.
    std::string CertFile;
    std::string KeyFile;
    // Above 0: every transfer is sent at this rate.
    int BytesPerSecond = 0;
    // false: plain FTP, the files going out by sendfile; a server that costs little CPU, as the
    // benchmarks want.
    bool Tls = true;
};

// vsftpd with implicit TLS on 127.0.0.1, with TLS session reuse required on data connections
// (or without TLS when told).
// Anonymous login ("anonymous", any password) lands in Root(), which vsftpd insists must not be
// writable by the FTP user; the writable folder is Root()/"backups".
class VsftpdServer {
public:
    // vsftpd wants to start as root (it drops to its own users); elsewhere tests skip it.
    static bool CanRun();

    explicit VsftpdServer(const std::filesystem::path& folder, const VsftpdOptions& options = {});

    // Kills the processes that serve the sessions open now (the listener stays): their
    // connections break as a server's crash or a network failure would break them.
    void DropSessions() const;

    int Port() const { return m_port; }
    const std::filesystem::path& Root() const { return m_root; }
    // Where files go that the tests fetch and delete: readable and writable by vsftpd's user.
    std::filesystem::path Backups() const { return m_root / "backups"; }
    // Makes a file written by the test readable and deletable for vsftpd's anonymous user.
    void Share(const std::filesystem::path& file) const;

private:
    std::filesystem::path m_folder;
    std::filesystem::path m_root;
    int m_port = 0;
    std::unique_ptr<PeerProcess> m_process;
};

// A TCP listener on 127.0.0.1 that takes connections and never says a word: a server stuck
// before its greeting, or before its part of a TLS handshake.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int Port() const { return m_port; }
    // Takes the next connection (keeping it open, unanswered, until the server goes); false
    // when none came within `timeout`.
    bool Accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    int m_listener = -1;
    int m_port = 0;
    std::vector<int> m_connections;
};

// pyftpdlib with resumed transfers and the digest commands (tests/peers/digest_ftp.py), serving
// `root` to one user on 127.0.0.1, and misbehaving on cue. Records every command it receives.
class DigestFtpServer {
public:
    struct Options {
        // Commands not offered: "REST", "HASH", "XSHA256", "XSHA1", "XMD5", "XCRC".
        std::vector<std::string> Without;
        // What HASH offers, the first one current.
        std::string HashAlgorithms = "SHA-256,SHA-1,MD5";
        // Above -1: a download's data socket is closed after this many bytes of it.
        int64_t DropAfter = -1;
        // How many downloads are dropped, the first ones; DropEveryTime drops them all.
        int Drops = 1;
        bool DropEveryTime = false;
        // Every digest with one hex digit flipped.
        bool Lie = false;
        // When set, the reply to every digest request ("550 Not now.").
        std::string DigestError;
    };

    DigestFtpServer(const std::filesystem::path& folder, const std::filesystem::path& root,
                    const std::string& user, const std::string& password, const Options& options);

    int Port() const { return m_port; }
    // The commands received so far, in order.
    std::vector<std::string> Transcript() const;

private:
    std::filesystem::path m_folder;
    int m_port = 0;
    std::unique_ptr<PeerProcess> m_process;
};

// Byte i of the scripted server's {"size": N} payloads.
std::string PatternBytes(std::size_t count);

} // namespace tlv::test
