// The SFTP client against Debian's OpenSSH server started on loopback with its own
// configuration: logins, host keys, listings, transfers (whole, resumed, dropped, stalled,
// stopped), deletion and the server's checksum.
#include "common/FtpServers.h"
#include "common/Sandbox.h"
#include "common/SshServer.h"
#include "common/TcpRelay.h"
#include "download/Digest.h"
#include "download/SftpClient.h"
#include "download/SftpError.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <iostream>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tlv {
namespace {

using test::SshServer;
using Clock = std::chrono::steady_clock;

// Deterministic for a given seed, so a failure can be repeated; each 32-bit draw fills four bytes,
// low byte first, and the j bound cuts the last draw short, e.g. count 6 takes two draws and uses
// only two bytes of the second.
std::string randomBytes(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; i += 4) {
        const uint32_t word = generator();
        for (std::size_t j = 0; j < 4 && i + j < count; ++j)
            bytes[i + j] = static_cast<char>(word >> (8 * j));
    }
    return bytes;
}

// The digest computed here is the reference that the server's sha256sum output must equal.
std::string sha256Of(const std::string& data) {
    Hasher hasher(TDigestAlgorithm::SHA256);
    hasher.Update(data.data(), data.size());
    return hasher.FinishHex();
}

// Large binary contents: where they first differ rather than a dump of both.
::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected)
        return ::testing::AssertionSuccess();
    // Only the shared prefix is scanned; if one string is a prefix of the other, mismatch reaches
    // its end and the difference is the shorter length, e.g. 10 matching bytes against 12 expected
    // gives byte 10.
    const std::size_t common = std::min(actual.size(), expected.size());
    const auto difference =
        std::mismatch(actual.begin(), actual.begin() + static_cast<std::ptrdiff_t>(common),
                      expected.begin())
            .first -
        actual.begin();
    return ::testing::AssertionFailure() << actual.size() << " bytes instead of " << expected.size()
                                         << ", the first difference at byte " << difference;
}

long long millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// What a failed operation raised.
struct Failure {
    // The defaults describe an operation that threw nothing; only raised tells that apart from a
    // real Connection failure.
    bool raised = false;
    ESftpError::TKind kind = ESftpError::TKind::Connection;
    int status = 0;
    std::string message;
};

// Only ESftpError is caught; any other exception escapes to gtest and fails the test outright.
Failure failureOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const ESftpError& e) {
        return {true, e.Kind(), e.Status(), e.what()};
    }
    return {};
}

class SftpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!SshServer::CanRun())
            GTEST_SKIP() << "sshd starts as root only (and needs openssh-server)";
        m_server = std::make_unique<SshServer>(m_sandbox.Path("sshd"));
    }

    // Port 0 means the fixture's own server, and another port points at a relay or a second
    // server. The expected host key is filled in, so every client trusts the server unless a test
    // clears it.
    TSftpSettings settings(int port = 0) const {
        TSftpSettings settings;
        settings.Host = "127.0.0.1";
        settings.Port = static_cast<uint16_t>(port ? port : m_server->Port());
        settings.Username = SshServer::User();
        settings.Password = SshServer::Password();
        settings.ExpectedHostKey = m_server->HostKeyFingerprint();
        settings.ConnectTimeout = 10s;
        settings.ReplyTimeout = 10s;
        return settings;
    }

    // Parent folders are created and the file is truncated, so put both builds nested paths and
    // replaces earlier contents.
    void put(const std::string& name, const std::string& data) const {
        const fs::path path = m_server->Root() / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    }

    // The whole file from `offset` on, and the progress counts it reported.
    static std::string fetch(SftpClient& client, const std::string& name, int64_t offset = 0,
                             std::vector<int64_t>* progress = nullptr) {
        // Chunks are appended in the order Retrieve hands them over; the progress callback records
        // each count it reports when a vector is given.
        std::string received;
        client.Retrieve(
            name, [&](const char* data, std::size_t size) { received.append(data, size); },
            [&](int64_t done) {
                if (progress)
                    progress->push_back(done);
            },
            offset);
        return received;
    }

    test::Sandbox m_sandbox;
    std::unique_ptr<SshServer> m_server;
};

