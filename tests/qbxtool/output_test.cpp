// qbxtool's output: JSON strings escaped so that any file name gives valid
// JSON, and the plain progress lines written where stderr is no terminal.
#include <gtest/gtest.h>

#include <string>

#include "output.h"

namespace {

TEST(ToolOutputTest, JsonStringsEscapeWhatJsonForbids) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain name.db", "\"plain name.db\""},
      {"say \"hi\"\\now", "\"say \\\"hi\\\"\\\\now\""},
      {"tab\there\nline", "\"tab\\there\\nline\""},
      {std::string("nul\0esc\x1b del\x7f", 13), "\"nul\\u0000esc\\u001b del\\u007f\""},
      {"ünïcødé €", "\"ünïcødé €\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonString(c.in), c.out) << c.in;
  JsonObject o;
  o.Add("file", "a\"b");
  o.Add("blocks", 42u);
  o.AddBool("sound", false);
  o.AddRaw("problems", "[]");
  EXPECT_EQ(o.Done(), "{\"file\":\"a\\\"b\",\"blocks\":42,\"sound\":false,\"problems\":[]}");
}

// Off a terminal: each phase's name, a line at each tenth of a counted
// phase and the last count once; a count without a total every 10000.
// --quiet: nothing.
TEST(ToolOutputTest, PlainProgressLines) {
  testing::internal::CaptureStderr();
  {
    Progress p;
    p.terminal = false;
    ProgressPhase(p, "Recovering Block ");
    for (std::uint32_t n = 1; n <= 20; ++n) ProgressStep(p, n, 20);
    ProgressStep(p, 20, 20);
    ProgressPhase(p, "Indexing Record ");
    for (std::uint32_t n = 1; n <= 20000; ++n) ProgressStep(p, n, 0);
    ProgressEnd(p);
  }
  std::string want = "Recovering Block\n";
  for (std::uint32_t n = 2; n <= 20; n += 2) want += "Recovering Block " + std::to_string(n) + " of 20\n";
  want += "Indexing Record\nIndexing Record 10000\nIndexing Record 20000\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), want);

  testing::internal::CaptureStderr();
  {
    Progress quiet;
    ProgressInit(quiet, true);
    ProgressPhase(quiet, "Erasing B-Tree");
    for (std::uint32_t n = 1; n <= 10; ++n) ProgressStep(quiet, n, 10);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
