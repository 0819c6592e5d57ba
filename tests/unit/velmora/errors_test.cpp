// Error decoding of non-2xx answers and the unavailable/offline tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velmora/errors.hpp"

using namespace velmora;

namespace {

// The code comes from "code", or from "error" when that is missing, and is trimmed. With a code
// the text reads "velmora: CODE: description"; without one it reads "velmora: HTTP status:
// description". An empty body falls back to the reason phrase, so a bare 502 ends in "Bad
// Gateway".
TEST(DecodeHTTPError, BuildsCodeAndDescription) {
  struct Case {
    int status;
    const char* body;
    const char* code;
    const char* message;
  } cases[] = {
      {404, R"({"code":"NOT_FOUND","message":"folder missing"})", "NOT_FOUND", "velmora: NOT_FOUND: folder missing"},
      // Only a "code" member lets "error" stand in as the description; else the body does.
      {400, R"({"error":"invalid_grant"})", "invalid_grant", R"(velmora: invalid_grant: {"error":"invalid_grant"})"},
      {400, R"({"error":"slow_down","error_description":"poll slower"})", "slow_down", "velmora: slow_down: poll slower"},
      {409, R"({"code":" VERSION_CONFLICT ","error":"conflict"})", "VERSION_CONFLICT", "velmora: VERSION_CONFLICT: conflict"},
      {502, "", "", "velmora: HTTP 502: Bad Gateway"},
      {500, "  upstream exploded \n", "", "velmora: HTTP 500: upstream exploded"},
      {404, "404 page not found\n", "", "velmora: HTTP 404: 404 page not found"},
  };
  for (auto& c : cases) {
    auto e = decodeHTTPError(c.status, c.body);
    EXPECT_EQ(e.StatusCode, c.status) << c.body;
    EXPECT_EQ(e.Code, c.code) << c.body;
    EXPECT_EQ(e.message(), c.message) << c.body;
    EXPECT_EQ(e.error().message(), c.message);
  }
}

// Of the 70000 bytes, 65536 remain as the description. The body has no whitespace, so trimming
// cannot alter the count.
TEST(DecodeHTTPError, ReadsAtMost64KiB) {
  std::string body(70000, 'x');
  EXPECT_EQ(decodeHTTPError(500, body).Description.size(), 65536u);
}

// Both the status and the body count: the same page text under 500 is refused, and a JSON answer
// with only a "message" is refused even though it carries no code.
TEST(IsAPIUnavailable, OnlyPlain404Pages) {
  struct Case {
    int status;
    const char* body;
    bool want;
  } cases[] = {
      {404, "404 page not found", true},
      {404, "Not Found", true},
      {404, "<!DOCTYPE html><title>x</title>", true},
      {404, "<body><html>", true},
      {404, "", true},  // description falls back to the reason phrase "Not Found"
      {404, R"({"code":"NOT_FOUND","message":"folder missing"})", false},
      {404, R"({"message":"route missing"})", false},
      {500, "404 page not found", false},
  };
  for (auto& c : cases) {
    // Wrapping first proves that the decoded error is still recognised beneath added context.
    auto err = core::wrap("sync projects", decodeHTTPError(c.status, c.body).error());
    EXPECT_EQ(IsAPIUnavailable(err), c.want) << c.status << " " << c.body;
  }
}

// A default Status carries no error and so is not offline. Neither is a 502, since an HTTP answer
// means a server was reached.
TEST(IsOfflineError, NotConnectedTransportAndCallFailures) {
  EXPECT_FALSE(IsOfflineError(core::Status{}));
  EXPECT_TRUE(IsOfflineError(core::wrap("pull", ErrNotConnected())));
  // The text "timeout" says nothing about Velmora, so the NetworkError payload has to decide; in
  // the next check there is no payload and the text decides.
  EXPECT_TRUE(IsOfflineError(core::Error::withPayload("timeout", NetworkError{28, true})));
  EXPECT_TRUE(IsOfflineError(core::Error("sync: call Velmora: connection refused")));
  EXPECT_FALSE(IsOfflineError(decodeHTTPError(502, "").error()));
  EXPECT_FALSE(IsOfflineError(core::Error("velmora: folder id is required")));
}

// Identity survives two layers of wrapping, but a new error built from the same text does not
// match, so callers must test with is() and not compare messages.
TEST(ErrNotConnected, KeepsItsTextAndIdentity) {
  EXPECT_EQ(ErrNotConnected().message(),
            "velmora: not connected \u2014 open Settings and connect your Velmora account first");
  EXPECT_TRUE(core::wrap("a", core::wrap("b", ErrNotConnected())).is(ErrNotConnected()));
  EXPECT_FALSE(core::Error(ErrNotConnected().message()).is(ErrNotConnected()));
}

}  // namespace

namespace {

// The scheme and trailing slash are dropped and a port is kept when the URL has one. An empty base
// URL leaves out the "at ..." part altogether.
TEST(UnreachableMessage, NamesTheServiceByHostAndPort) {
  struct Case {
    const char* baseURL;
    const char* want;
  } cases[] = {
      {"http://localhost:8080", "Can't reach Velmora at localhost:8080. Check your connection and try again."},
      {"https://app.velmora.io/", "Can't reach Velmora at app.velmora.io. Check your connection and try again."},
      {"", "Can't reach Velmora. Check your connection and try again."},
  };
  for (auto& c : cases) EXPECT_EQ(UnreachableMessage(c.baseURL), c.want) << c.baseURL;
  // The transport text is recognised behind an operation prefix, here "SyncInterview: ".
  EXPECT_TRUE(IsTransportFailureText("SyncInterview: call Velmora: Couldn't connect to server"));
  EXPECT_FALSE(IsTransportFailureText("velmora: HTTP 502: Bad Gateway"));
}

}  // namespace
