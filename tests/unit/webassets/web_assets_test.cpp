// The embedded web UI: every built file is served byte for byte under its path,
// with a content type the browser accepts, and the page's own references resolve.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/web_assets.hpp"

namespace fs = std::filesystem;
using ::testing::StartsWith;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

TEST(WebAssets, EmbedsEveryBuiltFileByteForByte) {
  const fs::path dist = VELMORA_UI_DIST;
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string path = "/" + entry.path().lexically_relative(dist).generic_string();
    const webassets::Asset* asset = webassets::find(path);
    ASSERT_NE(asset, nullptr) << path;
    EXPECT_EQ(asset->path, path);
    EXPECT_TRUE(asset->body == slurp(entry.path())) << path << " differs from the built file";
  }
  EXPECT_GT(files, 1);  // the page and at least its script
}

TEST(WebAssets, RootAndQueriesServeThePage) {
  for (std::string_view path : {"/", "/index.html", "/?token=abc123", "", "/index.html#top"}) {
    const webassets::Asset* asset = webassets::find(path);
    ASSERT_NE(asset, nullptr) << path;
    EXPECT_EQ(asset->path, "/index.html") << path;
    EXPECT_EQ(asset->contentType, "text/html; charset=utf-8") << path;
  }
}

TEST(WebAssets, ScriptsAndStylesThePageNamesAreServedWithTheirTypes) {
  const std::string page(webassets::find("/")->body);
  const std::regex ref(R"((?:src|href)="(/[^"]+\.(js|css))\")");
  int refs = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), ref); it != std::sregex_iterator(); ++it) {
    ++refs;
    const webassets::Asset* asset = webassets::find((*it)[1].str());
    ASSERT_NE(asset, nullptr) << (*it)[1];
    EXPECT_THAT(std::string(asset->contentType), StartsWith((*it)[2] == "js" ? "text/javascript" : "text/css"));
  }
  EXPECT_GE(refs, 1);
}

// Browsers ask for the page's icon on every load; it is the application's own icon.
TEST(WebAssets, TheFaviconThePageNamesIsTheAppIcon) {
  const std::string page(webassets::find("/")->body);
  EXPECT_THAT(page, ::testing::HasSubstr(R"(<link rel="icon" type="image/svg+xml" href="/favicon.svg")"));
  const webassets::Asset* icon = webassets::find("/favicon.svg");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->contentType, "image/svg+xml");
  EXPECT_TRUE(icon->body == slurp(VELMORA_APP_ICON));
}

TEST(WebAssets, UnknownPathsAreNotFound) {
  for (std::string_view path : {"/missing.js", "/assets", "/assets/", "index.html", "/../index.html"}) {
    EXPECT_EQ(webassets::find(path), nullptr) << path;
  }
}
