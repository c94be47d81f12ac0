#include "hub/text/utf8.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace orvani::hub {
namespace {

Utf8Sequence first_sequence(const std::string& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  return utf8_sequence(p, p + bytes.size());
}

TEST(Utf8Sequence, BoundsOfEachLeadByte) {
  struct Row {
    std::string bytes;
    std::size_t size;
    bool valid;
  };
  const Row rows[] = {
      {"a", 1, true},
      {"\x7F", 1, true},
      {"\x80", 1, false},               // a continuation byte without a lead
      {"\xC1\xBF", 1, false},           // overlong two-byte form
      {"\xC2\x80", 2, true},
      {"\xDF\xBF", 2, true},
      {"\xC2\x7F", 1, false},
      {"\xC2\xC0", 1, false},
      {"\xE0\x9F\xBF", 1, false},       // overlong three-byte form
      {"\xE0\xA0\x80", 3, true},
      {"\xED\x9F\xBF", 3, true},        // U+D7FF
      {"\xED\xA0\x80", 1, false},       // U+D800, a surrogate
      {"\xEF\xBF\xBF", 3, true},
      {"\xF0\x8F\xBF\xBF", 1, false},   // overlong four-byte form
      {"\xF0\x90\x80\x80", 4, true},
      {"\xF4\x8F\xBF\xBF", 4, true},    // U+10FFFF
      {"\xF4\x90\x80\x80", 1, false},   // above U+10FFFF
      {"\xF5\x80\x80\x80", 1, false},
      {"\xFF", 1, false},
      // A cut-short sequence: its maximal subpart, up to the first byte that
      // cannot continue it or to the end of the bytes.
      {"\xE2\x82", 2, false},
      {"\xE2\x82z", 2, false},
      {"\xF0\x9F\x98", 3, false},
      {"\xF0\x9F\x98\x41", 3, false},
      {"\xF1\x80\x80\xE1", 3, false},
  };
  for (const Row& row : rows) {
    const Utf8Sequence s = first_sequence(row.bytes);
    EXPECT_EQ(s.size, row.size) << testing::PrintToString(row.bytes);
    EXPECT_EQ(s.valid, row.valid) << testing::PrintToString(row.bytes);
  }
}

TEST(Utf8Sequence, NeverReadsPastTheEnd) {
  // The bytes after `end` would continue the sequence; the sanitizer build
  // also checks that they are not read.
  const std::string bytes = "\xF0\x9F\x98\x80";
  for (std::size_t n = 1; n < bytes.size(); ++n) {
    const std::string cut = bytes.substr(0, n);
    const Utf8Sequence s = first_sequence(cut);
    EXPECT_EQ(s.size, n);
    EXPECT_FALSE(s.valid);
  }
}

TEST(ValidUtf8Prefix, EndsBeforeTheFirstIllFormedPiece) {
  struct Row {
    std::string bytes;
    std::size_t prefix;
  };
  const Row rows[] = {
      {"", 0},
      {"plain", 5},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 9},
      {"ab\xE2\x82", 2},   // a character cut by the end
      {"ab\xFF" "cd", 2},
      {"\xED\xA0\x80", 0},
  };
  for (const Row& row : rows) EXPECT_EQ(valid_utf8_prefix(row.bytes), row.prefix) << testing::PrintToString(row.bytes);
}

// Every lead byte range with the length of the sequences it starts; each row
// runs from `first` to the next row's `first`.
TEST(Utf8SequenceSize, ByLeadByte) {
  struct Row {
    unsigned first;
    std::size_t size;
  };
  const Row rows[] = {
      {0x00, 1},
      {0x80, 0},  // continuation bytes
      {0xC0, 0},  // C0 and C1 only start overlong forms
      {0xC2, 2},
      {0xE0, 3},
      {0xF0, 4},
      {0xF5, 0},  // above U+10FFFF, or no lead at all
      {0x100, 0},
  };
  for (std::size_t r = 0; r + 1 < std::size(rows); ++r) {
    for (unsigned byte = rows[r].first; byte < rows[r + 1].first; ++byte) {
      EXPECT_EQ(utf8_sequence_size(static_cast<unsigned char>(byte)), rows[r].size) << std::hex << byte;
      // The length agrees with what the well-formedness rule reads.
      const std::string lone(1, static_cast<char>(byte));
      EXPECT_EQ(first_sequence(lone).valid, rows[r].size == 1) << std::hex << byte;
    }
  }
}

