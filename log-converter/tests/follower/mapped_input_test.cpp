// Batch mode's mapped input: a file cut while it is mapped ends the input
// where it was cut, without a fault.
#include "follow/mapped_input.h"
#include "test_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace vrex {
namespace {

TEST(MappedInput, FileCutWhileMappedEndsTheInputWithoutAFault) {
    testing::TempDir dir;
    const std::string path = dir.file("in.log");
    const long page = sysconf(_SC_PAGESIZE);
    testing::writeFile(path, std::string(static_cast<std::size_t>(8 * page), 'a'));
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    {
        MappedInput in(fd, static_cast<std::uint64_t>(8 * page));
        ASSERT_TRUE(in.valid());
        std::string_view first = in.next(static_cast<std::size_t>(4 * page));
        ASSERT_EQ(first.size(), static_cast<std::size_t>(4 * page));
        // Cut inside the window already handed out: its lost pages read as
        // zeros rather than raising SIGBUS, and the input ends.
        ASSERT_EQ(ftruncate(fd, page), 0);
        EXPECT_EQ(first[static_cast<std::size_t>(3 * page)], '\0');
        EXPECT_EQ(first[0], 'a');
        EXPECT_TRUE(in.next(static_cast<std::size_t>(page)).empty());
        EXPECT_TRUE(in.shrank());
    }
    // Cut, but not below what was handed out: the input ends at its new end.
    ASSERT_EQ(ftruncate(fd, 8 * page), 0);
    {
        MappedInput in(fd, static_cast<std::uint64_t>(8 * page));
        ASSERT_TRUE(in.valid());
        EXPECT_EQ(in.next(static_cast<std::size_t>(2 * page)).size(), static_cast<std::size_t>(2 * page));
        ASSERT_EQ(ftruncate(fd, 3 * page), 0);
        EXPECT_EQ(in.next(static_cast<std::size_t>(4 * page)).size(), static_cast<std::size_t>(page));
        EXPECT_TRUE(in.next(static_cast<std::size_t>(4 * page)).empty());
        EXPECT_FALSE(in.shrank());
        EXPECT_EQ(in.size(), static_cast<std::uint64_t>(3 * page));
    }
    close(fd);
}

}  // namespace
}  // namespace vrex
