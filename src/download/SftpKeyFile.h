#pragma once

#include <string_view>

namespace tlv {

// Whether the text of a private key file says the key is protected by a passphrase: an
// OpenSSH key whose cipher is not "none", or a PEM key marked as encrypted (the traditional
// "Proc-Type: 4,ENCRYPTED" header or PKCS#8's "ENCRYPTED PRIVATE KEY"). Only this tells a
// wrong passphrase from a file that holds no usable key, which the key loader reports alike.
// Any thread.
bool PrivateKeyIsEncrypted(std::string_view text);

} // namespace tlv
