/*
 * Exercises strings of fixed capacity, blank-padded arrays and character sets. A table of lambdas
 * runs operations at and past their limits; a shared loop clears the error state, runs the case
 * and then reads LastFailure(), so the result of one case must be gone before the next starts. A
 * case that overflows must end in ProgramEnd and name the line of the call. The remaining tests
 * check results, with positions counted from 1.
 */
#include "base/lstring.h"

#include <array>
#include <functional>
#include <source_location>

#include <gtest/gtest.h>

#include "base/errors.h"

namespace {

// No reporter: an internal error shows nothing and ends the operation at
// once, and LastFailure() tells what was raised.
class UtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetReporter(Reporter{});
    ResetErrors();
  }
  void TearDown() override { ResetErrors(); }
};

// `at` is a reference filled before the tested call, so the loop can still read it after that call
// has thrown.
struct OverflowCase {
  const char* name;
  bool overflows;
  // Runs the operation; `at` is set on the same line as the call, so its
  // line is the call site's.
  std::function<void(std::source_location& at)> run;
};

TEST_F(UtilsTest, OperationsThatWouldOverflowAreInternalError2151) {
  const OverflowCase cases[] = {
      {"make, too long", true, [](auto& at) { at = std::source_location::current(); MakeLString(3, "abcd"); }},
      {"make, exact", false, [](auto& at) { at = std::source_location::current(); MakeLString(3, "abc"); }},
      {"assign, too long", true, [](auto& at) {
         LString s = MakeLString(3);
         at = std::source_location::current(); StrAssign(s, "abcd"); }},
      {"concat past capacity", true, [](auto& at) {
         LString s = MakeLString(3, "ab");
         // 2 + 2 = 4 characters exceed the capacity of 3; the next case adds one and fits exactly.
         at = std::source_location::current(); StrConcat(s, "cd"); }},
      {"concat to capacity", false, [](auto& at) {
         LString s = MakeLString(3, "ab");
         at = std::source_location::current(); StrConcat(s, "c"); }},
      {"insert past end plus one", true, [](auto& at) {
         LString s = MakeLString(10, "ab");
         // With length 2 the valid positions are 1 to 3, so 4 fails although the capacity of 10
         // has room.
         at = std::source_location::current(); StrInsert(s, "x", 4); }},
      {"insert at end plus one", false, [](auto& at) {
         LString s = MakeLString(10, "ab");
         at = std::source_location::current(); StrInsert(s, "x", 3); }},
      {"insert at 0", true, [](auto& at) {
         LString s = MakeLString(10, "ab");
         at = std::source_location::current(); StrInsert(s, "x", 0); }},
      {"insert into a full string", true, [](auto& at) {
         LString s = MakeLString(3, "abc");
         // Position 1 is valid here; the failure comes from the fourth character having no room.
         at = std::source_location::current(); StrInsert(s, "x", 1); }},
      {"delete reaching past the end", true, [](auto& at) {
         LString s = MakeLString(10, "abc");
         // Deleting 2 from position 3 needs position 4, but the length is 3.
         at = std::source_location::current(); StrDelete(s, 3, 2); }},
      {"delete the last character", false, [](auto& at) {
         LString s = MakeLString(10, "abc");
         at = std::source_location::current(); StrDelete(s, 3, 1); }},
      {"truncate beyond the length", true, [](auto& at) {
         LString s = MakeLString(10, "abc");
         // The limit is the current length, 3, not the capacity of 10.
         at = std::source_location::current(); StrTruncate(s, 4); }},
      {"fixed array too short", true, [](auto& at) {
         std::array<char, 3> a{};
         at = std::source_location::current(); StrToFixed(a, "abcd"); }},
      {"fixed array exact", false, [](auto& at) {
         std::array<char, 4> a{};
         // Four characters fill four elements: no room is needed for a terminator.
         at = std::source_location::current(); StrToFixed(a, "abcd"); }},
  };
  for (const OverflowCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a case that must not fail would still see the text of the failing case before
    // it.
    ResetErrors();
    std::source_location at;
    if (!c.overflows) {
      c.run(at);
      EXPECT_EQ(LastFailure().text, "");
      continue;
    }
    EXPECT_THROW(c.run(at), ProgramEnd);
    EXPECT_EQ(LastFailure().kind, FailureKind::Internal);
    EXPECT_EQ(LastFailure().code, kStringOverflow);
    // The failure must carry the caller's line, not one inside the string code.
    EXPECT_EQ(LastFailure().location, LocationOf(at));
    const std::string expected = "Internal error (" + LocationText(LocationOf(at)) + ").";
    // Just the start is compared, so more text may follow the location.
    EXPECT_EQ(LastFailure().text.substr(0, expected.size()), expected);
    EXPECT_FALSE(HasErrorLocation());
  }
}

TEST_F(UtilsTest, StringOperations) {
  LString s = MakeLString(20, "  two words  ");
  TrimLeading(s);
  EXPECT_EQ(s.text, "two words  ");
  TrimTrailing(s);
  EXPECT_EQ(s.text, "two words");
  // Gives "the two words"; deleting 4 from position 5 then takes out "two ".
  StrInsert(s, "the ", 1);
  StrDelete(s, 5, 4);
  EXPECT_EQ(s.text, "the words");
  KeepFirstWord(s);
  EXPECT_EQ(s.text, "the");
  std::array<char, 5> fixed{};
  StrToFixed(fixed, "ab");
  // The length is given because the array is padded with blanks and has no terminator.
  EXPECT_EQ(std::string(fixed.data(), 5), "ab   ");
  // The dots are at 2 and 4; a search from 3 skips the first. 0 means not found.
  EXPECT_EQ(StrFind("a.b.c", ".", 3), 4u);
  EXPECT_EQ(StrFind("a.b.c", "x"), 0u);
  // With false the scan stops at the first character that is not a blank: position 3 here,
  // position 2 backwards below.
  EXPECT_EQ(ScanForward("  ab", 1, ' ', false), 3u);
  EXPECT_EQ(ScanBackward("ab  ", 4, ' ', false), 2u);
  // A prefix sorts before the longer string, but a differing character outweighs length, as the
  // next line shows.
  EXPECT_TRUE(StrLess("ab", "abc"));
  EXPECT_FALSE(StrLess("b", "abc"));
}

TEST_F(UtilsTest, CharacterSetBitOrder) {
  CharSet set = MakeSet("A", 9);
  EXPECT_EQ(set.bits[8], 0x40);  // 'A' = 65: byte 8, bit 7 - 1
  EXPECT_TRUE(InSet(set, 'A'));
  EXPECT_FALSE(InSet(set, 'B'));
  // 122 / 8 = 15, while 9 bytes end at index 8 (code 71): such a character is left out, and asking
  // for it answers false.
  CharSet small = MakeSet("z", 9);  // 'z' = 122 lies beyond 9 bytes
  EXPECT_FALSE(InSet(small, 'z'));
}

}  // namespace
