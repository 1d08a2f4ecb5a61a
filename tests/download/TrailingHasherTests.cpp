// The hasher that reads a part back beside the transfer writing it: its digests are those of the
// whole file, bytes already there included; a file that shrinks underneath it is an error, and
// a hasher dropped half-way stops without waiting for bytes that will not come.

#include "common/Sandbox.h"
#include "core/Exceptions.h"
#include "download/Digest.h"
#include "download/TrailingHasher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace tlv {
namespace {

std::string digestOf(TDigestAlgorithm algorithm, const std::string& bytes) {
    Hasher hasher(algorithm);
    hasher.Update(bytes.data(), bytes.size());
    return hasher.FinishHex();
}

std::string someBytes(size_t count) {
    std::string bytes(count, '\0');
    uint32_t x = 12345;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return bytes;
}

class TrailingHasherTest : public ::testing::Test {
protected:
    TrailingHasherTest() {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
    }
    ~TrailingHasherTest() override { ::close(fd); }

    void append(const char* data, size_t size) {
        ASSERT_EQ(::write(fd, data, size), static_cast<ssize_t>(size));
        written += static_cast<int64_t>(size);
    }

    test::Sandbox sandbox;
    std::string path = sandbox.Path("part").string();
    int fd = -1;
    int64_t written = 0;
};

TEST_F(TrailingHasherTest, DigestsCoverTheWholeFileAsItGrew) {
    // An earlier transfer's bytes first, then chunks of uneven sizes across several of the
    // hasher's reads, told one by one as a transfer tells them.
    const std::string bytes = someBytes(5 * 1024 * 1024 + 333);
    const size_t earlier = 700'001;
    append(bytes.data(), earlier);
    TrailingHasher hasher(fd, path, {TDigestAlgorithm::SHA256, TDigestAlgorithm::MD5}, written);
    for (size_t at = earlier, step = 1; at < bytes.size(); step = step * 3 % 300'007 + 1) {
        const size_t size = std::min(step, bytes.size() - at);
        append(bytes.data() + at, size);
        hasher.Written(written);
        at += size;
    }

    const std::vector<std::string> digests = hasher.Finish(written);

    ASSERT_EQ(digests.size(), 2u);
    EXPECT_EQ(digests[0], digestOf(TDigestAlgorithm::SHA256, bytes));
    EXPECT_EQ(digests[1], digestOf(TDigestAlgorithm::MD5, bytes));
}

TEST_F(TrailingHasherTest, AnEmptyFileHasTheDigestOfNothing) {
    TrailingHasher hasher(fd, path, {TDigestAlgorithm::SHA256}, 0);
    EXPECT_EQ(hasher.Finish(0), std::vector<std::string>{digestOf(TDigestAlgorithm::SHA256, "")});
}

TEST_F(TrailingHasherTest, AFileShorterThanToldIsAnError) {
    const std::string bytes = someBytes(10'000);
    append(bytes.data(), bytes.size());
    TrailingHasher hasher(fd, path, {TDigestAlgorithm::SHA256}, 0);
    try {
        hasher.Finish(written + 1);
        FAIL() << "no error";
    } catch (const EInOutError& e) {
        EXPECT_EQ(std::string(e.what()), path + " became shorter while it was being checked");
    }
}

TEST_F(TrailingHasherTest, DroppedHalfWayItStopsWithoutWaitingForTheRest) {
    const std::string bytes = someBytes(3 * 1024 * 1024);
    append(bytes.data(), bytes.size());
    for (int round = 0; round < 20; ++round) {
        TrailingHasher hasher(fd, path, {TDigestAlgorithm::SHA256}, written / 2);
        hasher.Written(written); // the transfer broke: nobody asks for the digest
    }
    TrailingHasher waiting(fd, path, {TDigestAlgorithm::SHA256}, 0); // nothing ever arrives
}

} // namespace
} // namespace tlv
