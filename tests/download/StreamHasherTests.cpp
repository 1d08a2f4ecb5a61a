// The hasher fed with a transfer's bytes as they arrive: its digests cover the bytes an earlier
// transfer left in the file (read once) and then exactly what was handed over, never the file
// read again; a file shorter than its earlier bytes is an error that also does not stall the
// transfer handing bytes over; a hasher dropped half-way stops without waiting for the rest.

#include "common/Sandbox.h"
#include "core/Exceptions.h"
#include "download/Digest.h"
#include "download/StreamHasher.h"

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

class StreamHasherTest : public ::testing::Test {
protected:
    StreamHasherTest() {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
    }
    ~StreamHasherTest() override { ::close(fd); }

    void append(const char* data, size_t size) {
        ASSERT_EQ(::write(fd, data, size), static_cast<ssize_t>(size));
        written += static_cast<int64_t>(size);
    }

    test::Sandbox sandbox;
    std::string path = sandbox.Path("part").string();
    int fd = -1;
    int64_t written = 0;
};

TEST_F(StreamHasherTest, DigestsCoverTheEarlierBytesThenWhatWasHandedOver) {
    // An earlier transfer's bytes in the file, then chunks of uneven sizes across many of the
    // hasher's buffers (more than its ring holds), handed over one by one as a transfer does.
    // Those are not written to the file: what is hashed is what arrived, not a second read.
    const std::string bytes = someBytes(5 * 1024 * 1024 + 333);
    const size_t earlier = 700'001;
    append(bytes.data(), earlier);
    append("bytes the hasher must not read", 30);
    StreamHasher hasher({TDigestAlgorithm::SHA256, TDigestAlgorithm::MD5}, fd, path, earlier);
    for (size_t at = earlier, step = 1; at < bytes.size(); step = step * 3 % 300'007 + 1) {
        const size_t size = std::min(step, bytes.size() - at);
        hasher.Add(bytes.data() + at, size);
        at += size;
    }

    const std::vector<std::string> digests = hasher.Finish(static_cast<int64_t>(bytes.size()));

    ASSERT_EQ(digests.size(), 2u);
    EXPECT_EQ(digests[0], digestOf(TDigestAlgorithm::SHA256, bytes));
    EXPECT_EQ(digests[1], digestOf(TDigestAlgorithm::MD5, bytes));
}

TEST_F(StreamHasherTest, AnEmptyFileHasTheDigestOfNothing) {
    StreamHasher hasher({TDigestAlgorithm::SHA256}, fd, path, 0);
    EXPECT_EQ(hasher.Finish(0), std::vector<std::string>{digestOf(TDigestAlgorithm::SHA256, "")});
}

TEST_F(StreamHasherTest, AFileShorterThanItsEarlierBytesIsAnErrorThatDoesNotStallTheTransfer) {
    const std::string bytes = someBytes(10'000);
    append(bytes.data(), bytes.size());
    StreamHasher hasher({TDigestAlgorithm::SHA256}, fd, path, written + 1);
    // Far more than the ring holds: the hasher has ended, so nothing may wait for it.
    const std::string more = someBytes(8 * 1024 * 1024);
    hasher.Add(more.data(), more.size());
    try {
        hasher.Finish(written + 1 + static_cast<int64_t>(more.size()));
        FAIL() << "no error";
    } catch (const EInOutError& e) {
        EXPECT_EQ(std::string(e.what()), path + " became shorter while it was being checked");
    }
}

TEST_F(StreamHasherTest, BytesWrittenButNeverHandedOverGiveNoDigest) {
    StreamHasher hasher({TDigestAlgorithm::SHA256}, fd, path, 0);
    hasher.Add("abc", 3);
    EXPECT_THROW(hasher.Finish(4), EInOutError);
}

TEST_F(StreamHasherTest, DroppedHalfWayItStopsWithoutWaitingForTheRest) {
    const std::string bytes = someBytes(3 * 1024 * 1024);
    append(bytes.data(), bytes.size());
    for (int round = 0; round < 20; ++round) {
        StreamHasher hasher({TDigestAlgorithm::SHA256}, fd, path, written / 2);
        hasher.Add(bytes.data(), bytes.size() / 3); // the transfer broke: nobody asks for the digest
    }
    StreamHasher waiting({TDigestAlgorithm::SHA256}, fd, path, 0); // nothing ever arrives
}

} // namespace
} // namespace tlv
