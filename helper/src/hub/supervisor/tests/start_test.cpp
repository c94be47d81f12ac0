#include "hub/supervisor/start.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "platform/file.h"
#include "hub/supervisor/supervisor.h"
#include "hub/supervisor/tests/support.h"

namespace orvani::hub {
namespace {

namespace fs = std::filesystem;
using test::file_digest_hex;
using test::log_entries;
using test::sample_program;
using test::unique_tag;
using test::utf8;

constexpr std::string_view EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string sample_digest() {
  static const std::string digest = file_digest_hex(sample_program());
  return digest;
}

// A copy of the sample program in a directory of its own.
// A new scratch folder's path of 300 characters or more (not created: on
// Windows creating it needs the extended form).
std::string long_scratch_path() {
  fs::path dir = test::scratch_dir();
  while (utf8(dir).size() < 300) dir /= std::string(60, 'd');
  return utf8(dir);
}

fs::path sample_copy(const fs::path& dir) {
  const fs::path copy = dir / fs::path(sample_program()).filename();
  fs::copy_file(test::from_utf8(sample_program()), copy, fs::copy_options::overwrite_existing);
  test::make_executable(copy);
  return copy;
}

// The folder every StartTest supervisor starts programs from: the scratch
// directories are below it; the built sample program is not.
const std::string& scratch_base() {
  static const std::string base = utf8(test::scratch_dir().parent_path());
  return base;
}

class StartTest : public testing::Test {
 protected:
  Supervisor supervisor{find_program_folder(scratch_base())};
  const std::string folder = find_program_folder(scratch_base()).path;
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
  const std::string long_path = long_scratch_path();
#ifdef _WIN32
  // Creating the directories needs the extended form too.
  fs::create_directories(test::from_utf8(R"(\\?\)" + long_path));
  test::write_file(test::from_utf8(R"(\\?\)" + long_path + R"(\abc)"), "abc");
  const std::string file = long_path + R"(\abc)";
#else
  fs::create_directories(long_path);
  test::write_file(fs::path(long_path) / "abc", "abc");
  const std::string file = long_path + "/abc";
#endif
  EXPECT_EQ(file_digest_hex(file), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(StartTest, OtherOrMissingFilesAreRefusedAndLeaveTheProgramAlone) {
  const fs::path dir = test::scratch_dir();
  test::write_file(dir / "empty.exe", "");
  test::write_file(dir / "abc.exe", "abc");
  const std::string expected = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Row {
    std::string path;
    std::string expected_digest;
    std::string reply;
  };
  const Row rows[] = {
      {utf8(dir / "empty.exe"), expected,
       "The SHA256 hash of the program requesting execution is: "
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855. The helper program only allows execution "
       "of applications with the SHA256 hash: 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef."},
      {utf8(dir / "missing.exe"), expected,
       "The SHA256 hash of the program requesting execution is: . The helper program only allows execution of "
       "applications with the SHA256 hash: 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef."},
      {utf8(dir), expected,  // a directory
       "The SHA256 hash of the program requesting execution is: . The helper program only allows execution of "
       "applications with the SHA256 hash: 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef."},
      // The empty digest of an unreadable file never matches, not even an empty expectation.
      {utf8(dir / "missing.exe"), "",
       "The SHA256 hash of the program requesting execution is: . The helper program only allows execution of "
       "applications with the SHA256 hash: ."},
      // Compared byte for byte: the same digest in capitals is another text.
      {utf8(dir / "abc.exe"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
       "The SHA256 hash of the program requesting execution is: "
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad. The helper program only allows execution "
       "of applications with the SHA256 hash: BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD."},
  };

  ASSERT_EQ(supervisor.start_process(sample_program(), "sleep"), "");
  const std::string pid = test::wait_for_prefix(supervisor, "pid=");
  ASSERT_FALSE(pid.empty());
  const auto running = supervisor.managed_process_id_for_testing();
  for (const Row& row : rows) EXPECT_EQ(supervisor.handle_start(row.path, "x", row.expected_digest), row.reply);
  // A program that is not the allowed one is refused like any other file.
  const std::string copy = utf8(sample_copy(dir));
  EXPECT_EQ(supervisor.handle_start(copy, "x", expected),
            "The SHA256 hash of the program requesting execution is: " + sample_digest() +
                ". The helper program only allows execution of applications with the SHA256 hash: "
                "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.");

  // Nothing was stopped, started or logged.
  EXPECT_EQ(supervisor.managed_process_id_for_testing(), running);
  EXPECT_EQ(log_entries(supervisor), (std::vector<std::string>{"argc=2", "arg=sleep", pid}));
}

TEST_F(StartTest, AcceptedFileIsStartedWithItsArgument) {
  const std::string arg = "sleep with spaces";
  EXPECT_EQ(supervisor.handle_start(utf8(sample_copy(test::scratch_dir())), arg, sample_digest()), "");
  EXPECT_TRUE(supervisor.managed_process_id_for_testing());
  EXPECT_TRUE(test::wait_for_entry(supervisor, "arg=" + arg));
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
  ASSERT_EQ(supervisor.handle_start(request, "whoami", sample_digest()), "");
  supervisor.wait_for_output_readers_for_testing();
  EXPECT_TRUE(test::wait_for_entry(supervisor, "argv0=" + request));  // the program sees the path it was asked for
  std::string image = test::wait_for_prefix(supervisor, "image=").substr(6);
  ASSERT_FALSE(image.empty());
  if (image.starts_with(R"(\\?\)")) image = image.substr(4);
  EXPECT_TRUE(fs::equivalent(test::from_utf8(image), copy)) << image;
  EXPECT_EQ(fs::path(test::from_utf8(image)).parent_path().filename(), real.filename()) << image;
}

TEST_F(StartTest, FilesOutsideTheFolderAreRefusedWithoutTheirDigest) {
  // The allowed program itself, where it was built: right digest, wrong folder.
  const std::string outside = sample_program();
  const std::string missing = utf8(fs::path(test::from_utf8(outside)).parent_path() / "missing.exe");
  ASSERT_EQ(supervisor.start_process(sample_program(), "sleep"), "");
  const std::string pid = test::wait_for_prefix(supervisor, "pid=");
  const auto running = supervisor.managed_process_id_for_testing();
  const std::string shown = display_folder(folder, NATIVE_PATH_STYLE);
  // Existing or not, the same text: it names the path as given and the folder.
  for (const std::string& path : {outside, missing}) {
    EXPECT_EQ(supervisor.handle_start(path, "x", sample_digest()),
              "The program requesting execution is not in the helper program's folder: " + path +
                  ". The helper program only allows execution of applications in: " + shown + ".");
  }
  // A sibling whose name starts with the folder's name is outside too.
  const fs::path sibling = test::from_utf8(scratch_base() + "X");
  fs::create_directories(sibling);
  const std::string sibling_copy = utf8(sample_copy(sibling));
  EXPECT_EQ(supervisor.handle_start(sibling_copy, "x", sample_digest()), folder_refusal_text(sibling_copy, folder));
  EXPECT_EQ(supervisor.handle_start("", "x", sample_digest()), folder_refusal_text("", folder));
  EXPECT_EQ(supervisor.managed_process_id_for_testing(), running);
  EXPECT_EQ(log_entries(supervisor), (std::vector<std::string>{"argc=2", "arg=sleep", pid}));
}

// A path whose '"' would close the quotes around the program's path on a
// Windows command line, its ".." leading back to the allowed program. Windows:
// refused before anything is opened (no file name holds a '"'), so no text of
// the path can become an argument. POSIX passes the words as they are: the
// program starts with exactly its two arguments.
TEST_F(StartTest, QuoteInThePathCannotAddArguments) {
  const fs::path dir = test::scratch_dir();
  const fs::path copy = sample_copy(dir);
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  const std::string request = utf8(dir) + sep + "x\" whoami \"y" + sep + ".." + sep + utf8(copy.filename());
#ifdef _WIN32
  EXPECT_EQ(supervisor.handle_start(request, "sleep", sample_digest()), folder_refusal_text(request, folder));
  EXPECT_FALSE(supervisor.managed_process_id_for_testing());
  EXPECT_TRUE(log_entries(supervisor).empty());
#else
  ASSERT_EQ(supervisor.handle_start(request, "whoami", sample_digest()), "");
  EXPECT_TRUE(test::wait_for_entry(supervisor, "argv0=" + request));
  EXPECT_EQ(log_entries(supervisor).front(), "argc=2");
#endif
}

TEST_F(StartTest, RelativePathsAndDotStepsCountWhereTheyLead) {
  const fs::path dir = test::scratch_dir();
  const fs::path copy = sample_copy(dir);
  fs::create_directory(dir / "sub");
  const fs::path old_directory = fs::current_path();
  fs::current_path(dir / "sub");
  const std::string inside = utf8(fs::path("..") / copy.filename());
  EXPECT_EQ(supervisor.handle_start(inside, "whoami", sample_digest()), "");
  EXPECT_TRUE(test::wait_for_entry(supervisor, "argv0=" + inside));
  // Up and out of the folder, then back down: the text itself leaves it.
  const std::string out_and_back =
      utf8(fs::path(test::from_utf8(scratch_base())) / ".." / fs::path(test::from_utf8(scratch_base())).filename() /
           dir.filename() / copy.filename());
  EXPECT_EQ(supervisor.handle_start(out_and_back, "whoami", sample_digest()), "");
  fs::current_path(fs::path(test::from_utf8(scratch_base())).parent_path());
  EXPECT_EQ(supervisor.handle_start(utf8(copy.filename()), "x", sample_digest()),
            folder_refusal_text(utf8(copy.filename()), folder));
  fs::current_path(old_directory);
}

TEST_F(StartTest, LongPathsInTheFolderStart) {
  const std::string long_path = long_scratch_path();
#ifdef _WIN32
  const fs::path made = test::from_utf8(R"(\\?\)" + long_path);  // creating them needs the extended form too
  const std::string program = long_path + R"(\)" + utf8(fs::path(sample_program()).filename());
#else
  const fs::path made = long_path;
  const std::string program = long_path + "/" + utf8(fs::path(sample_program()).filename());
#endif
  fs::create_directories(made);
  sample_copy(made);
  const std::string reply = supervisor.handle_start(program, "whoami", sample_digest());
#ifdef _WIN32
  // Past both checks; Wine 8's CreateProcessW then finds no program by a name
  // longer than MAX_PATH ("File not found. (os error 2)", or "Invalid name.
  // (os error 123)" for some lengths).
  if (reply.ends_with("(os error 2)") || reply.ends_with("(os error 123)")) {
    GTEST_SKIP() << "the launch of a long path fails here: " << reply;
  }
#endif
  EXPECT_EQ(reply, "");
  EXPECT_TRUE(test::wait_for_entry(supervisor, "argv0=" + program));
}

TEST_F(StartTest, LinksOutOfTheFolderAreRefusedOnceOpened) {
  // The link lies in the folder, the file it leads to does not: the text
  // passes, the final path of the opened file does not.
  const fs::path outside = test::from_utf8(scratch_base() + "-outside" + unique_tag().substr(1));
  fs::create_directories(outside);
  const fs::path copy = sample_copy(outside);
  const fs::path link = test::scratch_dir() / "link";
  if (!test::make_directory_link(link, outside)) GTEST_SKIP() << "no directory links here";
  const std::string request = utf8(link / copy.filename());
  EXPECT_EQ(supervisor.handle_start(request, "x", sample_digest()), folder_refusal_text(request, folder));
  EXPECT_EQ(supervisor.managed_process_id_for_testing(), std::nullopt);
}

TEST(StartFolder, FolderNotFoundRefusesEveryStartAndSaysWhy) {
  const fs::path dir = test::scratch_dir();
  const ProgramFolder missing = find_program_folder(utf8(dir / "missing"));
  EXPECT_EQ(missing.path, "");
  EXPECT_TRUE(missing.failure.starts_with(NO_FOLDER_PREFIX)) << missing.failure;
  EXPECT_TRUE(missing.failure.ends_with(")")) << missing.failure;  // "... (os error N)"
  test::write_file(dir / "file", "abc");
  EXPECT_FALSE(find_program_folder(utf8(dir / "file")).failure.empty());  // a file is no folder

  Supervisor supervisor(missing);
  const std::string copy = utf8(sample_copy(dir));
  EXPECT_EQ(supervisor.handle_start(copy, "x", sample_digest()), missing.failure);
  EXPECT_EQ(log_entries(supervisor), (std::vector<std::string>{missing.failure}));
  EXPECT_EQ(supervisor.managed_process_id_for_testing(), std::nullopt);

  // The executable's own folder is found: the one this test runs from.
  const ProgramFolder own = find_program_folder();
  EXPECT_EQ(own.failure, "");
  EXPECT_TRUE(own.path.ends_with("supervisor")) << own.path;
}

#ifndef _WIN32
TEST_F(StartTest, FifoInTheFolderIsNotWaitedFor) {
  // Opening a FIFO for reading waits for a writer; the check must not.
  const fs::path fifo = test::scratch_dir() / "fifo.exe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(supervisor.handle_start(utf8(fifo), "x", sample_digest()), refusal_text("", sample_digest()));
}
#endif

#ifdef _WIN32
TEST_F(StartTest, PipeIsRefusedWithoutConnecting) {
  const std::wstring name = LR"(\\.\pipe\orvani-start-test-)" + test::from_utf8(unique_tag().substr(1)).wstring();
  const HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 0, 0, 0,
                                         nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  const std::string path = utf8(fs::path(name));
  for (const std::string& form : {path, R"(\\?\GLOBALROOT\Device\NamedPipe\)" + path.substr(9)}) {
    EXPECT_EQ(supervisor.handle_start(form, "x", sample_digest()), folder_refusal_text(form, folder));
  }
  // A non-waiting pipe reports a client that came (and went) instead of "listening".
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING));
  CloseHandle(server);
}

TEST_F(StartTest, FileOpenForWritingIsRefused) {
  const fs::path copy = sample_copy(test::scratch_dir());
  std::FILE* writer = _wfopen(copy.c_str(), L"ab");
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(supervisor.handle_start(utf8(copy), "sleep", sample_digest()),
            "The SHA256 hash of the program requesting execution is: . The helper program only allows execution of "
            "applications with the SHA256 hash: " +
                sample_digest() + ".");
  std::fclose(writer);
  EXPECT_EQ(supervisor.handle_start(utf8(copy), "sleep", sample_digest()), "");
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
