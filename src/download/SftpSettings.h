#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tlv {

// Where an SFTP session goes and how it logs in: everything an SftpClient needs before it
// connects. Login methods are tried in the order agent, key file, password, each only when
// given, until one is accepted.
struct TSftpSettings {
    std::string Host;
    uint16_t Port = 22;
    std::string Username;
    std::string Password;
    // A private key in any form OpenSSH writes; Passphrase opens it when it is protected.
    std::string PrivateKeyFile;
    std::string Passphrase;
    // The keys of the agent that SSH_AUTH_SOCK names.
    bool UseAgent = false;
    // The SHA-256 fingerprint of the server's host key the user trusted, in OpenSSH's form
    // ("SHA256:" and unpadded base64). Empty while none is trusted: the session then stops
    // right after the key exchange, before any login secret is sent.
    std::string ExpectedHostKey;

    // Bytes asked for by each read of a transfer, of which many are under way at once. A
    // server that answers with less is followed down to its size.
    uint32_t ReadSize = 64 * 1024;

    // Name look-up, TCP and the key exchange must finish within ConnectTimeout; every request
    // (a login step, an SFTP request, each chunk of a transfer) within ReplyTimeout; the
    // server's checksum, which reads the whole file first, within DigestTimeout.
    std::chrono::milliseconds ConnectTimeout{10000};
    std::chrono::milliseconds ReplyTimeout{30000};
    std::chrono::milliseconds DigestTimeout{600000};
};

} // namespace tlv