TEST_F(SftpClientTest, LogsInWithKeyPasswordOrBothAndSaysWhyNot) {
    // The stranger key is made with false, and the cases below expect the server to refuse it for
    // the user.
    const fs::path protectedKey = m_server->MakeClientKey("protected_key", "open sesame");
    const fs::path strangerKey = m_server->MakeClientKey("stranger_key", "", false);
    m_sandbox.WriteFile("not_a_key", "hello\n");
    // Refusal messages name the user in double quotes.
    const std::string user = "\"" + SshServer::User() + "\"";

    // Each case adjusts the default working settings; an empty refusal means the login must
    // succeed.
    struct Case {
        const char* name;
        std::function<void(TSftpSettings&)> adjust;
        std::string refusal; // empty: the login succeeds
    };
    // Clears the password, so the key is the only way left to log in.
    const auto keyOnly = [](const fs::path& key, const std::string& passphrase) {
        return [=](TSftpSettings& s) {
            s.Password.clear();
            s.PrivateKeyFile = key.string();
            s.Passphrase = passphrase;
        };
    };
    const std::vector<Case> cases{
        {"key with its passphrase", keyOnly(protectedKey, "open sesame"), ""},
        {"password", [](TSftpSettings&) {}, ""},
        {"refused key, then the password",
         [&](TSftpSettings& s) { s.PrivateKeyFile = strangerKey.string(); }, ""},
        {"wrong password", [](TSftpSettings& s) { s.Password = "not the password"; },
         "The server refused the password for user " + user},
        {"wrong passphrase", keyOnly(protectedKey, "open barley"),
         "The passphrase of the private key file " + protectedKey.string() + " is wrong"},
        {"no passphrase", keyOnly(protectedKey, ""),
         "The private key file " + protectedKey.string() +
             " is protected by a passphrase, and none was given"},
        {"missing key file", keyOnly(m_sandbox.Path("no_such_key"), ""),
         "The private key file " + m_sandbox.Path("no_such_key").string() +
             " cannot be read: No such file or directory"},
        {"no key in the file", keyOnly(m_sandbox.Path("not_a_key"), ""),
         "The file " + m_sandbox.Path("not_a_key").string() +
             " holds no private key that can be used"},
        {"key not authorized", keyOnly(strangerKey, ""),
         "The server refused the key " + strangerKey.string() + " for user " + user},
        {"key and password both refused",
         [&](TSftpSettings& s) {
             // Both are refused, and the expected message joins the key's refusal and the
             // password's refusal with "; ", key first.
             s.PrivateKeyFile = strangerKey.string();
             s.Password = "not the password";
         },
         "The server refused the key " + strangerKey.string() + " for user " + user +
             "; The server refused the password for user " + user},
        {"nothing to log in with", [](TSftpSettings& s) { s.Password.clear(); },
         "No way to log in: give a password, a private key file or use the SSH agent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSftpSettings s = settings();
        c.adjust(s);
        // Each case gets a fresh client, so no state carries from one login attempt to the next.
        SftpClient client(s);
        const Failure failure = failureOf([&] { client.Connect(); });
        if (c.refusal.empty()) {
            EXPECT_FALSE(failure.raised) << failure.message;
            EXPECT_TRUE(client.Connected());
            // A successful login starts in the server root, resolved through symlinks.
            EXPECT_EQ(client.WorkingDir(), fs::canonical(m_server->Root()).string());
        } else {
            EXPECT_TRUE(failure.raised);
            EXPECT_EQ(failure.kind, ESftpError::TKind::Authentication);
            EXPECT_EQ(failure.message, c.refusal);
            // A refused login leaves the client unconnected.
            EXPECT_FALSE(client.Connected());
        }
    }
}

TEST_F(SftpClientTest, LogsInWithTheAgentsKeys) {
    test::SshAgent agent(m_sandbox.Path("agent"));
    agent.Add(m_server->MakeClientKey("agent_key", ""));
    TSftpSettings s = settings();
    s.Password.clear();
    s.UseAgent = true;

    // The variable is saved and put back by Restore's destructor at scope exit, so later tests see
    // the environment as it was.
    const char* old = std::getenv("SSH_AUTH_SOCK");
    const std::string saved = old ? old : "";
    struct Restore {
        bool had;
        std::string value;
        ~Restore() {
            if (had)
                setenv("SSH_AUTH_SOCK", value.c_str(), 1);
            else
                unsetenv("SSH_AUTH_SOCK");
        }
    } restore{old != nullptr, saved};

    // With the variable gone, the agent cannot be found, and the client says so as an
    // authentication failure.
    unsetenv("SSH_AUTH_SOCK");
    SftpClient without(s);
    const Failure failure = failureOf([&] { without.Connect(); });
    EXPECT_EQ(failure.kind, ESftpError::TKind::Authentication);
    EXPECT_EQ(failure.message, "No SSH agent is running (SSH_AUTH_SOCK is not set)");

    // Pointing the variable at the test agent's socket lets the same settings log in with the key
    // that was added to it.
    setenv("SSH_AUTH_SOCK", agent.Socket().c_str(), 1);
    SftpClient with(s);
    EXPECT_NO_THROW(with.Connect());
    EXPECT_TRUE(with.Connected());
}

TEST_F(SftpClientTest, ServerWithoutPasswordsIsToldApart) {
    // The server refuses passwords while the settings offer only a password, and the client names
    // the methods the server does offer.
    SshServer keysOnly(m_sandbox.Path("keys-only"), {.AllowPasswords = false});
    TSftpSettings s = settings(keysOnly.Port());
    s.ExpectedHostKey = keysOnly.HostKeyFingerprint();
    SftpClient client(s);
    const Failure failure = failureOf([&] { client.Connect(); });
    EXPECT_EQ(failure.kind, ESftpError::TKind::Authentication);
    EXPECT_EQ(failure.message, "The server does not accept passwords (it offers publickey)");
}

TEST_F(SftpClientTest, HostKeyIsTrustedOnlyAsShownAndAChangeIsRefusedNamingBoth) {
    const std::string first = m_server->HostKeyFingerprint();
    // Fingerprints come in the SHA256: form, which the padded comparison further down relies on.
    ASSERT_EQ(first.rfind("SHA256:", 0), 0u);

    // Nothing trusted yet: refused right after the key exchange, the key's fingerprint at hand.
    TSftpSettings s = settings();
    // An empty expected key trusts nothing.
    s.ExpectedHostKey.clear();
    {
        SftpClient client(s);
        try {
            client.Connect();
            ADD_FAILURE() << "an untrusted host key was accepted";
        } catch (const ESftpHostKey& e) {
            EXPECT_EQ(e.Offered(), first);
            EXPECT_FALSE(e.Changed());
            EXPECT_EQ(std::string(e.what()),
                      "The server's host key " + first + " is not trusted yet");
        }
        // The fingerprint stays readable on the client after the refusal, for the window to show.
        EXPECT_EQ(client.HostKeyFingerprint(), first);
        EXPECT_FALSE(client.Connected());
    }
    // No login was tried with the untrusted server: the password never left.
    EXPECT_EQ(m_server->Log().find("password"), std::string::npos) << m_server->Log();
    // The static fetch gives the same fingerprint without settings or a login.
    EXPECT_EQ(
        SftpClient::FetchHostKeyFingerprint("127.0.0.1", static_cast<uint16_t>(m_server->Port())),
        first);

    // Trusted (as a pasted fingerprint may come, with padding); by name as well as by address.
    s.ExpectedHostKey = " " + first + "= ";
    s.Host = "localhost";
    {
        SftpClient client(s);
        EXPECT_NO_THROW(client.Connect());
        EXPECT_TRUE(client.Connected());
    }

    // Restart(true) brings the server back with a host key different from first, as the assertion
    // below demands.
    m_server->Restart(true);
    const std::string second = m_server->HostKeyFingerprint();
    ASSERT_NE(second, first);
    // Trusting only the old key must now be refused, reporting it as Previous and the new key as
    // Offered.
    s.ExpectedHostKey = first;
    {
        SftpClient client(s);
        try {
            client.Connect();
            ADD_FAILURE() << "a changed host key was accepted";
        } catch (const ESftpHostKey& e) {
            EXPECT_TRUE(e.Changed());
            EXPECT_EQ(e.Offered(), second);
            EXPECT_EQ(e.Previous(), first);
            EXPECT_EQ(std::string(e.what()), "The server's host key has changed: it was " + first +
                                                 " and is now " + second +
                                                 "; the download is refused until you trust the "
                                                 "new key");
        }
    }
    // Once the new key is trusted, a connection succeeds again.
    s.ExpectedHostKey = second;
    SftpClient client(s);
    EXPECT_NO_THROW(client.Connect());
}

TEST_F(SftpClientTest, ListsFoldersAndMovesBetweenThem) {
    put("site.jpa", std::string(1000, 'a'));
    put("backups/part.j01", "12345");
    // The link targets are relative, and the listing reports them exactly as written.
    fs::create_symlink("backups", m_server->Root() / "latest");
    fs::create_symlink("backups/part.j01", m_server->Root() / "newest.j01");

    SftpClient client(settings());
    client.Connect();
    const std::string root = fs::canonical(m_server->Root()).string();
    EXPECT_EQ(client.WorkingDir(), root);

    auto entries = client.List();
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.Name < b.Name; });
    // Folders and links to folders get size -1 and are marked as folders; the link to a file gets
    // the file's size of 5; the fourth field is set only for links, whose target is the last
    // field.
    const std::vector<TFtpListEntry> expected{
        {"backups", -1, true, false, ""},
        {"latest", -1, true, true, "backups"},
        {"newest.j01", 5, false, true, "backups/part.j01"},
        {"site.jpa", 1000, false, false, ""},
    };
    EXPECT_EQ(entries, expected);

    client.ChangeDir("backups");
    EXPECT_EQ(client.WorkingDir(), root + "/backups");
    const std::vector<TFtpListEntry> inside{{"part.j01", 5, false, false, ""}};
    EXPECT_EQ(client.List(), inside);
    EXPECT_EQ(client.Size("part.j01"), 5);
    client.ChangeDir("..");
    EXPECT_EQ(client.WorkingDir(), root);
    // Listing by an absolute path leaves the working folder unchanged.
    EXPECT_EQ(client.List(root + "/backups"), inside);

    EXPECT_EQ(client.Size("site.jpa"), 1000);
    // Size gives -1 both for a missing name and for a folder, rather than throwing.
    EXPECT_EQ(client.Size("missing.jpa"), -1);
    EXPECT_EQ(client.Size("backups"), -1);
    const Failure notFolder = failureOf([&] { client.ChangeDir("site.jpa"); });
    EXPECT_EQ(notFolder.kind, ESftpError::TKind::Refused);
    EXPECT_EQ(notFolder.message, root + "/site.jpa is not a folder");
    const Failure missing = failureOf([&] { client.ChangeDir("missing"); });
    EXPECT_EQ(missing.kind, ESftpError::TKind::Refused);
    // Status 2 is the SFTP protocol's no-such-file code, as the message below spells out.
    EXPECT_EQ(missing.status, 2);
    const Failure unlisted = failureOf([&] { client.List("missing"); });
    EXPECT_EQ(unlisted.kind, ESftpError::TKind::Refused);
    EXPECT_EQ(unlisted.message, "Cannot list " + root + "/missing: No such file");
    // Refusals leave the session as it was.
    EXPECT_EQ(client.WorkingDir(), root);
    EXPECT_TRUE(client.Connected());
    EXPECT_EQ(client.List("backups"), inside);
}

