#include "app/Application.h"
#include "common/Sandbox.h"
#include "storage/DatabaseConnection.h"
#include "storage/DriverLock.h"

#include <QDir>
#include <QProcess>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <csignal>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tlv {
namespace {

using namespace std::chrono_literals;
using test::Sandbox;

// The sanitizer builds start slowly; these bound waits, they time nothing.
constexpr int kStartMs = 60000;

// tolvane as its own process on the offscreen platform, with its data (XDG_DATA_HOME) and its
// local sockets (TMPDIR) inside the sandbox.
class ProgramStart : public ::testing::Test {
protected:
    std::unique_ptr<QProcess> Start(const fs::path& program = TOLVANE_APP_PATH) {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_DATA_HOME", QString::fromStdString(sandbox.Path("data").string()));
        env.insert("TMPDIR", QString::fromStdString(sandbox.Root().string()));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(sandbox.Root().string()));
        process->setProcessEnvironment(env);
        process->start(QString::fromStdString(program.string()), {});
        EXPECT_TRUE(process->waitForStarted(kStartMs));
        return process;
    }

    // The per-user database the program uses with the sandbox's XDG_DATA_HOME.
    fs::path DatabaseFile() const { return sandbox.Path("data/Varnel/tlv.sqlite"); }

    // Whether the program listens for other starts: its socket is the sandbox's only one.
    bool Listening() const {
        for (const auto& entry : fs::directory_iterator(sandbox.Root()))
            if (entry.is_socket())
                return true;
        return false;
    }

    static void Stop(QProcess& process) {
        process.terminate();
        if (!process.waitForFinished(kStartMs))
            process.kill();
        process.waitForFinished(kStartMs);
    }

    Sandbox sandbox;
};

TEST_F(ProgramStart, WithoutADisplayItSaysSoInOneLineAndEnds) {
    QProcess process;
    // Nothing names a display or a platform that needs none.
    process.setProcessEnvironment(QProcessEnvironment());
    process.start(TOLVANE_APP_PATH, {});
    ASSERT_TRUE(process.waitForFinished(kStartMs));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_EQ(process.readAllStandardError().toStdString(), std::string(kNoDisplayLine) + "\n");
}

TEST_F(ProgramStart, ASecondStartOnThePortableDatabaseBringsTheFirstForwardAndEnds) {
    // A portable installation: the program with its settings file in the sandbox.
    const fs::path program = sandbox.Path("portable/tolvane");
    fs::create_directories(program.parent_path());
    fs::copy_file(TOLVANE_APP_PATH, program);
    sandbox.WriteFile("portable/tolvane.ini", "[Global]\nPortable=1\n");

    auto first = Start(program);
    // The claim comes first, the database right after it.
    ASSERT_TRUE(test::WaitFor(
        [&] { return Listening() && fs::exists(sandbox.Path("portable/tlv.sqlite")); },
        std::chrono::milliseconds(kStartMs)))
        << first->readAllStandardError().toStdString();

    // The second start ends with 0 only once the first has answered that it came forward.
    auto second = Start(program);
    ASSERT_TRUE(second->waitForFinished(kStartMs));
    EXPECT_EQ(second->exitCode(), 0) << second->readAllStandardError().toStdString();
    EXPECT_EQ(first->state(), QProcess::Running);

    // A first start that dies leaves its lock and socket behind; the next start takes over.
    first->kill();
    first->waitForFinished(kStartMs);
    auto third = Start(program);
    EXPECT_FALSE(third->waitForFinished(3000)) << third->readAllStandardError().toStdString();
    auto fourth = Start(program);
    ASSERT_TRUE(fourth->waitForFinished(kStartMs));
    EXPECT_EQ(fourth->exitCode(), 0) << fourth->readAllStandardError().toStdString();
    EXPECT_EQ(third->state(), QProcess::Running);
    Stop(*third);
}

TEST_F(ProgramStart, ADatabaseItCannotUseEndsTheStartWithItsReasonAndStaysUntouched) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* reason;
    };
    const Case cases[] = {
        {"no database",
         [](const fs::path& file) {
             std::ofstream(file) << "these are a letter's words, not a database's pages\n";
         },
         "file is not a database"},
        {"another program's database",
         [](const fs::path& file) {
             TSQLiteDatabase(file.string(), TSQLiteDatabase::OpenMode::CreateNew)
                 .ExecSQL("CREATE TABLE [Notes] ([Text] TEXT)");
         },
         "no such table"},
        {"a newer version's database",
         [](const fs::path& file) {
             CreateSchema(file.string());
             TSQLiteDatabase(file.string())
                 .ExecSQL("UPDATE [Options] SET [Value] = 3 WHERE [Key] = \"DBVersion\"");
         },
         "newer version of Tolvane (database version 3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(DatabaseFile().parent_path());
        fs::create_directories(DatabaseFile().parent_path());
        c.make(DatabaseFile());
        const std::string before = test::ReadFileText(DatabaseFile());

        auto process = Start();
        ASSERT_TRUE(process->waitForFinished(kStartMs));
        EXPECT_EQ(process->exitCode(), 1);
        EXPECT_NE(process->readAllStandardError().toStdString().find(c.reason), std::string::npos);
        EXPECT_EQ(test::ReadFileText(DatabaseFile()), before);
    }
}

// `kill`, Ctrl-C in the starting terminal or a logout without a session manager: the program
// ends as Exit ends it, not killed half-way.
TEST_F(ProgramStart, AStopSignalEndsTheProgramTheOrderlyWay) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        auto process = Start();
        ASSERT_TRUE(test::WaitFor([&] { return Listening(); }, std::chrono::milliseconds(kStartMs)))
            << process->readAllStandardError().toStdString();
        ::kill(static_cast<pid_t>(process->processId()), signal);
        ASSERT_TRUE(process->waitForFinished(kStartMs));
        EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process->exitCode(), 0) << process->readAllStandardError().toStdString();
        // Only an orderly end lets go of the claim on the database; a killed copy leaves it.
        EXPECT_FALSE(fs::exists(DatabaseFile().string() + ".instance"));
    }
}

TEST_F(ProgramStart, ACommandLineDriverOnTheDatabaseEndsTheStartNamingIt) {
    fs::create_directories(DatabaseFile().parent_path());
    CreateSchema(DatabaseFile().string());
    TDriverLock held(DatabaseFile().string(), "tolvane-cli run");

    auto process = Start();
    ASSERT_TRUE(process->waitForFinished(kStartMs));
    EXPECT_EQ(process->exitCode(), 1);
    const std::string err = process->readAllStandardError().toStdString();
    EXPECT_NE(err.find("tolvane-cli run, pid " + std::to_string(::getpid())), std::string::npos)
        << err;
}

} // namespace
} // namespace tlv
