// Streamed multipart uploads: part order, streaming, progress reporting.
#include <mutex>

#include "cloud_test.hpp"

using namespace velmora;

namespace {

using UploadTest = CloudTest;

// Collects the reported percentages. The lock allows the callback to run on a thread other than
// the test's, and the tests read values without it only after the upload has returned. The
// callback holds a pointer to this log, so the log must outlive the upload.
struct ProgressLog {
  std::mutex mu;
  std::vector<int> values;
  ProgressFunc func() {
    return [this](int pct) {
      std::lock_guard lock(mu);
      values.push_back(pct);
    };
  }
};

// Checks for 0 first, 100 last and strictly rising values up to 99 between them. For 0, 40, 99,
// 100 the loop looks at 40 and 99 and leaves the final 100 to the check on back(). A failed size
// check returns before front() could touch an empty vector, but ends only this helper and not the
// calling test.
void expectProgressShape(const std::vector<int>& v) {
  ASSERT_GE(v.size(), 3u);
  EXPECT_EQ(v.front(), 0);
  EXPECT_EQ(v.back(), 100);
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    EXPECT_GT(v[i], v[i - 1]) << "each value once, rising";
    EXPECT_LE(v[i], 99);
  }
}

TEST_F(UploadTest, LiveSyncUploadStreamsPartsInOrder) {
  auto c = connectedClient();
  std::string audio(10240, '\0');
  // 31 is odd, so each run of 256 bytes holds every byte value once, including NUL and line breaks
  // that a text-based writer would mangle.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 31);
  auto path = tmp_.write("call_7.ogg", audio);
  ProgressLog progress;
  // The text fields are trimmed before sending, as the parts below show.
  auto iv = c->UploadLiveSyncInterview(ctx, {" src-1 ", " fld_1 ", "", " en ", path, progress.func()});
  ASSERT_TRUE(iv) << iv.error().message();
  EXPECT_FALSE(iv->ID.empty());
  EXPECT_EQ(iv->Status, "processing");
  expectProgressShape(progress.values);

  auto up = cloud().uploads().at(0);
  EXPECT_TRUE(up["chunked"].get<bool>()) << "the body is streamed, not sized up front";
  EXPECT_THAT(up["content_type"].get<std::string>(), testing::StartsWith("multipart/form-data; boundary="));
  auto& parts = up["parts"];
  ASSERT_EQ(parts.size(), 4u);  // the empty title is left out
  EXPECT_EQ(parts[0]["name"], "live_source_id");
  EXPECT_EQ(parts[0]["value"], "src-1");
  EXPECT_EQ(parts[1]["name"], "folder_id");
  EXPECT_EQ(parts[1]["value"], "fld_1");
  EXPECT_EQ(parts[2]["name"], "language");
  EXPECT_EQ(parts[2]["value"], "en");
  EXPECT_EQ(parts[3]["name"], "audio");
  EXPECT_EQ(parts[3]["filename"], "call_7.ogg");
  EXPECT_EQ(parts[3]["size"], 10240);
}

TEST_F(UploadTest, LargeFileReportsManySteps) {
  auto c = connectedClient();
  auto path = tmp_.write("big.wav", std::string(8 << 20, 'x'));
  ProgressLog progress;
  ASSERT_TRUE(c->ImportCopilot(ctx, "int_9", "transcript text", path, progress.func()));
  expectProgressShape(progress.values);
  // With 8 MiB to send, progress has to arrive in many steps and not just as a start, a middle and
  // an end.
  EXPECT_GT(progress.values.size(), 10u);
  auto up = cloud().uploads().at(0);
  ASSERT_EQ(up["parts"].size(), 2u);
  EXPECT_EQ(up["parts"][0]["name"], "transcript");
  EXPECT_EQ(up["parts"][1]["size"], 8 << 20);
}

TEST_F(UploadTest, FailuresReportNoCompletion) {
  auto c = connectedClient();
  auto path = tmp_.write("a.ogg", std::string(4096, 'a'));
  cloud().fault(R"({"path": "/api/live-sync/interviews", "kind": "status", "status": 503})");
  ProgressLog progress;
  auto iv = c->UploadLiveSyncInterview(ctx, {"src", "", "", "", path, progress.func()});
  ASSERT_FALSE(iv);
  EXPECT_EQ(iv.error().message(), "velmora: HTTP 503: Service Unavailable");
  ASSERT_FALSE(progress.values.empty());
  // 100 stands for an accepted upload, not for all bytes sent, so a refused one must stop below
  // it.
  EXPECT_NE(progress.values.back(), 100);

  auto missing = c->UploadLiveSyncInterview(ctx, {"src", "", "", "", tmp_.file("nope.ogg")});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), testing::StartsWith("open call audio: "));

  // A dropped connection mid-upload ends the body writer too (no hang).
  cloud().fault(R"({"path": "/api/live-sync/interviews", "kind": "drop"})");
  auto dropped = c->UploadLiveSyncInterview(ctx, {"src", "", "", "", tmp_.write("b.ogg", std::string(4 << 20, 'b'))});
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(IsOfflineError(dropped.error())) << dropped.error().message();
}

TEST_F(UploadTest, NotConnectedSendsNothing) {
  // No token was stored and the temporary directory belongs to this test alone, so the client
  // finds no login. Both upload calls must notice that before sending anything.
  auto c = newClient();
  auto path = tmp_.write("a.ogg", "x");
  auto iv = c->UploadLiveSyncInterview(ctx, {"src", "", "", "", path});
  ASSERT_FALSE(iv);
  EXPECT_TRUE(iv.error().is(ErrNotConnected()));
  EXPECT_TRUE(c->ImportCopilot(ctx, "i", "t", path, nullptr).error().is(ErrNotConnected()));
  EXPECT_TRUE(cloud().requests().empty());
}

}  // namespace