TEST_F(SftpClientTest, RetrievesWholeAndFromAnOffset) {
    // Not a multiple of any read size, so the last read comes back short.
    const std::string data = randomBytes(3 * 1024 * 1024 + 12345, 1);
    put("site.j01", data);
    put("empty.j02", "");
    SftpClient client(settings());
    client.Connect();

    std::vector<int64_t> progress;
    EXPECT_TRUE(sameBytes(fetch(client, "site.j01", 0, &progress), data));
    ASSERT_FALSE(progress.empty());
    // Progress never goes back and ends at the file's full size.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), static_cast<int64_t>(data.size()));
    // An empty file yields no bytes and no exception.
    EXPECT_EQ(fetch(client, "empty.j02"), "");

    // A resume asks from where the local copy ends; progress counts this transfer's bytes.
    for (const std::size_t offset :
         {std::size_t(1), std::size_t(1234567), data.size() - 1, data.size()}) {
        SCOPED_TRACE(offset);
        progress.clear();
        EXPECT_TRUE(sameBytes(fetch(client, "site.j01", static_cast<int64_t>(offset), &progress),
                              data.substr(offset)));
        // Progress counts only this transfer's bytes, e.g. offset 1234567 must end at size minus
        // 1234567.
        EXPECT_EQ(progress.empty() ? 0 : progress.back(),
                  static_cast<int64_t>(data.size() - offset));
    }

    const Failure missing = failureOf([&] { fetch(client, "missing.j03"); });
    EXPECT_EQ(missing.kind, ESftpError::TKind::Refused);
    EXPECT_EQ(missing.status, 2);
    // After a refused retrieve, the same session still transfers, here from an offset that is not
    // a multiple of the read size.
    EXPECT_TRUE(sameBytes(fetch(client, "site.j01", 3000000), data.substr(3000000)));
}

