#include "service/hub/supervisor/start.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/file.h"
#include "service/hub/supervisor/process.h"
#include "service/hub/supervisor/tests/support.h"

namespace orvani::hub {
namespace {

namespace fs = std::filesystem;
using test::LogWatch;
using test::sample_program;
using test::unique_tag;
using test::utf8;

constexpr std::string_view EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string sample_digest() {
  static const std::string digest = file_digest_hex(sample_program());
  return digest;
}

// A copy of the sample program in a directory of its own.
fs::path sample_copy(const fs::path& dir) {
  const fs::path copy = dir / fs::path(sample_program()).filename();
  fs::copy_file(test::from_utf8(sample_program()), copy, fs::copy_options::overwrite_existing);
  test::make_executable(copy);
  return copy;
}

class StartTest : public testing::Test {
 protected:
  void TearDown() override {
    stop_process();
    test::wait_for_quiet_log();
  }
};

TEST(FileDigest, HashesWholeFilesInPieces) {
  const fs::path dir = test::scratch_dir();
  struct Row {
    std::string name;
    std::string content;
    std::string digest;
  };
  const Row rows[] = {
      {"empty", "", std::string(EMPTY_SHA256)},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"million", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Row& row : rows) {
    test::write_file(dir / row.name, row.content);
    EXPECT_EQ(file_digest_hex(utf8(dir / row.name)), row.digest) << row.name;
  }
  EXPECT_EQ(sample_digest().size(), 64u);
}

TEST(FileDigest, UnreadableFilesGiveEmptyText) {
  const fs::path dir = test::scratch_dir();
  test::write_file(dir / "file", "abc");
  EXPECT_EQ(file_digest_hex(utf8(dir / "missing")), "");
  EXPECT_EQ(file_digest_hex(utf8(dir)), "");  // a directory
  EXPECT_EQ(file_digest_hex(""), "");
  // A NUL would cut the name short at "file"; the whole text names nothing.
  EXPECT_EQ(file_digest_hex(utf8(dir / "file") + std::string("\0.txt", 5)), "");
}

TEST(FileDigest, LongPathsAreOpened) {
  fs::path dir = test::scratch_dir();
  std::string long_path = utf8(dir);
  while (long_path.size() < 300) {
    dir /= std::string(60, 'd');
    long_path = utf8(dir);
  }
#ifdef _WIN32
  // Creating the directories needs the extended form too.
  fs::create_directories(test::from_utf8(R"(\\?\)" + long_path));
  test::write_file(test::from_utf8(R"(\\?\)" + long_path + R"(\abc)"), "abc");
  const std::string file = long_path + R"(\abc)";
#else
  fs::create_directories(dir);
  test::write_file(dir / "abc", "abc");
  const std::string file = long_path + "/abc";
#endif
  EXPECT_EQ(file_digest_hex(file), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(StartTest, OtherOrMissingFilesAreRefusedAndLeaveTheProgramAlone) {
  const fs::path dir = test::scratch_dir();
  test::write_file(dir / "empty.exe", "");
  const std::string expected = sample_digest();
  {
    const LogWatch started;  // let the running program say all it says first
    ASSERT_EQ(start_process(sample_program(), "sleep" + unique_tag()), "");
    ASSERT_FALSE(started.wait_for_prefix("pid=").empty());
  }
  const auto running = managed_process_id();
  const LogWatch log;

  EXPECT_EQ(handle_start({utf8(dir / "empty.exe"), ""}, expected),
            std::string(REFUSAL_PREFIX) + std::string(EMPTY_SHA256) + std::string(REFUSAL_MIDDLE) + expected + ".");
  EXPECT_EQ(handle_start({utf8(dir / "missing.exe"), ""}, expected),
            "The SHA256 hash of the program requesting execution is: . The helper program only allows execution of "
            "applications with the SHA256 hash: " +
                expected + ".");
  EXPECT_EQ(handle_start({utf8(dir), ""}, expected), refusal_text("", expected));
  // The empty digest of an unreadable file never matches, not even an empty expectation.
  EXPECT_EQ(handle_start({utf8(dir / "missing.exe"), ""}, ""), refusal_text("", ""));

  EXPECT_EQ(managed_process_id(), running);
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(StartTest, AcceptedFileIsStartedWithItsArgument) {
  const LogWatch log;
  const std::string arg = "sleep with spaces" + unique_tag();
  EXPECT_EQ(handle_start({sample_program(), arg}, sample_digest()), "");
  EXPECT_TRUE(log.wait_for("arg=" + arg));
  EXPECT_TRUE(managed_process_id());
}

TEST_F(StartTest, TheLaunchedFileIsTheHashedFileNotThePathText) {
  const fs::path real = test::scratch_dir();
  const fs::path copy = sample_copy(real);
  // Prefer a path through a directory link; where the system cannot make one,
  // a path with a ".." step still differs from the file's final path.
  std::string request;
  const fs::path link = real.parent_path() / ("link" + unique_tag().substr(1));
  if (test::make_directory_link(link, real)) {
    request = utf8(link / copy.filename());
  } else {
    fs::create_directory(real / "sub");
    request = utf8(real / "sub" / ".." / copy.filename());
  }
  const LogWatch log;
  ASSERT_EQ(handle_start({request, "whoami"}, sample_digest()), "");
  EXPECT_TRUE(log.wait_for("argv0=" + request));  // the program sees the path it was asked for
  std::string image = log.wait_for_prefix("image=").substr(6);
  ASSERT_FALSE(image.empty());
  if (image.starts_with(R"(\\?\)")) image = image.substr(4);
  EXPECT_TRUE(fs::equivalent(test::from_utf8(image), copy)) << image;
  EXPECT_EQ(fs::path(test::from_utf8(image)).parent_path().filename(), real.filename()) << image;
}

#ifdef _WIN32
TEST_F(StartTest, FileOpenForWritingIsRefused) {
  const fs::path copy = sample_copy(test::scratch_dir());
  std::FILE* writer = _wfopen(copy.c_str(), L"ab");
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(handle_start({utf8(copy), "sleep"}, sample_digest()), refusal_text("", sample_digest()));
  std::fclose(writer);
  EXPECT_EQ(handle_start({utf8(copy), "sleep" + unique_tag()}, sample_digest()), "");
}

TEST(LockedFile, HeldFileCannotBeWrittenRenamedOrReplaced) {
  const fs::path dir = test::scratch_dir();
  const fs::path copy = sample_copy(dir);
  test::write_file(dir / "other", "other");
  auto held = LockedFile::open(utf8(copy));
  ASSERT_TRUE(std::holds_alternative<LockedFile>(held));

  EXPECT_EQ(_wfopen(copy.c_str(), L"ab"), nullptr);
  std::error_code error;
  fs::rename(dir / "other", copy, error);
  EXPECT_TRUE(error);
  fs::rename(copy, dir / "moved", error);
  EXPECT_TRUE(error);
  EXPECT_FALSE(fs::remove(copy, error));
  // Reading alongside is allowed.
  EXPECT_EQ(file_digest_hex(utf8(copy)), sample_digest());
}
#endif

}  // namespace
}  // namespace orvani::hub