TEST(AppendUtf8, EachLengthAtItsBounds) {
  struct Row {
    char32_t code_point;
    std::string bytes;
  };
  const Row rows[] = {
      {0x00, std::string(1, '\0')},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xD7FF, "\xED\x9F\xBF"},  // the last before the surrogates
      {0xE000, "\xEE\x80\x80"},  // the first after them
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Row& row : rows) {
    std::string out = "x";  // appended to, not replaced
    append_utf8(out, row.code_point);
    const auto shown = static_cast<unsigned long>(row.code_point);  // char32_t has no stream output
    EXPECT_EQ(out, "x" + row.bytes) << std::hex << shown;
    const Utf8Sequence s = first_sequence(row.bytes);
    EXPECT_TRUE(s.valid) << std::hex << shown;
    EXPECT_EQ(s.size, row.bytes.size()) << std::hex << shown;
    EXPECT_EQ(utf8_sequence_size(static_cast<unsigned char>(row.bytes[0])), row.bytes.size()) << std::hex << shown;
  }
}

TEST(Utf8Cut, NeverSplitsACharacter) {
  struct Row {
    std::string bytes;
    std::size_t at;
    std::size_t cut;
  };
  const std::string euro = "\xE2\x82\xAC";
  const std::string smile = "\xF0\x9F\x98\x80";
  const Row rows[] = {
      {"abc", 0, 0},
      {"abc", 2, 2},
      {"abc", 3, 3},  // at the end
      {"abc", 7, 7},  // past it
      {"a" + euro + "b", 1, 1},  // before the character
      {"a" + euro + "b", 2, 1},  // inside it: before it
      {"a" + euro + "b", 3, 1},
      {"a" + euro + "b", 4, 4},  // after it
      {"a" + smile, 4, 1},       // three continuation bytes back
      {"a" + smile, 5, 5},
      {smile, 3, 0},             // back to the start
      {"\xC3\xA9\xC3\xA9", 3, 2},
      // Ill-formed bytes: back over continuation bytes onto whatever byte
      // they follow; a run longer than any character's stays where it is.
      {"ab\x80", 2, 1},
      {"a\xFF\x80\x80", 3, 1},
      {"a\x80\x80\x80\x80", 4, 4},
      {"\x80\x80", 1, 1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(utf8_cut(row.bytes, row.at), row.cut) << testing::PrintToString(row.bytes) << " at " << row.at;
  }
}

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(RepairUtf8, ReplacesEachMaximalSubpartOnce) {
  struct Row {
    std::string input;
    std::string expected;
  };
  const Row rows[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},  // é € 😀 kept
      {"\x80", R},
      {"a\xE2\x82z", "a" + R + "z"},               // truncated 3-byte form: one replacement
      {"\xE2\x82", R},                             // truncated at the end
      {"\xF0\x9F\x98", R},
      {"\xC0\xAF", R + R},                         // overlong lead byte, then a lone continuation
      {"\xE0\x80\x80", R + R + R},                 // overlong: E0 needs A0..BF next
      {"\xED\xA0\x80", R + R + R},                 // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},         // above U+10FFFF
      {"\xF5\x80", R + R},
      {"\xFF\xFE", R + R},
      // The worked example of the Unicode standard (U+FFFD substitution).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const Row& row : rows) EXPECT_EQ(repair_utf8(row.input), row.expected) << testing::PrintToString(row.input);
}

}  // namespace
}  // namespace orvani::hub
