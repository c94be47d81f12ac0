#include "hub/supervisor/program_folder.h"

#include <gtest/gtest.h>

namespace orvani::hub {
namespace {

using namespace std::string_view_literals;

struct Row {
  const char* what;
  std::string_view given;
  std::string_view full;  // `given` as the system makes it absolute
  bool allowed;
};

// The service installed in C:\Program Files\Orvani, as its final path gives it.
constexpr std::string_view WINDOWS_FOLDER = R"(\\?\C:\Program Files\Orvani)";

TEST(ProgramFolder, WindowsPathsAreAllowedOnlyBelowTheFolder) {
  const Row rows[] = {
      {"installed path", R"(C:\Program Files\Orvani\sample.exe)", R"(C:\Program Files\Orvani\sample.exe)", true},
      {"other letter case", R"(c:\PROGRAM FILES\orvani\Sample.EXE)", R"(c:\PROGRAM FILES\orvani\Sample.EXE)", true},
      {"'..' that stays inside", R"(C:\Program Files\Orvani\sub\..\sample.exe)",
       R"(C:\Program Files\Orvani\sample.exe)", true},
      {"subfolder", R"(C:\Program Files\Orvani\tools\x.exe)", R"(C:\Program Files\Orvani\tools\x.exe)", true},
      {"extended form", R"(\\?\C:\Program Files\Orvani\sample.exe)", R"(\\?\C:\Program Files\Orvani\sample.exe)",
       true},
      {"forward slashes", "C:/Program Files/Orvani/sample.exe", R"(C:\Program Files\Orvani\sample.exe)", true},
      {"relative path resolving inside", R"(..\..\Program Files\Orvani\sample.exe)",
       R"(C:\Program Files\Orvani\sample.exe)", true},
      {"non-ASCII name", "C:\\Program Files\\Orvani\\\xC3\xBC.exe", "C:\\Program Files\\Orvani\\\xC3\xBC.exe", true},
      {"copy in C:\\Users\\Public", R"(C:\Users\Public\sample.exe)", R"(C:\Users\Public\sample.exe)", false},
      {"sibling folder with the folder's name as prefix", R"(C:\Program Files\OrvaniX\sample.exe)",
       R"(C:\Program Files\OrvaniX\sample.exe)", false},
      {"'..' that leaves", R"(C:\Program Files\Orvani\..\Other\sample.exe)", R"(C:\Program Files\Other\sample.exe)",
       false},
      {"the folder itself", R"(C:\Program Files\Orvani)", R"(C:\Program Files\Orvani)", false},
      {"other drive", R"(D:\Program Files\Orvani\sample.exe)", R"(D:\Program Files\Orvani\sample.exe)", false},
      {"UNC", R"(\\server\share\sample.exe)", R"(\\server\share\sample.exe)", false},
      {"UNC of this machine's folder", R"(\\localhost\C$\Program Files\Orvani\sample.exe)",
       R"(\\localhost\C$\Program Files\Orvani\sample.exe)", false},
      {"extended UNC", R"(\\?\UNC\server\share\sample.exe)", R"(\\?\UNC\server\share\sample.exe)", false},
      {"pipe", R"(\\.\pipe\x)", R"(\\.\pipe\x)", false},
      {"device form of the folder", R"(\\.\C:\Program Files\Orvani\sample.exe)",
       R"(\\.\C:\Program Files\Orvani\sample.exe)", false},
      {"GLOBALROOT", R"(\\?\GLOBALROOT\Device\HarddiskVolume1\Program Files\Orvani\sample.exe)",
       R"(\\?\GLOBALROOT\Device\HarddiskVolume1\Program Files\Orvani\sample.exe)", false},
      {"stream", R"(C:\Program Files\Orvani\sample.exe:stream)", R"(C:\Program Files\Orvani\sample.exe:stream)",
       false},
      {"stream of the folder", R"(C:\Program Files\Orvani:x\sample.exe)", R"(C:\Program Files\Orvani:x\sample.exe)",
       false},
      // Making the path absolute drops the dot and the space; the text as given still has them.
      {"trailing dot", R"(C:\Program Files\Orvani\sample.exe.)", R"(C:\Program Files\Orvani\sample.exe)", false},
      {"trailing space", R"(C:\Program Files\Orvani\sample.exe )", R"(C:\Program Files\Orvani\sample.exe)", false},
      {"folder name with a trailing dot", R"(C:\Program Files\Orvani.\sample.exe)",
       R"(C:\Program Files\Orvani\sample.exe)", false},
      {"relative path (the service runs in the system folder)", "sample.exe", R"(C:\Windows\system32\sample.exe)",
       false},
      {"relative path not made absolute", "sample.exe", "sample.exe", false},
      {"'..' left in an extended path", R"(\\?\C:\Program Files\Orvani\..\Other\sample.exe)",
       R"(\\?\C:\Program Files\Orvani\..\Other\sample.exe)", false},
      {"NUL", "C:\\Program Files\\Orvani\\sample.exe\0x"sv,
       R"(C:\Program Files\Orvani\sample.exe)", false},
      // A '"' would end the path's quotes on the command line; the system
      // drops nothing of it, so the full path has it too, unless a ".."
      // after it is taken away with it.
      {"quote that steps back out", R"(C:\Program Files\Orvani\x" --evil "y\..\sample.exe)",
       R"(C:\Program Files\Orvani\sample.exe)", false},
      {"quote in the full path", R"(C:\Program Files\Orvani\a"b.exe)", R"(C:\Program Files\Orvani\a"b.exe)", false},
      {"wildcard", R"(C:\Program Files\Orvani\sample.ex?)", R"(C:\Program Files\Orvani\sample.ex?)", false},
      {"pipe character", R"(C:\Program Files\Orvani\a|b.exe)", R"(C:\Program Files\Orvani\a|b.exe)", false},
      {"angle bracket", R"(C:\Program Files\Orvani\a<b.exe)", R"(C:\Program Files\Orvani\a<b.exe)", false},
      {"line feed", "C:\\Program Files\\Orvani\\a\nb.exe", "C:\\Program Files\\Orvani\\a\nb.exe", false},
      {"control character in the folder part", "C:\\Program Files\x01\\..\\Orvani\\sample.exe",
       R"(C:\Program Files\Orvani\sample.exe)", false},
      {"empty", "", "", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(in_program_folder(WINDOWS_FOLDER, row.given, row.full, PathStyle::Windows), row.allowed) << row.what;
  }
}

TEST(ProgramFolder, WindowsFolderForms) {
  const std::string_view file = R"(C:\Program Files\Orvani\sample.exe)";
  struct FolderRow {
    std::string_view folder;
    bool allowed;
  };
  const FolderRow rows[] = {
      {R"(C:\Program Files\Orvani)", true},
      {R"(\\?\C:\Program Files\Orvani\)", true},
      {R"(\\?\c:\program files\ORVANI)", true},
      {R"(C:\)", true},
      {R"(\\?\C:\)", true},
      {R"(C:\Program Files\Orvani\sample.exe)", false},  // a folder below the file is no folder of it
      {R"(\\?\UNC\server\share)", false},
      {"", false},  // not found: nothing is allowed
  };
  for (const FolderRow& row : rows) {
    EXPECT_EQ(in_program_folder(row.folder, file, file, PathStyle::Windows), row.allowed) << row.folder;
  }
  EXPECT_EQ(display_folder(R"(\\?\C:\Program Files\Orvani)", PathStyle::Windows), R"(C:\Program Files\Orvani)");
  EXPECT_EQ(display_folder(R"(\\?\UNC\server\share)", PathStyle::Windows), R"(\\?\UNC\server\share)");
  EXPECT_EQ(display_folder("/opt/orvani", PathStyle::Posix), "/opt/orvani");
}

TEST(ProgramFolder, PosixPathsAreAllowedOnlyBelowTheFolder) {
  const Row rows[] = {
      {"installed path", "/opt/orvani/sample", "/opt/orvani/sample", true},
      {"subfolder", "/opt/orvani/tools/x", "/opt/orvani/tools/x", true},
      {"doubled separators", "/opt//orvani//sample", "/opt//orvani//sample", true},
      {"relative path resolving inside", "sample", "/opt/orvani/sample", true},
      {"names are bytes: a trailing dot is a name", "/opt/orvani/sample.", "/opt/orvani/sample.", true},
      {"other letter case", "/opt/Orvani/sample", "/opt/Orvani/sample", false},
      {"copy elsewhere", "/tmp/sample", "/tmp/sample", false},
      {"sibling folder with the folder's name as prefix", "/opt/orvaniX/sample", "/opt/orvaniX/sample", false},
      {"the folder itself", "/opt/orvani", "/opt/orvani/", false},
      {"'..' left in the full path", "/opt/orvani/../x", "/opt/orvani/../x", false},
      {"relative path not made absolute", "sample", "sample", false},
      {"NUL", "/opt/orvani/sample\0x"sv, "/opt/orvani/sample", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(in_program_folder("/opt/orvani", row.given, row.full, PathStyle::Posix), row.allowed) << row.what;
  }
  EXPECT_TRUE(in_program_folder("/", "/x", "/x", PathStyle::Posix));
  EXPECT_FALSE(in_program_folder("", "/x", "/x", PathStyle::Posix));
}

}  // namespace
}  // namespace orvani::hub
