// Writing, flushing and reading back through a device descriptor, on scratch files and on
// descriptors that fail.

#include "disks_test_support.hpp"
#include "flashing/device_io.hpp"
#include "platform/aligned_buffer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace pelmor {
namespace {

using test_support::read_file;
using test_support::ScratchDir;

// Full image chunk length; the verify cases below treat it as 16 MiB, which is why a difference at
// byte kChunk + 4 is reported as byte 16777220.
constexpr std::size_t kChunk = IMAGE_CHUNK_SIZE;

// O_CLOEXEC keeps these descriptors out of child processes such as the fake `sync` script. Mode
// 0644 matters only when O_CREAT makes the file. A failing open is not checked here; it shows up
// only when the Fd is used.
Fd open_path(const std::filesystem::path& path, int flags) {
    return Fd::adopt(::open(path.c_str(), flags | O_CLOEXEC, 0644));
}

// The same helper builds both the bytes to write and the image that a verify call expects, so a
// case differs only in length and fill value.
AlignedBuffer filled(std::size_t size, std::uint8_t value) {
    AlignedBuffer buffer(size);
    std::fill(buffer.data(), buffer.data() + size, value);
    return buffer;
}

// Collapses a Result<void> to "ok" or its display text, so a failed ASSERT_EQ prints the actual
// error message.
std::string failure(const Result<void>& result) {
    return result ? std::string("ok") : result.error().display_text();
}

// Padding rounds a short chunk up to the next multiple of 512 with zero bytes. For example, 1000
// bytes become 1024 with 24 zeros, 512 bytes stay 512, and a full chunk is never padded. Without
// padding, 1000 bytes stay 1000.
TEST(WriteDeviceChunk, PadsOnlyAShortChunkThatAsksForIt) {
    ScratchDir scratch;
    const struct {
        std::size_t length;
        PadToSector pad;
        std::size_t written;
    } cases[] = {
        {1000, PadToSector::Yes, 1024},    {1000, PadToSector::No, 1000},
        {512, PadToSector::Yes, 512},      {kChunk, PadToSector::Yes, kChunk},
        {kChunk, PadToSector::No, kChunk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + (c.pad == PadToSector::Yes ? " padded" : ""));
        const auto path = scratch.path() / "card";
        // O_TRUNC empties the shared path, so each case measures only its own write.
        Fd device = open_path(path, O_RDWR | O_CREAT | O_TRUNC);
        const AlignedBuffer bytes = filled(c.length, 0xA5);
        ASSERT_EQ(failure(write_device_chunk(device, bytes.span(), c.pad)), "ok");
        const std::string content = read_file(path);
        ASSERT_EQ(content.size(), c.written);
        EXPECT_EQ(content.substr(0, c.length), std::string(c.length, '\xA5'));
        // For cases that write exactly c.length bytes the tail is empty; otherwise it must be all
        // zero bytes.
        EXPECT_EQ(content.substr(c.length), std::string(c.written - c.length, '\0'));
    }
}

// Writing on a read-only descriptor and on a default Fd both fail with EBADF. The error text
// carries the errno as "os error 9".
TEST(WriteDeviceChunk, FailuresCarryTheSystemError) {
    ScratchDir scratch;
    // One byte on disk is enough for the read-only open to succeed.
    std::ofstream(scratch.path() / "card") << "x";
    const AlignedBuffer bytes = filled(1024, 1);
    const Fd read_only = open_path(scratch.path() / "card", O_RDONLY);
    const Fd closed;
    for (const Fd* device : {&read_only, &closed})
        EXPECT_EQ(failure(write_device_chunk(*device, bytes.span(), PadToSector::No)),
                  "I/O error: Bad file descriptor (os error 9)");
}

// A `sync` of our own first on PATH shows whether the flush ran it.
class FlushDevice : public ::testing::Test {
protected:
    // The script must exist before PATH is changed. PathFirst then makes this folder's `sync` win
    // over the system one until the fixture is torn down.
    void SetUp() override {
        test_support::write_script(m_scratch.path() / "sync", m_script);
        m_path = std::make_unique<test_support::PathFirst>(m_scratch.path());
    }
    // Still logs that it ran, but writes " disk busy " with blanks to stderr and exits 1. The
    // expected failure text shows those blanks trimmed.
    void make_sync_fail() {
        test_support::write_script(m_scratch.path() / "sync",
                                   "echo ran >> \"$0.log\"\nprintf ' disk busy \\n' >&2\nexit 1\n");
    }
    // The script appends to "$0.log", that is, to sync.log beside itself, so the file exists only
    // if the script was run.
    bool sync_ran() const { return std::filesystem::exists(m_scratch.path() / "sync.log"); }
    const std::filesystem::path& dir() const { return m_scratch.path(); }

private:
    ScratchDir m_scratch;
    std::string m_script = "echo ran >> \"$0.log\"\n";
    // Held by pointer so it can be made in SetUp, after the script is written. Declared after
    // m_scratch, so PATH is restored before the folder is deleted.
    std::unique_ptr<test_support::PathFirst> m_path;
};

TEST_F(FlushDevice, SyncsAFileAndRunsSync) {
    Fd device = open_path(dir() / "card", O_RDWR | O_CREAT);
    EXPECT_EQ(failure(flush_device(device)), "ok");
    EXPECT_TRUE(sync_ran());
}

TEST_F(FlushDevice, DeviceThatCannotSyncStillRunsSync) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The read end is kept open alongside the write end for the whole test.
    Fd read_end = Fd::adopt(ends[0]);
    Fd write_end = Fd::adopt(ends[1]);
    // fsync of a pipe fails with EINVAL, which the flush passes over.
    EXPECT_EQ(failure(flush_device(write_end)), "ok");
    EXPECT_TRUE(sync_ran());
}