TEST_F(SftpClientTest, FollowsAServerThatAnswersReadsWithLessThanAsked) {
    // OpenSSH answers at most 255 KiB a read: asked for a MiB at a time, every read comes back
    // short, and the reads behind it asked from the wrong places.
    const std::string data = randomBytes(5 * 1024 * 1024 + 77, 2);
    put("site.j01", data);
    TSftpSettings s = settings();
    // A read size above the server's limit forces every reply to be short.
    s.ReadSize = 1024 * 1024;
    SftpClient client(s);
    client.Connect();
    EXPECT_TRUE(sameBytes(fetch(client, "site.j01"), data));
    // The offset 1500000 is not a multiple of the read size, so the short replies and a resume
    // start are combined.
    EXPECT_TRUE(sameBytes(fetch(client, "site.j01", 1500000), data.substr(1500000)));
}

TEST_F(SftpClientTest, LargeFileArrivesWhole) {
    const std::string data = randomBytes(32 * 1024 * 1024, 3);
    put("large.jpa", data);
    SftpClient client(settings());
    client.Connect();
    const auto start = Clock::now();
    const std::string received = fetch(client, "large.jpa");
    // Clamped to 1 ms, so the rate below never divides by zero.
    const auto elapsed = std::max<long long>(millisecondsSince(start), 1);
    EXPECT_TRUE(sameBytes(received, data));
    // Integer MiB per second, e.g. 800 ms gives 32 * 1000 / 800 = 40.
    std::cout << "32 MiB over SFTP on loopback in " << elapsed << " ms (" << (32 * 1000 / elapsed)
              << " MiB/s)" << std::endl;
}

