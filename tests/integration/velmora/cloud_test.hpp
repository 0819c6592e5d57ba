// Shared set-up of the cloud client tests: one dev cloud per test binary,
// reset before each test, and a client over a private token file.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "devcloud_fixture.hpp"
#include "temp_dir.hpp"
#include "velmora/client.hpp"
#include "velmora/token_store.hpp"

class CloudTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!cloud_) cloud_ = std::make_unique<testsupport::DevCloud>();
  }
  void SetUp() override { cloud_->reset(); }

  testsupport::DevCloud& cloud() { return *cloud_; }
  std::string tokenPath() const { return tmp_.path() + "/Velmorik/velmora-token-local.json"; }

  std::shared_ptr<velmora::Client> newClient(std::optional<velmora::HTTPOptions> http = std::nullopt) {
    auto c = velmora::Client::NewWithOptions(cloud_->apiURL(), cloud_->webURL(), tokenPath(), http);
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }

  // Stores a token issued by the dev cloud, expiring `expiresIn` from now.
  velmora::Token storeIssuedToken(std::chrono::seconds expiresIn = std::chrono::hours(1)) {
    auto issued = cloud_->issueTokens();
    velmora::Token t{issued["access_token"], issued["refresh_token"], std::chrono::system_clock::now() + expiresIn};
    EXPECT_TRUE(velmora::saveToken(tokenPath(), t));
    return t;
  }

  std::shared_ptr<velmora::Client> connectedClient(std::optional<velmora::HTTPOptions> http = std::nullopt) {
    storeIssuedToken();
    return newClient(http);
  }

  // The requests the dev cloud received at this raw path.
  nlohmann::ordered_json received(const std::string& path) { return cloud_->requests(path); }

  core::Context ctx;
  testsupport::TempDir tmp_;
  static inline std::unique_ptr<testsupport::DevCloud> cloud_;  // shared by the binary's tests, stopped at exit
};