// A default Fd makes fsync fail with EBADF, and the flush returns that error without going on to
// run `sync`.
TEST_F(FlushDevice, FailedFsyncDoesNotRunSync) {
    EXPECT_EQ(failure(flush_device(Fd())), "I/O error: Bad file descriptor (os error 9)");
    EXPECT_FALSE(sync_ran());
}

TEST_F(FlushDevice, FailedSyncIsACommandFailure) {
    make_sync_fail();
    Fd device = open_path(dir() / "card", O_RDWR | O_CREAT);
    // The failing script's stderr " disk busy \n" is trimmed to "disk busy" in the message.
    EXPECT_EQ(failure(flush_device(device)), "Failed to run `sync`: disk busy");
}

TEST(VerifyDeviceRange, ComparesWhatIsExpectedAtItsAbsoluteOffset) {
    ScratchDir scratch;
    const auto path = scratch.path() / "card";
    {
        // 16 MiB of 0x11, then 4 KiB of 0x22 whose 5th byte is 0x33.
        std::string card(kChunk, '\x11');
        card += std::string(4096, '\x22');
        // Offset kChunk + 4 is the fifth byte of the 0x22 block, so the file ends at kChunk +
        // 4096.
        card[kChunk + 4] = '\x33';
        std::ofstream(path, std::ios::binary) << card;
    }
    const struct {
        const char* name;
        std::uint64_t offset;
        std::size_t length;
        std::uint8_t value;
        std::string outcome;
        std::uint64_t position_after;
    } cases[] = {
        {"one byte reads a sector", 0, 1, 0x11, "ok", 512},
        {"whole chunk", 0, kChunk, 0x11, "ok", kChunk},
        {"fifth byte differs", kChunk, 1000, 0x22, "Verification failed: mismatch at byte 16777220",
         kChunk + 1024},
        {"device ends in the rounded range", kChunk + 3584, 1000, 0x22,
         "Verification failed: device read ended before expected image size", kChunk + 4096},
    };
    // One kChunk-sized read buffer is reused by every case.
    AlignedBuffer scratch_buffer(kChunk);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fd device = open_path(path, O_RDONLY);
        // The descriptor is placed at the case's offset before the call. The offset argument is
        // what the mismatch position is reported against.
        ASSERT_EQ(::lseek(device.get(), static_cast<off_t>(c.offset), SEEK_SET),
                  static_cast<off_t>(c.offset));
        const AlignedBuffer expected = filled(c.length, c.value);
        EXPECT_EQ(
            failure(verify_device_range(device, expected.span(), scratch_buffer.span(), c.offset)),
            c.outcome);
        EXPECT_EQ(::lseek(device.get(), 0, SEEK_CUR), static_cast<off_t>(c.position_after));
    }
    // Reading through a write-only descriptor fails with EBADF, and verify returns that I/O error.
    Fd write_only = open_path(path, O_WRONLY);
    const AlignedBuffer expected = filled(512, 0x11);
    EXPECT_EQ(failure(verify_device_range(write_only, expected.span(), scratch_buffer.span(), 0)),
              "I/O error: Bad file descriptor (os error 9)");
}

} // namespace
} // namespace pelmor
