// An application wired to a private dev cloud and a private database, driven
// through the operation bindings as the interface drives it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "devcloud_fixture.hpp"
#include "recording_shell.hpp"
#include "storage/store.hpp"
#include "temp_dir.hpp"
#include "velmora/endpoint.hpp"
#include "velmora/token_store.hpp"

namespace synctest {

class SyncTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!cloud_) cloud_ = std::make_unique<testsupport::DevCloud>();
  }
  void SetUp() override {
    cloud_->reset();
    std::filesystem::create_directories(tmp_.file("data"));
    env_.set("XDG_CONFIG_HOME", tmp_.path());
    env_.set("VELMORA_LOCAL_HOST", cloud_->localHostSpec());
    env_.set("DB_PATH", dbPath());
    env_.set("RECORDINGS_DIR", tmp_.file("recordings"));
    app_.startup(&shell_);
  }

  std::string dbPath() const { return tmp_.file("data/velmora.sqlite"); }

  // A connected account: a token pair issued by the cloud and stored for the app.
  void connect() {
    auto issued = cloud_->issueTokens();
    auto endpoint = velmora::ActiveEndpoint().value();
    auto path = velmora::TokenPathForTarget(endpoint.ID).value();
    ASSERT_TRUE(velmora::saveToken(path, {issued["access_token"], issued["refresh_token"], {}}));
    app_.resetVelmoraClient();
  }
  void disconnect() { ASSERT_TRUE(app_.DisconnectVelmora()); }

  // Calls an operation through the bindings; the result, or the error text as {"error": ...}.
  using Args = std::vector<core::Json>;
  core::Json call(const std::string& op, const Args& args = {}) {
    auto r = bindings_.call(op, core::Json(args));
    if (!r.ok()) return core::Json{{"error", r.error}};
    return core::Json::parse(r.json);
  }
  core::Json ok(const std::string& op, const Args& args = {}) {
    auto r = call(op, args);
    EXPECT_FALSE(r.is_object() && r.contains("error")) << op << ": " << r.dump();
    return r;
  }
  std::string fails(const std::string& op, const Args& args = {}) {
    auto r = call(op, args);
    EXPECT_TRUE(r.is_object() && r.contains("error")) << op << " succeeded: " << r.dump();
    return r.value("error", "");
  }

  // A store over the app's database file (created when missing).
  storage::StorePtr store() {
    auto s = storage::OpenSQLite(dbPath());
    EXPECT_TRUE(s) << s.error().message();
    return *s;
  }
  std::vector<std::string> errorEvents() {
    std::vector<std::string> out;
    for (auto& e : shell_.eventsNamed("transcription:error")) out.push_back(e.payload.value("message", ""));
    return out;
  }
  core::Json cloudFolders() { return cloud_->admin("GET", "/__admin/folders"); }

  testsupport::TempDir tmp_;
  testsupport::EnvGuard env_;
  testsupport::RecordingShell shell_;
  app::App app_;
  app::Bindings bindings_ = app::makeBindings(app_);
  static inline std::unique_ptr<testsupport::DevCloud> cloud_;
};

}  // namespace synctest