TEST_F(SftpClientTest, DroppedTransferFailsAsLostConnectionAndResumes) {
    const std::string data = randomBytes(4 * 1024 * 1024, 4);
    put("site.j01", data);
    // A relay sits between the client and sshd so that the test can cut or stall the connection.
    test::TcpRelay relay(m_server->Port());
    std::string received;
    {
        SftpClient client(settings(relay.Port()));
        client.Connect();
        const Failure failure = failureOf([&] {
            client.Retrieve("site.j01", [&](const char* bytes, std::size_t size) {
                // The cut comes once the first bytes were handed over, so that the part has a
                // start to resume from however slowly this side runs (a sanitizer build).
                if (received.empty())
                    relay.CutAfter(256 * 1024);
                received.append(bytes, size);
            });
        });
        EXPECT_TRUE(failure.raised);
        EXPECT_EQ(failure.kind, ESftpError::TKind::Connection) << failure.message;
        // A lost connection marks the client as not connected.
        EXPECT_FALSE(client.Connected());
        // The next operation says so at once rather than trying a dead connection.
        EXPECT_EQ(failureOf([&] { client.Size("site.j01"); }).kind, ESftpError::TKind::Connection);
    }
    // Some bytes but not all of them must have arrived, or there would be nothing to resume.
    ASSERT_GT(received.size(), 0u);
    ASSERT_LT(received.size(), data.size());
    EXPECT_TRUE(sameBytes(received, data.substr(0, received.size())))
        << "what arrived before the drop is good";

    // A new session goes on from there.
    relay.Forward();
    SftpClient client(settings(relay.Port()));
    client.Connect();
    // The new session starts at the local length, and the joined parts must equal the file.
    received += fetch(client, "site.j01", static_cast<int64_t>(received.size()));
    EXPECT_TRUE(sameBytes(received, data));
}

