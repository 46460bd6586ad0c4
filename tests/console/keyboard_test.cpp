/*
 * Queues scripted keys, reads them back through GetKey and checks both the returned codes and the
 * Screen and Keyboard state around the read. GetKey may take several queued keys for one result,
 * or give several results for one key, so the tests also look at what is still pending. State that
 * exists just during a wait is caught from inside a hook or a replacement key source.
 */
#include "console/keyboard.h"

#include "console_fixture.h"

namespace {

using KeyboardTest = ConsoleTest;

int helpCalls;
void CountingHelp() {
  ++helpCalls;
  // F1 inside help is not acted on again.
  PushKeys({kKeyF1});
  // This nested read takes the Esc queued behind the first F1, so the outer GetKey goes on to 'x'.
  EXPECT_EQ(GetKey(), kKeyEsc);
}

TEST_F(KeyboardTest, HintAndCursorShapeAtEachWait) {
  // The filler shows how far the hint reaches: it covers columns 0 to 26, and the 'z' in column 27
  // survives.
  DrawText(kAttrNormal, 0, 0, std::string(80, 'z'));
  PushKeys({'a', kKeyIns, 'b'});
  EXPECT_EQ(GetKey(), 'a');
  EXPECT_EQ(Cols(0, 0, 28), "F1: Help  F2: Menu         z");
  EXPECT_EQ(AttrAt(0, 26), kAttrTitle);
  EXPECT_EQ(Screen().shape, CursorShape::Hidden);  // hidden after the read
  EXPECT_FALSE(Keyboard().insertMode);
  EXPECT_EQ(GetKey(), 'b');  // Ins toggled on the way, never returned
  EXPECT_TRUE(Keyboard().insertMode);
}

TEST_F(KeyboardTest, InsertShapeShownWhileWaiting) {
  Keyboard().insertMode = true;
  // Static because a lambda without captures cannot use an ordinary local. The shape has to be
  // recorded during the read, as it is hidden again afterwards.
  static CursorShape seen;
  SetKeySource(KeySource{[] { return true; },
                         [](int) -> KeyCode {
                           seen = Screen().shape;
                           return 'k';
                         },
                         [] {}});
  EXPECT_EQ(GetKey(), 'k');
  EXPECT_EQ(seen, CursorShape::Insert);
  Keyboard().insertMode = false;
  GetKey();
  EXPECT_EQ(seen, CursorShape::Normal);
  Keyboard().inHelp = true;
  // With inHelp set the wait leaves the shape as it finds it; otherwise `seen` would be Normal
  // again.
  Screen().shape = CursorShape::Hidden;
  GetKey();
  EXPECT_EQ(seen, CursorShape::Hidden);
}

TEST_F(KeyboardTest, F1OpensHelpOnceAndIsNeverReturned) {
  helpCalls = 0;
  SetHelpHook(&CountingHelp);
  PushKeys({kKeyF1, kKeyEsc, 'x'});
  EXPECT_EQ(GetKey(), 'x');
  EXPECT_EQ(helpCalls, 1);
  EXPECT_FALSE(Keyboard().inHelp);
}

TEST_F(KeyboardTest, AltLetterBecomesF2ThenInitialForAMenuThenSelect) {
  // One Alt key yields three results: F2, then the held-back 'R' and kKeySelect for the active
  // menu. The 'z' stays queued until the fourth read.
  PushKeys({AltKey('r'), 'z'});
  EXPECT_EQ(GetKey(), kKeyF2);
  EXPECT_TRUE(Keyboard().altMenuKey);
  Keyboard().menuActive = true;
  EXPECT_EQ(GetKey(), 'R');
  Keyboard().menuActive = true;
  EXPECT_EQ(GetKey(), kKeySelect);
  EXPECT_EQ(GetKey(), 'z');

  // A held-back initial that no menu takes is dropped by the next raw read.
  PushKeys({AltKey('C'), 'q'});
  EXPECT_EQ(GetKey(), kKeyF2);
  EXPECT_EQ(GetKey(), 'q');
  EXPECT_EQ(Keyboard().pendingState, 0);
}

TEST_F(KeyboardTest, AltCodesFollowTheScanCodeTable) {
  // Each code is 256 plus the key's PC scan code, in either letter case: Q has scan code 16,
  // giving 272.
  EXPECT_EQ(AltKey('Q'), 272);
  EXPECT_EQ(AltKey('r'), 275);
  EXPECT_EQ(AltKey('S'), 287);
  EXPECT_EQ(AltKey('c'), 302);
  EXPECT_EQ(AltKey('M'), 306);
  EXPECT_EQ(AltKey('1'), kNoKey);
}

TEST_F(KeyboardTest, PrefixCharacter255) {
  PushKeys({255, 'A', 255, 255, 'b', 255, kKeyDown, 'c'});
  EXPECT_EQ(GetKey(), 255);
  EXPECT_EQ(GetKey(), 'A');
  EXPECT_EQ(GetKey(), 255);  // 255 + 255 is one 255
  EXPECT_EQ(GetKey(), 'b');
  EXPECT_EQ(GetKey(), 255);  // a non-character after the prefix is dropped
  EXPECT_EQ(GetKey(), 'c');
  EXPECT_EQ(PendingScriptedKeys(), 0u);
}

int flushes;
bool keyWasThere;
void CountingFlush(bool& stopped) {
  ++flushes;
  keyWasThere = KeyAvailable();
  // Reports through the reference parameter that a key is already waiting.
  stopped = keyWasThere;
}

TEST_F(KeyboardTest, IdleFlushRunsOnceAfterAPause) {
  flushes = 0;
  SetIdleFlushHook(&CountingFlush);
  PushKeys({'a'});
  PushIdle();
  PushKeys({'b'});
  EXPECT_EQ(GetKey(), 'a');
  EXPECT_EQ(flushes, 0);
  // This read meets the idle mark before the 'b', so the hook runs once; the read of 'a' had a key
  // ready and ran none.
  EXPECT_EQ(GetKey(), 'b');
  EXPECT_EQ(flushes, 1);
  EXPECT_TRUE(keyWasThere);
}

TEST_F(KeyboardTest, EmptyQueueEndsTheProgram) {
  EXPECT_THROW(GetKey(), ProgramEnd);
  PushIdle();
  EXPECT_THROW(GetKey(), ProgramEnd);
}

}  // namespace
