// The transcript documents: what each format writes for one small interview, and
// where subtitle cues start and end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/transcript_format.hpp"

namespace {

using app::TranscriptFormat;

// Lines in stored order; the third is heard before the second.
app::TranscriptDocument interview() {
  // The texts hold characters that are markup in one format or another (asterisks, angle brackets,
  // an ampersand), so each expected document shows which of them its format must change.
  app::TranscriptDocument d;
  d.title = "Checkout *study*";
  d.project = "Payments";
  d.date = "2026-03-01 14:05 UTC";
  // 65000 ms reads as 01:05 in the reading formats, and it also ends the last subtitle cue, which
  // has no later line to end it.
  d.durationMs = 65000;
  // The empty role checks that Markdown leaves out the dash and plain text the parentheses.
  d.speakers = {{"Anna", "respondent"}, {"Speaker B", ""}};
  // The reading formats keep this stored order (00:01, 01:01, 00:04), while the subtitle formats
  // sort by start time. The line break and indent inside the second text become one space in all
  // four.
  d.lines = {{1500, "Interviewer", "How *often* do you pay?"},
             {61000, "Respondent", "I'd pay <less> &\n  more"},
             {4000, "Respondent", "Monthly."}};
  // Unlike a spoken line, the notes keep their line breaks. Neither the notes nor the marks appear
  // in the subtitle formats.
  d.notes = "Key pains:\n- *pricing*";
  // A mark without a label is written as "Marked moment".
  d.marks = {{3000, ""}, {60000, "quote <this>"}};
  return d;
}

TEST(TranscriptFormat, WritesEachFormat) {
  // Reading formats cut times to whole seconds, so 1500 ms shows as 00:01, while subtitles keep
  // 00:00:01,500. A cue ends where the next one in time starts: 1500 to 4000, 4000 to 61000, then
  // 61000 to the duration, 65000.
  struct Case {
    TranscriptFormat format;
    std::string want;
  } cases[] = {
      {TranscriptFormat::Markdown,
       "# Checkout \\*study\\*\n\n"
       "- **Project:** Payments\n- **Date:** 2026-03-01 14:05 UTC\n- **Duration:** 01:05\n\n"
       "## Speakers\n\n- Anna — respondent\n- Speaker B\n\n"
       "## Transcript\n\n"
       "[00:01] **Interviewer:** How \\*often\\* do you pay?\n\n"
       "[01:01] **Respondent:** I'd pay \\<less\\> & more\n\n"
       "[00:04] **Respondent:** Monthly.\n"
       "\n## Notes\n\nKey pains:\n- \\*pricing\\*\n"
       "\n## Marked moments\n\n- [00:03] Marked moment\n- [01:00] quote \\<this\\>\n"},
      {TranscriptFormat::Text,
       "Checkout *study*\nProject: Payments\nDate: 2026-03-01 14:05 UTC\nDuration: 01:05\n"
       "Speakers: Anna (respondent), Speaker B\n\n"
       "[00:01] Interviewer: How *often* do you pay?\n"
       "[01:01] Respondent: I'd pay <less> & more\n"
       "[00:04] Respondent: Monthly.\n"
       "\nNotes:\nKey pains:\n- *pricing*\n"
       "\nMarked moments:\n[00:03] Marked moment\n[01:00] quote <this>\n"},
      {TranscriptFormat::SubRip,
       "1\n00:00:01,500 --> 00:00:04,000\nInterviewer: How *often* do you pay?\n\n"
       "2\n00:00:04,000 --> 00:01:01,000\nRespondent: Monthly.\n\n"
       "3\n00:01:01,000 --> 00:01:05,000\nRespondent: I'd pay \u2039less\u203a & more\n\n"},
      {TranscriptFormat::WebVTT,
       "WEBVTT\n\n"
       "1\n00:00:01.500 --> 00:00:04.000\n<v Interviewer>How *often* do you pay?\n\n"
       "2\n00:00:04.000 --> 00:01:01.000\n<v Respondent>Monthly.\n\n"
       "3\n00:01:01.000 --> 00:01:05.000\n<v Respondent>I'd pay &lt;less&gt; &amp; more\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::formatTranscript(interview(), c.format), c.want);
}

// Lines heard at the same moment share their end; a last line past the known end of
// the recording (or with none known) still gets a cue that ends after it starts.
TEST(TranscriptFormat, CueEndsAreAlwaysLaterThanTheirStarts) {
  app::TranscriptDocument d;
  // The first two cues both end at 2000, the next start that is later than their own. The blank
  // line at 2500 gets no cue and does not end the third one either, which runs 3 s from its start,
  // to 5000.
  d.lines = {{0, "A", "one"}, {0, "B", "two"}, {2000, "", "three"}, {2500, "A", "   "}};
  // With 0 no duration is known; 1000 lies before the last cue's start at 2000. Both must give the
  // same output.
  for (int64_t duration : {0, 1000}) {
    d.durationMs = duration;
    EXPECT_EQ(app::formatTranscript(d, TranscriptFormat::SubRip),
              "1\n00:00:00,000 --> 00:00:02,000\nA: one\n\n"
              "2\n00:00:00,000 --> 00:00:02,000\nB: two\n\n"
              "3\n00:00:02,000 --> 00:00:05,000\nthree\n\n")
        << duration;
  }
}

// Players take "<" that opens a tag as markup; any other angle bracket is said text.
TEST(TranscriptFormat, SubRipDefusesOnlyWhatReadsAsATag) {
  // In these cases "<" is replaced when a letter or a slash follows directly, and the ">" that
  // closes it is replaced too. Before a space, a digit or another "<" it stays, as does the ">" of
  // an arrow.
  struct Case {
    const char* said;
    const char* shown;
  } cases[] = {
      {"2 < 3 and 5 > 4", "2 < 3 and 5 > 4"},
      {"I <3 it -> really", "I <3 it -> really"},
      {"<< quoted >>", "<< quoted >>"},
      {"say <b>bold</b> now", "say \u2039b\u203abold\u2039/b\u203a now"},
      {"<font color=red>x", "\u2039font color=red\u203ax"},
      {"a < b <i>c", "a < b \u2039i\u203ac"},
  };
  for (const auto& c : cases) {
    app::TranscriptDocument d;
    // The empty speaker leaves the cue without a name prefix, so the expected text is just the
    // spoken words.
    d.lines = {{0, "", c.said}};
    d.durationMs = 1000;
    EXPECT_EQ(app::formatTranscript(d, TranscriptFormat::SubRip),
              std::string("1\n00:00:00,000 --> 00:00:01,000\n") + c.shown + "\n\n")
        << c.said;
  }
}

// Each pause sits before the first line heard after it; one the call ended in comes last.
TEST(TranscriptFormat, ReadingFormatsShowWhereTheCallWentOffTheRecord) {
  app::TranscriptDocument d;
  d.lines = {{1000, "Interviewer", "Before"}, {70000, "Respondent", "After"}};
  // A pause is a position in the recording and a length: 66000 shows as 01:06 and 125000 as 02:05.
  // A length of -1 marks a pause that never ended.
  d.pauses = {{66000, 125000}, {72000, -1}};
  // The leading line break is the empty title's line. Empty project, date and speakers write
  // nothing, but a zero duration is still written.
  EXPECT_EQ(app::formatTranscript(d, TranscriptFormat::Text),
            "\nDuration: 00:00\n\n"
            "[00:01] Interviewer: Before\n"
            "[01:06] Off the record for 02:05\n"
            "[01:10] Respondent: After\n"
            "[01:12] Off the record until the end\n");
  EXPECT_THAT(app::formatTranscript(d, TranscriptFormat::Markdown),
              testing::HasSubstr("Before\n\n[01:06] *Off the record for 02:05*\n\n[01:10] **Respondent:**"));
}

TEST(TranscriptFormat, ParsesFormatNames) {
  // Case and surrounding spaces do not matter.
  for (auto [name, want] : {std::pair{"md", TranscriptFormat::Markdown}, {" TXT ", TranscriptFormat::Text},
                            {"srt", TranscriptFormat::SubRip}, {"Vtt", TranscriptFormat::WebVTT}})
    EXPECT_EQ(app::parseTranscriptFormat(name), want) << name;
  // The name must match as a whole: "md5" begins with a valid name and ".md" ends with one, yet
  // both are refused.
  for (auto name : {"", "pdf", "md5", ".md"}) EXPECT_FALSE(app::parseTranscriptFormat(name)) << name;
}

}  // namespace