TEST_F(SftpClientTest, SilentServerTimesOut) {
    const std::string data = randomBytes(4 * 1024 * 1024, 5);
    put("site.j01", data);
    test::TcpRelay relay(m_server->Port());
    TSftpSettings s = settings(relay.Port());
    // A one-second reply timeout makes the stall end the read quickly.
    s.ReplyTimeout = 1s;
    SftpClient client(s);
    client.Connect();
    // After 512 KiB, the relay stops passing data but keeps the connection open, so only the
    // timeout can end the wait.
    relay.StallAfter(512 * 1024);
    const auto start = Clock::now();
    const Failure failure = failureOf([&] { fetch(client, "site.j01"); });
    const auto elapsed = millisecondsSince(start);
    EXPECT_TRUE(relay.Stalled());
    EXPECT_EQ(failure.kind, ESftpError::TKind::Connection);
    EXPECT_EQ(failure.message, "Cannot read " + fs::canonical(m_server->Root()).string() +
                                   "/site.j01: the connection timed out");
    // At least about the reply timeout, with 100 ms of slack, and far below the ten-second
    // timeouts the default settings use.
    EXPECT_GE(elapsed, 900);
    EXPECT_LT(elapsed, 5000);
}

TEST_F(SftpClientTest, AbortFromAnotherThreadEndsTheWaitAtOnce) {
    const std::string data = randomBytes(8 * 1024 * 1024, 6);
    put("site.j01", data);
    test::TcpRelay relay(m_server->Port());
    // The silent server accepts connections but never answers, so the connect and the host key
    // fetch wait on it.
    test::SilentServer silent;

    struct Case {
        const char* name;
        // Runs the operation; `started` tells when it is under way.
        std::function<void(SftpClient&, std::atomic<bool>& started)> run;
        // Stops it (by default the client's Abort).
        std::function<void(SftpClient&)> stop;
    };
    // Declared outside the cases so that it outlives them; only the last case's stop uses it.
    std::stop_source fetchStop;
    const std::vector<Case> cases{
        {"connecting to a server that never answers",
         [&](SftpClient& client, std::atomic<bool>& started) {
             started = true;
             client.Connect();
         },
         {}},
        {"a transfer stalled in the network",
         [&](SftpClient& client, std::atomic<bool>& started) {
             client.Connect();
             relay.StallAfter(256 * 1024);
             client.Retrieve("site.j01", [&](const char*, std::size_t) { started = true; });
         },
         {}},
        {"a transfer under way",
         [&](SftpClient& client, std::atomic<bool>& started) {
             client.Connect();
             client.Retrieve("site.j01", [&](const char*, std::size_t) {
                 started = true;
                 std::this_thread::sleep_for(2ms); // a slow disk keeps it going long enough
             });
         },
         {}},
        {"a host key fetch from a server that never answers, by its stop token",
         [&](SftpClient&, std::atomic<bool>& started) {
             started = true;
             SftpClient::FetchHostKeyFingerprint("127.0.0.1", static_cast<uint16_t>(silent.Port()),
                                                 fetchStop.get_token());
         },
         [&](SftpClient&) { fetchStop.request_stop(); }},
    };
    // Cases are indexed because the index chooses the server and the readiness check: cases 0 and
    // 3 use the silent server, and case 3 never uses the client.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Forwarding resets a relay stalled by an earlier case.
        relay.Forward();
        SftpClient client(settings(i == 0 ? silent.Port() : relay.Port()));
        std::atomic<bool> started{false};
        auto running = std::async(std::launch::async,
                                  [&] { return failureOf([&] { c.run(client, started); }); });
        ASSERT_TRUE(test::WaitFor([&] { return started.load(); }, 10s));
        // Waiting for the accept or the stall ensures the operation is blocked in its wait when
        // the stop comes.
        if (i == 0 || i == 3) {
            ASSERT_TRUE(silent.Accept());
        } else if (i == 1) {
            ASSERT_TRUE(test::WaitFor([&] { return relay.Stalled(); }, 10s));
        }
        std::this_thread::sleep_for(100ms); // well inside its wait
        // The operation must still be running before the stop; otherwise the timing below would
        // prove nothing.
        ASSERT_EQ(running.wait_for(0ms), std::future_status::timeout) << "it did not wait";

        const auto start = Clock::now();
        if (c.stop)
            c.stop(client);
        else
            client.Abort();
        // The five-second bound keeps a missed stop from hanging the test; the real limit is the
        // one-second check after it.
        ASSERT_EQ(running.wait_for(5s), std::future_status::ready) << "the stop did not end it";
        const auto elapsed = millisecondsSince(start);
        std::cout << c.name << ": ended " << elapsed << " ms after the stop" << std::endl;
        EXPECT_LT(elapsed, 1000);
        const Failure failure = running.get();
        // Every case, the stop-token case included, must end as Interrupted with the same message.
        EXPECT_EQ(failure.kind, ESftpError::TKind::Interrupted) << failure.message;
        EXPECT_EQ(failure.message, "Operation aborted");
    }
}

