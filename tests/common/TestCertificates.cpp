/*
 * Makes test certificates by running the openssl command-line tool and reads values back from its
 * output. run() executes a command with its output discarded and throws on a nonzero status;
 * output() captures a command's standard output through popen. File paths are wrapped in single
 * quotes so that paths with spaces stay one argument. The chain builders write the leaf followed
 * by the CA into one file. The three OpenSsl functions parse the tool's printout for comparison.
 */
#include "common/TestCertificates.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;

namespace tlv::test {

namespace {
void run(const std::string& command) {
    // std::system gives 0 only for a command that ran and exited successfully; anything else
    // throws.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

std::string output(const std::string& command) {
    // The deleter closes the pipe on every exit path; the command's exit status is not checked, so
    // callers must judge the text.
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe)
        throw std::runtime_error("failed: " + command);
    std::string text;
    char buffer[4096];
    // Reads until fread returns 0, at end of output or on a read error.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
        text.append(buffer, n);
    return text;
}

std::string shellQuoted(const fs::path& path) {
    // The path is wrapped in single quotes only, with nothing inside it escaped.
    return "'" + path.string() + "'";
}
} // namespace

TestCertificate MakeSelfSignedCertificate(const fs::path& folder) {
    fs::create_directories(folder);
    TestCertificate result;
    // A self-signed certificate is its own leaf, so both fields name one file and CaFile stays
    // empty.
    result.CertFile = result.LeafFile = (folder / "server.pem").string();
    result.KeyFile = (folder / "server.key").string();
    run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " +
        shellQuoted(result.KeyFile) + " -out " + shellQuoted(result.CertFile));
    return result;
}

TestCertificate MakeCertificateChain(const fs::path& folder) {
    fs::create_directories(folder);
    TestCertificate result;
    result.CaFile = (folder / "ca.pem").string();
    const fs::path caKey = folder / "ca.key";
    result.LeafFile = (folder / "leaf.pem").string();
    result.KeyFile = (folder / "leaf.key").string();
    result.CertFile = (folder / "chain.pem").string();
    const fs::path request = folder / "leaf.csr";
    // The CA is self-signed with its own key; that key stays in the folder to sign the leaf below.
    run("openssl req -x509 -newkey rsa:2048 -nodes -subj '/CN=Tolvane Test CA' -days 1 -keyout " +
        shellQuoted(caKey) + " -out " + shellQuoted(result.CaFile));
    // Makes the leaf key and a signing request, which the next command signs with the CA.
    run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " +
        shellQuoted(result.KeyFile) + " -out " + shellQuoted(request));
    run("openssl x509 -req -days 1 -set_serial 2 -in " + shellQuoted(request) + " -CA " +
        shellQuoted(result.CaFile) + " -CAkey " + shellQuoted(caKey) + " -out " +
        shellQuoted(result.LeafFile));
    // The chain file is the leaf then the CA; the ofstream is flushed when it goes out of scope at
    // return.
    std::ofstream chain(result.CertFile, std::ios::binary | std::ios::trunc);
    chain << std::ifstream(result.LeafFile, std::ios::binary).rdbuf()
          << std::ifstream(result.CaFile, std::ios::binary).rdbuf();
    return result;
}

TestCa MakeTestCa(const fs::path& folder) {
    fs::create_directories(folder);
    TestCa ca;
    ca.CertFile = (folder / "ca.pem").string();
    ca.KeyFile = (folder / "ca.key").string();
    run("openssl req -x509 -newkey rsa:2048 -nodes -subj '/CN=Tolvane Test CA' -days 1 -keyout " +
        shellQuoted(ca.KeyFile) + " -out " + shellQuoted(ca.CertFile));
    return ca;
}

TestCertificate MakeSignedCertificate(const fs::path& folder, const TestCa& ca,
                                      const std::string& commonName,
                                      const std::string& altNames) {
    fs::create_directories(folder);
    TestCertificate result;
    result.CaFile = ca.CertFile;
    result.LeafFile = (folder / "leaf.pem").string();
    result.KeyFile = (folder / "leaf.key").string();
    result.CertFile = (folder / "chain.pem").string();
    const fs::path request = folder / "leaf.csr";
    const fs::path extensions = folder / "leaf.ext";
    std::ofstream(extensions, std::ios::trunc) << "subjectAltName=" << altNames << "\n";
    // commonName goes into single quotes inside the command.
    run("openssl req -newkey rsa:2048 -nodes -subj '/CN=" + commonName + "' -keyout " +
        shellQuoted(result.KeyFile) + " -out " + shellQuoted(request));
    run("openssl x509 -req -days 1 -set_serial 3 -in " + shellQuoted(request) + " -CA " +
        shellQuoted(ca.CertFile) + " -CAkey " + shellQuoted(ca.KeyFile) + " -extfile " +
        shellQuoted(extensions) + " -out " + shellQuoted(result.LeafFile));
    std::ofstream chain(result.CertFile, std::ios::binary | std::ios::trunc);
    chain << std::ifstream(result.LeafFile, std::ios::binary).rdbuf()
          << std::ifstream(ca.CertFile, std::ios::binary).rdbuf();
    return result;
}

std::string OpenSslPublicKeyPin(const std::string& pemFile) {
    // Only the last command's status could matter and none is checked, so the empty-result test
    // below is what catches a failed pipeline.
    std::string digest = output("openssl x509 -noout -pubkey -in '" + pemFile +
                                "' | openssl pkey -pubin -outform DER | openssl dgst -sha256 "
                                "-binary | openssl base64 -A");
    // Strips the trailing line ending so the pin ends with the last base64 character.
    while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r'))
        digest.pop_back();
    // Empty output means no key was read.
    if (digest.empty())
        throw std::runtime_error("no public key in " + pemFile);
    return "sha256//" + digest;
}

std::string OpenSslFingerprint(const std::string& pemFile) {
    // "sha256 Fingerprint=AB:CD:..."
    const std::string text = output("openssl x509 -noout -fingerprint -sha256 -in '" + pemFile + "'");
    // From "sha256 Fingerprint=AB:CD" everything after '=' is kept, giving "ab:cd".
    const size_t equals = text.find('=');
    if (equals == std::string::npos)
        throw std::runtime_error("no fingerprint of " + pemFile);
    std::string fingerprint;
    for (char c : text.substr(equals + 1))
        if (c != '\n' && c != '\r')
            fingerprint += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return fingerprint;
}

std::string OpenSslSignatureText(const std::string& pemFile) {
    const std::string text = output("openssl x509 -noout -text -in '" + pemFile + "'");
    // rfind takes the last occurrence of the label.
    const size_t start = text.rfind("Signature Value:");
    if (start == std::string::npos)
        throw std::runtime_error("no signature in " + pemFile);
    std::string signature;
    // Starts at the line break after the label and keeps only digits, a to f and colons, so spaces
    // and line breaks drop out; without a line break after the label the loop does not run and the
    // result is empty.
    for (size_t i = text.find('\n', start); i < text.size(); ++i) {
        const char c = text[i];
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':')
            signature += c;
    }
    return signature;
}

} // namespace tlv::test
