#pragma once

#include <filesystem>
#include <string>

namespace tlv::test {

// Certificates for the TLS peers of the tests, made with the openssl tool at test time.
struct TestCertificate {
    std::string CertFile; // what the server presents: the leaf, then the CA for a chain
    std::string KeyFile;
    std::string LeafFile;
    std::string CaFile; // empty for a self-signed certificate
};

// A self-signed RSA certificate for CN=127.0.0.1, valid for a day.
TestCertificate MakeSelfSignedCertificate(const std::filesystem::path& folder);

// A test CA and a leaf for CN=127.0.0.1 signed by it.
TestCertificate MakeCertificateChain(const std::filesystem::path& folder);

// A test CA of our own, valid for a day, to sign leaves with: its certificate is the trust
// store of the tests that check a chain.
struct TestCa {
    std::string CertFile;
    std::string KeyFile;
};
TestCa MakeTestCa(const std::filesystem::path& folder);

// A leaf signed by `ca` with this common name and these subjectAltName entries ("IP:127.0.0.1",
// "DNS:localhost"); CertFile holds the leaf, then the CA.
TestCertificate MakeSignedCertificate(const std::filesystem::path& folder, const TestCa& ca,
                                      const std::string& commonName,
                                      const std::string& altNames);

// The public key of a PEM certificate as "sha256//<base64 of the SHA-256 of its
// SubjectPublicKeyInfo>", and its SHA-256 fingerprint as lowercase hex pairs joined by ":", both
// as the openssl tool computes them.
std::string OpenSslPublicKeyPin(const std::string& pemFile);
std::string OpenSslFingerprint(const std::string& pemFile);

// The signature value of a PEM certificate as the openssl tool prints it: lowercase hex pairs
// joined by ":" (an independent reading to compare the program's own against).
std::string OpenSslSignatureText(const std::string& pemFile);

} // namespace tlv::test