TEST_F(SftpClientTest, DeletesFiles) {
    put("site.j01", "part one");
    SftpClient client(settings());
    client.Connect();
    client.Delete("site.j01");
    EXPECT_FALSE(fs::exists(m_server->Root() / "site.j01"));

    // A second delete is refused with the no-such-file status, and the session stays connected.
    const Failure again = failureOf([&] { client.Delete("site.j01"); });
    EXPECT_EQ(again.kind, ESftpError::TKind::Refused);
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(again.message, "Cannot delete " + fs::canonical(m_server->Root()).string() +
                                 "/site.j01: No such file");
    EXPECT_TRUE(client.Connected());
}

TEST_F(SftpClientTest, ServerChecksumComesFromSha256sumWhereCommandsRun) {
    const std::string data = randomBytes(2 * 1024 * 1024 + 3, 7);
    const std::string expected = sha256Of(data);
    // Names a shell would otherwise split, expand or end the quote with.
    const std::vector<std::string> names{"site.j01", "part two.j02", "it's $HOME `id`.j03",
                                         "back\\slash.j04"};
    for (const auto& name : names)
        put(name, data);
    put("backups/inner.jpa", data);

    SftpClient client(settings());
    client.Connect();
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const auto digest = client.RemoteSha256(name);
        ASSERT_TRUE(digest.has_value());
        EXPECT_EQ(digest->Algorithm, TDigestAlgorithm::SHA256);
        EXPECT_EQ(digest->Hex, expected);
    }
    client.ChangeDir("backups");
    // A relative name is resolved against the working folder set by ChangeDir.
    EXPECT_EQ(client.RemoteSha256("inner.jpa").value_or(TDigest{}).Hex, expected);
    // A missing file gives no checksum rather than an exception.
    EXPECT_EQ(client.RemoteSha256("missing.jpa"), std::nullopt);
    EXPECT_EQ(client.Size("inner.jpa"), static_cast<int64_t>(data.size()));

    // A server that runs no commands: no checksum, and the session goes on.
    SshServer sftpOnly(m_sandbox.Path("sftp-only"), {.AllowCommands = false});
    std::ofstream(sftpOnly.Root() / "site.j01", std::ios::binary) << data;
    TSftpSettings s = settings(sftpOnly.Port());
    s.ExpectedHostKey = sftpOnly.HostKeyFingerprint();
    s.ReplyTimeout = 5s;
    // Five-second timeouts bound how long the unanswered checksum can hold this test.
    s.DigestTimeout = 5s;
    SftpClient restricted(s);
    restricted.Connect();
    EXPECT_EQ(restricted.RemoteSha256("site.j01"), std::nullopt);
    // A failed checksum leaves the session usable, as the size query after it shows.
    EXPECT_TRUE(restricted.Connected());
    EXPECT_EQ(restricted.Size("site.j01"), static_cast<int64_t>(data.size()));
}

} // namespace
} // namespace tlv
