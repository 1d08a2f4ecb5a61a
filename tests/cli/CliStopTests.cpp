// tolvane-cli stopped by a signal while a remote call hangs: the process must not wait for a
// server that never answers.

#include "cli/CliFixture.h"

#include <chrono>
#include <csignal>

namespace tlv::test {
namespace {

using namespace std::chrono_literals;

TEST_F(CliTest, SigtermEndsABackupWaitingOnASilentServer) {
    StartPeers({"--slow", "keltro.startBackup:1:3600"});
    AddSite("alpha");

    auto backup = Start({"backup", "alpha"});
    ASSERT_TRUE(WaitFor([&] { return !server->Requests().empty(); }, 60s))
        << backup->Out() << backup->Err();
    backup->Signal(SIGTERM);
    const auto signalled = std::chrono::steady_clock::now();
    const CliResult result = backup->Wait(2s);

    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
    EXPECT_EQ(result.ExitCode, 1) << result.Out << result.Err;
    EXPECT_EQ(result.Err, "tolvane-cli: alpha: aborted\n");
    EXPECT_NE(result.Out.find("] ABORTING BACKUP"), std::string::npos) << result.Out;
}

} // namespace
} // namespace tlv::test
