/*
 * Checks the basic building blocks that the rest of the program relies on: errors, contexts, the
 * bounded queue, text and JSON limits, identifiers, paths, child processes and the manual clock.
 * Errors and contexts run through most of the others, since a blocked queue or a waiting process
 * ends with its context and reports why through an error whose identity survives wrapping. Tests
 * that involve waiting use short real delays, except for the clock test, which moves time by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/bounded_queue.hpp"
#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"
#include "temp_dir.hpp"

using namespace core;
using namespace std::chrono_literals;

namespace {
// The static local gives one error object for the whole run. Identity is what errors::is compares,
// so building a new sentinel per call would break the match.
const Error& ErrSample() {
  static const Error e = Error::sentinel("no active call");
  return e;
}
// A payload type known only to this test, which shows that an error can carry an arbitrary struct.
struct HTTPStatus {
  int code;
};

Result<int> parsePositive(int v) {
  if (v <= 0) return fail(ErrSample());
  return v;
}
// TRY_WRAP returns early on failure with its text put in front, so doubled(0) yields "read call:
// no active call" and the multiplication is not reached.
Result<int> doubled(int v) {
  int x = TRY_WRAP("read call", parsePositive(v));
  return x * 2;
}
// TRY passes the error on unchanged and drops the value, which lets a Status function call one
// that returns a Result.
Status checkOnly(int v) {
  TRY(parsePositive(v));
  return {};
}
}  // namespace

TEST(Error, WrappingKeepsIdentityAndPayloadThroughTheChain) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto r = doubled(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read call: no active call");
  EXPECT_TRUE(errors::is(r.error(), ErrSample()));
  EXPECT_FALSE(errors::is(Error("no active call"), ErrSample())) << "same text is not the same error";
  EXPECT_FALSE(checkOnly(-1));
  EXPECT_TRUE(checkOnly(1));

  auto typed = Error::withPayload("velmora: HTTP 500: boom", HTTPStatus{500});
  // Two layers of wrapping, so the payload lookup has to walk the chain and not just look at the
  // outermost error.
  auto outer = wrap("list folders", wrap("call Velmora", typed));
  ASSERT_NE(errors::as<HTTPStatus>(outer), nullptr);
  EXPECT_EQ(errors::as<HTTPStatus>(outer)->code, 500);
  // The lookup answers null when no error in the chain has that payload, so callers must test the
  // pointer first.
  EXPECT_EQ(errors::as<HTTPStatus>(Error("plain")), nullptr);
  EXPECT_EQ(outer.message(), "list folders: call Velmora: velmora: HTTP 500: boom");
}

// The child's own timeout is an hour away, so if it is done right after cancelParent the reason
// can only have come from the parent.
TEST(Context, CancelPropagatesToChildrenWithTheRightError) {
  Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  auto [parent, cancelParent] = withCancel(bg);
  auto [child, cancelChild] = withTimeout(parent, 1h);
  cancelParent();
  ASSERT_TRUE(child.done());
  EXPECT_EQ(child.err()->message(), "context canceled");
  EXPECT_TRUE(errors::is(*parent.err(), ErrCanceled()));
  cancelChild();  // idempotent, keeps the first reason
  EXPECT_TRUE(errors::is(*child.err(), ErrCanceled()));
}

TEST(Context, DeadlineEndsWaitsAndReportsExceeded) {
  auto [ctx, cancel] = withTimeout(Context(), 30ms);
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate stays false and nobody notifies the condition variable, so the deadline alone
  // can end this wait. False means the context ended before the predicate held.
  EXPECT_FALSE(ctx.wait(lock, cv, [] { return false; }));
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  auto [child, c2] = withCancel(ctx);
  EXPECT_TRUE(errors::is(*child.err(), ErrDeadlineExceeded())) << "children inherit the reason";
  // A deadline that has already passed makes the context done from the moment it is created, with
  // no wait in between.
  auto [past, c3] = withDeadline(Context(), SteadyClock::now() - 1s);
  EXPECT_TRUE(past.done());
}

// Capacity is 2, so the values 1 and 2 fill the queue. The value 3 is refused once by tryPush and
// once by a cancelled push; the later pops give 1, then 2, then the closed error, which shows that
// no trace of 3 was left behind.
TEST(BoundedQueue, BlocksWhenFullDrainsAfterCloseAndHonoursContext) {
  BoundedQueue<int> q(2);
  Context bg;
  ASSERT_TRUE(q.push(bg, 1));
  ASSERT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3));

  auto [ctx, cancel] = withCancel(bg);
  // Cancels from another thread while the push below is blocked. Nothing pops in the meantime, so
  // cancellation is its only way out.
  std::thread t([&] { std::this_thread::sleep_for(20ms), cancel(); });
  auto blocked = q.push(ctx, 3);
  t.join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(errors::is(blocked.error(), ErrCanceled()));

  std::thread consumer([&] { EXPECT_EQ(q.pop(bg).value(), 1); });
  consumer.join();
  q.close();
  // One slot is free by now, so the refusal comes from the close and not from a full queue.
  EXPECT_TRUE(errors::is(q.push(bg, 9).error(), ErrQueueClosed()));
  EXPECT_EQ(q.pop(bg).value(), 2) << "items queued before close are delivered";
  EXPECT_TRUE(errors::is(q.pop(bg).error(), ErrQueueClosed()));

  BoundedQueue<int> empty(1);
  // Running out of time is not an error here: the result succeeds and holds an empty optional.
  // Callers have to check both levels.
  auto none = empty.popUntil(bg, SteadyClock::now() + 10ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Printable UTF-8 stays readable. Control bytes, bytes that are not valid UTF-8 and invisible
// characters such as the zero-width space are escaped, so a log line shows that they are there.
TEST(Strings, QuoteFollowsGoEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"héllo ✓", "\"héllo ✓\""},
      {"\xff", R"("\xff")"},
      {"\u200b", R"("\u200b")"},
      {"", "\"\""},
  };
  for (auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
  EXPECT_EQ(trim(" \t x y \r\n"), "x y");
  EXPECT_EQ(trim("   "), "");
  EXPECT_TRUE(equalFold("PenDing", "pending"));
}

// Error texts and log lines repeat user text only up to a bound, so one large
// argument cannot become a large answer, event or log line.
TEST(Strings, QuotedAndClippedTextStaysShort) {
  const std::string big(1 << 20, 'x');
  auto q = quote(big);
  // The ellipsis goes inside the closing quote and comes on top of the bound.
  EXPECT_EQ(q, "\"" + std::string(kMaxQuotedBytes, 'x') + "…\"");
  EXPECT_EQ(quote(std::string(kMaxQuotedBytes, 'y')), "\"" + std::string(kMaxQuotedBytes, 'y') + "\"") << "at the bound: whole";

  // Cuts never split a character: 255 ASCII bytes then "é" (2 bytes) straddles the bound.
  auto straddling = std::string(kMaxQuotedBytes - 1, 'a') + "éb";
  EXPECT_EQ(clipText(straddling), std::string(kMaxQuotedBytes - 1, 'a') + "…");
  EXPECT_EQ(quote(straddling), "\"" + std::string(kMaxQuotedBytes - 1, 'a') + "…\"");
  EXPECT_EQ(clipText("short"), "short");
  // A check mark takes 3 bytes. One fits in 4 bytes and two would need 6, so one is kept and the
  // ellipsis is added without counting against the limit.
  EXPECT_EQ(clipText("✓✓✓", 4), "✓…");
}

TEST(Json, RefusesTextNestedTooDeepOrTooLargeBeforeParsing) {
  // For depth 3 this gives "[[[]]]".
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseJson(nested(kMaxJsonDepth)));
  // The depth is far beyond the limit on purpose: the text must be refused before a recursive
  // parser could exhaust the stack on it.
  auto deep = parseJson(nested(100'000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "JSON nested deeper than 64 levels");
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(parseJson("[\"" + std::string(1000, '[') + "\\\"\"]"));

  std::string zeros = "[0";
  for (int i = 1; i < 100; ++i) zeros += ",0";
  zeros += "]";
  // The array counts as a value too: 100 zeros plus the array make 101, which is exactly at the
  // limit and still accepted.
  EXPECT_TRUE(parseJson(zeros, {.maxValues = 101}));
  auto many = parseJson(zeros, {.maxValues = 50});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "JSON holds more than 50 values");

  // The parser's message quotes the text it stopped at; it stays short.
  auto unterminated = parseJson("[\"" + std::string(1 << 20, 'x'));
  ASSERT_FALSE(unterminated);
  EXPECT_LE(unterminated.error().message().size(), 2 * kMaxQuotedBytes + 4);
  EXPECT_THAT(unterminated.error().message(), testing::StartsWith("[json.exception.parse_error"));
}

TEST(Random, IdentifiersHaveTheirFormAndDiffer) {
  auto id = newUUID();
  // The fixed 4 is the UUID version, and the digit from 8 to b carries the variant bits.
  EXPECT_THAT(id, testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_NE(id, newUUID());
  // The argument counts bytes, and a byte takes two digits.
  EXPECT_THAT(randomHex(8), testing::MatchesRegex("[0-9a-f]{16}"));
}

// Paths are worked out as text without asking the file system. Going up from the root stays at the
// root, while "a/../../b" keeps the one step that leads above its relative start.
TEST(Paths, CleanAndJoinAreLexical) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", "."}, {"a//b/./c/", "a/b/c"}, {"/../x", "/x"}, {"a/../../b", "../b"}, {"./.env", ".env"}, {"/", "/"}};
  for (auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(joinPath("/data", "db/../x.sqlite"), "/data/x.sqlite");
}

// A shell would split at the semicolon and expand $HOME. A program that runs and exits with 3
// still gives a successful Result, with the code in its status; a program that cannot be found
// fails in start itself.
TEST(Process, RunsWithoutAShellAndReportsExitStatus) {
  Context bg;
  auto echoed = runCapture(bg, {"echo", "a b;", "$HOME"});
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(echoed->out, "a b; $HOME\n") << "arguments are passed verbatim";
  EXPECT_TRUE(echoed->status.success());

  auto failing = runCapture(bg, {"sh", "-c", "exit 3"});
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->status.text(), "exit status 3");

  auto missing = Process::start({.argv = {"no-such-program-velmora"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"no-such-program-velmora\": executable file not found in $PATH");
}

TEST(Process, StdinPipeFileOutputAndKillOnContextEnd) {
  testsupport::TempDir dir;
  auto out = dir.file("out.txt");
  auto cat = Process::start({.argv = {"cat"}, .stdinPipe = true, .stdoutTo = Output::file(out)});
  ASSERT_TRUE(cat);
  ASSERT_TRUE(cat->writeStdin("chunk one\n"));
  // cat ends when its input ends. The test does not close the pipe itself, so wait has to do it or
  // this would hang.
  auto st = cat->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  EXPECT_EQ(readFile(out).value(), "chunk one\n");

  auto [ctx, cancel] = withTimeout(Context(), 50ms);
  auto sleeper = Process::start({.argv = {"sleep", "30"}});
  ASSERT_TRUE(sleeper);
  // When the context ends first, wait kills the child and still returns a status. Signal 9 is
  // SIGKILL, so callers see the kill in the status and not as an error.
  auto killed = sleeper->wait(ctx);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, 9);
}

// Both sleep and advance move the clock, 25 ms + 1000 ms = 1025 ms, but only the sleep is
// recorded.
TEST(FakeClock, SleepsAdvanceTimeAndAreRecorded) {
  FakeClock clock;
  auto start = clock.now();
  Context bg;
  EXPECT_TRUE(clock.sleep(bg, 25ms));
  clock.advance(1s);
  EXPECT_EQ(clock.now() - start, 1025ms);
  EXPECT_EQ(clock.sleeps(), std::vector<Duration>{25ms});
}
