#pragma once

#include "common/Peers.h"

#include <filesystem>
#include <memory>
#include <string>

namespace tlv::test {

// Debian's OpenSSH server (/usr/sbin/sshd) on 127.0.0.1 with a configuration, host key and
// authorized keys of its own in the test's folder; the system's SSH configuration is neither
// read nor changed. It lets in one account only, the dedicated test account (User()), which
// lands in Root() over SFTP. sshd has to start as root; elsewhere the tests skip.
class SshServer {
public:
    struct Options {
        bool AllowPasswords = true;
        // False: every session runs the SFTP server whatever it asks for (ForceCommand), so a
        // command channel gets no command run.
        bool AllowCommands = true;
    };

    // Root, with sshd and ssh-keygen installed (apt-get install openssh-server).
    static bool CanRun();
    // The test account "tolvane-sftp-test", made on first use (useradd) with a random password
    // only root can read, and its password. Safe against test processes running side by side.
    static const std::string& User();
    static const std::string& Password();

    explicit SshServer(const std::filesystem::path& folder) : SshServer(folder, Options{}) {}
    SshServer(const std::filesystem::path& folder, const Options& options);
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    int Port() const { return m_port; }
    // The folder the account lands in over SFTP: owned by the account, so that it may delete
    // what the test puts there (files the test writes there are readable to it as they are).
    const std::filesystem::path& Root() const { return m_root; }
    // The host key's fingerprint as ssh-keygen prints it ("SHA256:...").
    const std::string& HostKeyFingerprint() const { return m_fingerprint; }

    // Stops the server and starts it again on the same port, with a new host key when asked
    // (the key a man in the middle, or a reinstalled server, would show).
    void Restart(bool newHostKey);
    // Makes a key pair with ssh-keygen (ed25519, protected by `passphrase` when not empty) and
    // authorizes it for the account when asked. Returns the private key's file.
    std::filesystem::path MakeClientKey(const std::string& name, const std::string& passphrase,
                                        bool authorize = true);
    // Kills the processes that serve the open connections (the listener stays).
    void DropConnections();
    // What sshd logged so far.
    std::string Log() const;

private:
    void makeHostKey();
    void start();

    std::filesystem::path m_folder;
    std::filesystem::path m_root;
    Options m_options;
    int m_port = 0;
    int m_hostKeys = 0;
    std::filesystem::path m_hostKey;
    std::string m_fingerprint;
    std::unique_ptr<PeerProcess> m_process;
};

// An OpenSSH agent (ssh-agent) on a socket in `folder`, holding the keys added to it.
class SshAgent {
public:
    explicit SshAgent(const std::filesystem::path& folder);

    const std::string& Socket() const { return m_socket; }
    // ssh-add of a key file without a passphrase.
    void Add(const std::filesystem::path& keyFile) const;

private:
    std::string m_socket;
    std::unique_ptr<PeerProcess> m_process;
};

} // namespace tlv::test
