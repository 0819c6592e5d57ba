// Opening a recording for serving: only a regular file whose opened descriptor
// lies inside the recordings folder, and never a wait on a FIFO.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "shell/web/recording_file.hpp"
#include "temp_dir.hpp"

namespace {

TEST(RecordingFile, OpensOnlyARegularFileInsideTheFolder) {
  testsupport::TempDir dir;
  const auto rec = dir.file("recordings");
  dir.write("recordings/call.ogg", "ogg bytes");
  dir.write("recordings/real/call.wav", "wav bytes");
  dir.write("outside/call.ogg", "not ours");
  // Opening a FIFO to read normally waits for a writer. None ever comes here, so an open that
  // waited would hang the test.
  ASSERT_EQ(::mkfifo((rec + "/pipe.ogg").c_str(), 0600), 0);
  // Four links: one to a file inside the folder, one to a folder outside it, one to a folder
  // inside it, and one to the recordings folder itself.
  std::filesystem::create_symlink(rec + "/call.ogg", rec + "/link.ogg");
  std::filesystem::create_symlink(dir.file("outside"), rec + "/away");
  std::filesystem::create_symlink(rec + "/real", rec + "/near");
  std::filesystem::create_symlink(rec, dir.file("recordings-link"));

  // A link as the last part of the path is refused even when its target is inside. A link among
  // the folders is followed and judged by where it ends, so "near" passes and "away" does not. The
  // recordings folder may itself be given through a link, on either side.
  struct Case {
    std::string path, folder;
    std::string error;  // empty: opened
    std::string contentType;
  } cases[] = {
      {rec + "/call.ogg", rec, "", "audio/ogg"},
      {rec + "/near/call.wav", rec, "", "audio/wav"},  // a folder link that stays inside
      {rec + "/call.ogg", dir.file("recordings-link"), "", "audio/ogg"},
      {dir.file("recordings-link/call.ogg"), rec, "", "audio/ogg"},
      {rec + "/link.ogg", rec, "recording file is a link", ""},
      {rec + "/away/call.ogg", rec, "recording file is outside the recordings folder", ""},
      {dir.file("outside/call.ogg"), rec, "recording file is outside the recordings folder", ""},
      {rec + "/pipe.ogg", rec, "recording file is not a regular file", ""},
      {rec, rec, "recording file is not a regular file", ""},
      {rec + "/gone.ogg", rec, "recording file missing", ""},
      {rec + "/call.ogg", dir.file("no-such-folder"), "recordings folder unavailable", ""},
      {rec + "/call.ogg", "", "recordings folder unavailable", ""},
  };
  for (const auto& c : cases) {
    auto f = shell::web::RecordingFile::open(c.path, c.folder);
    if (c.error.empty()) {
      ASSERT_TRUE(f) << c.path << ": " << f.error().message();
      EXPECT_EQ(f->contentType(), c.contentType) << c.path;
      // Both recordings hold exactly nine bytes, "ogg bytes" and "wav bytes", so one size fits
      // every case that opens.
      EXPECT_EQ(f->size(), 9u) << c.path;
      char first[3] = {};
      // Reads at offset 0 without moving the file position, which shows the descriptor is open for
      // reading.
      EXPECT_EQ(::pread(f->fd(), first, 3, 0), 3) << c.path;
    } else {
      ASSERT_FALSE(f) << c.path;
      EXPECT_EQ(f.error().message(), c.error) << c.path;
    }
  }
}

}  // namespace
