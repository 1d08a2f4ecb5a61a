// The check of a recorded local copy against its files on disk: each kind of change is told
// apart, and a stop ends the check without a verdict.

#include "common/Sandbox.h"
#include "download/CopyCheck.h"
#include "download/Digest.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace tlv {
namespace {

// The lowercase-hex SHA-256 that each recorded part carries, computed with the program's own
// Hasher.
std::string sha256Of(const std::string& bytes) {
    Hasher hasher(TDigestAlgorithm::SHA256);
    hasher.Update(bytes.data(), bytes.size());
    return hasher.FinishHex();
}

void writeFile(const fs::path& path, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the file is whole before the
    // check reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Bytes across several read chunks, so that a part is hashed in more than one piece.
std::string partBytes() {
    // 3 × 1024 × 1024 + 17 = 3,145,745 bytes.
    std::string bytes(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 131 / 7);
    return bytes;
}

TEST(CopyCheck, EachChangeToAPartIsToldApart) {
    test::Sandbox sandbox;
    const std::string bytes = partBytes();
    const int64_t size = static_cast<int64_t>(bytes.size());
    // Each case changes a.k02 and gives the state and on-disk size the check must report, with -1
    // where no file can be measured.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        TPartState state;
        int64_t actualSize;
    };
    const std::vector<Case> cases = {
        {"as it arrived", [](const fs::path&) {}, TPartState::Ok, size},
        {"a byte in the last chunk",
         [&](const fs::path& p) {
             std::string changed = bytes;
             // Flips the low bit of the second-to-last byte: the size stays the same, so only the
             // hash can tell.
             changed[changed.size() - 2] ^= 1;
             writeFile(p, changed);
         },
         TPartState::Changed, size},
        {"a byte more", [&](const fs::path& p) { writeFile(p, bytes + "x"); }, TPartState::Changed,
         size + 1},
        {"a byte less", [&](const fs::path& p) { fs::resize_file(p, bytes.size() - 1); },
         TPartState::Truncated, size - 1},
        {"empty", [&](const fs::path& p) { fs::resize_file(p, 0); }, TPartState::Truncated, 0},
        {"removed", [](const fs::path& p) { fs::remove(p); }, TPartState::Missing, -1},
        {"a folder in its place",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directory(p);
         },
         TPartState::Unreadable, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = sandbox.Path(std::string("copy-") + c.name);
        fs::create_directories(folder);
        // A whole part on either side shows that only the changed one is blamed.
        TLocalCopy copy;
        copy.Folder = folder.string();
        // All three parts share the same bytes and hash, so any difference in verdict comes only
        // from the change.
        for (const char* name : {"a.k01", "a.k02", "a.kta"}) {
            writeFile(folder / name, bytes);
            copy.Parts.push_back({name, size, sha256Of(bytes), "SHA-256"});
        }
        // Only the middle part is changed; the first and third must stay Ok.
        c.change(folder / "a.k02");

        const TCopyCheck check = CheckLocalCopy(copy);

        EXPECT_FALSE(check.Cancelled);
        // AllOk must be true only when the changed part is still Ok.
        EXPECT_EQ(check.AllOk(), c.state == TPartState::Ok);
        ASSERT_EQ(check.Parts.size(), 3u);
        EXPECT_EQ(check.Parts[0].State, TPartState::Ok);
        EXPECT_EQ(check.Parts[2].State, TPartState::Ok);
        const TPartCheck& part = check.Parts[1];
        EXPECT_EQ(part.FileName, "a.k02");
        EXPECT_STREQ(PartStateName(part.State), PartStateName(c.state));
        EXPECT_EQ(part.RecordedSize, size);
        EXPECT_EQ(part.ActualSize, c.actualSize);
        // Only the unreadable case, a folder in place of the file, carries a reason.
        EXPECT_EQ(part.Reason.empty(), c.state != TPartState::Unreadable) << part.Reason;
    }
}

TEST(CopyCheck, AStopEndsTheCheckWithoutAVerdict) {
    test::Sandbox sandbox;
    const std::string bytes = partBytes();
    writeFile(sandbox.Path("a.kta"), bytes);
    TLocalCopy copy;
    copy.Folder = sandbox.Root().string();
    copy.Parts.push_back({"a.kta", static_cast<int64_t>(bytes.size()), sha256Of(bytes), ""});
    std::stop_source stop;
    // The stop is requested before the check starts, so it must report Cancelled with no part
    // results and AllOk false.
    stop.request_stop();

    const TCopyCheck check = CheckLocalCopy(copy, stop.get_token());

    EXPECT_TRUE(check.Cancelled);
    EXPECT_TRUE(check.Parts.empty());
    EXPECT_FALSE(check.AllOk());
}

} // namespace
} // namespace tlv
