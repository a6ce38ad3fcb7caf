// ReadAll is told the size that fstat gave; the file may have grown or shrunk since, and the
// text must still be exactly what the file holds, unless that is more than the largest file,
// which is refused without holding more than that.
#include "file_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace {

struct SizeCase {
    const char *name;
    size_t length;  // bytes in the file
    off_t told;     // the size ReadAll is given
    bool read = true;
};
void PrintTo(const SizeCase &c, std::ostream *out) {
    *out << c.name;
}

std::string Bytes(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>("key=\"value\"\n\r\0"[i % 14]);
    }
    return bytes;
}

class ReadAllSize : public ::testing::TestWithParam<SizeCase> {
  protected:
    TempDir dir;
    const std::string path = dir.Path("file");
};

TEST_P(ReadAllSize, TextIsTheWholeFile) {
    const SizeCase &c = GetParam();
    const std::string bytes = Bytes(c.length);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    std::string text = "left from before";
    EXPECT_EQ(vornhost::ReadAll(fd, c.told, &text), c.read);
    close(fd);
    EXPECT_LE(text.capacity(), vornhost::kLargestFile + 64) << "held more than the limit";
    EXPECT_TRUE(c.read ? text == bytes : text.empty());
}

constexpr size_t kLimit = vornhost::kLargestFile;

INSTANTIATE_TEST_SUITE_P(
    FileText, ReadAllSize,
    ::testing::Values(SizeCase{"Empty", 0, 0}, SizeCase{"ExactSize", 1000, 1000},
                      SizeCase{"GrewByOneByte", 1001, 1000},
                      SizeCase{"GrewManyTimesOver", 300000, 10},
                      SizeCase{"SizeZeroButLarge", 200000, 0}, SizeCase{"ShrankSince", 10, 5000},
                      SizeCase{"AtTheLimit", kLimit, kLimit},
                      SizeCase{"AtTheLimitToldZero", kLimit, 0},
                      SizeCase{"OverTheLimit", kLimit + 1, kLimit + 1, false},
                      SizeCase{"GrewPastTheLimit", kLimit + 1, 10, false},
                      SizeCase{"ToldAGibibyte", 10, off_t{1} << 30, false}),
    [](const ::testing::TestParamInfo<SizeCase> &info) { return std::string(info.param.name); });

TEST(FileText, ReadErrorIsReported) {
    TempDir dir;
    const std::string path = dir.Path("file");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    std::string text;
    EXPECT_FALSE(vornhost::ReadAll(fd, 3, &text));
    close(fd);
}

}  // namespace
