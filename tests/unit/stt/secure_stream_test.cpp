// wss: the client streams through TLS when it trusts the proxy's certificate and
// refuses the connection when it does not.
#include <thread>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/process.hpp"
#include "stt/assemblyai_client.hpp"
#include "fixed_credential.hpp"
#include "temp_dir.hpp"

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// The server thread handles two connections in turn while the test calls Stream twice on one
// client and one queue. The first call runs without the new certificate among the trusted ones and
// must fail in the handshake; the second runs with it and must deliver the chunk that the first
// call left in the queue.
TEST(SecureStream, TrustedCertificateStreamsAndUntrustedIsRefused) {
  testsupport::TempDir tmp;
  std::string cert = tmp.file("cert.pem"), key = tmp.file("key.pem");
  // The alternative name matches the localhost in ProxyURL, so a host name check can succeed too.
  // With -nodes the key is stored unencrypted, and loading it below needs no passphrase.
  auto made = core::runCapture(core::Context(), {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                                                 "-days", "1", "-subj", "/CN=localhost", "-addext",
                                                 "subjectAltName=DNS:localhost"});
  ASSERT_TRUE(made && made->status.code == 0);

  ssl::context tls(ssl::context::tls_server);
  tls.use_certificate_chain_file(cert);
  tls.use_private_key_file(key, ssl::context::pem);
  net::io_context ioc;
  // Port 0 lets the kernel pick a free port, read back for ProxyURL. The acceptor listens as soon
  // as it is constructed, so the client may connect before the thread reaches accept.
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::vector<std::string> serverSaw;
  std::thread server([&] {
    for (int i = 0; i < 2; ++i) {
      tcp::socket socket(ioc);
      acceptor.accept(socket);
      websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), tls);
      beast::error_code ec;
      ws.next_layer().handshake(ssl::stream_base::server, ec);
      if (ec) {
        serverSaw.push_back("tls refused");
        continue;
      }
      ws.accept(ec);
      ws.text(true);
      ws.write(net::buffer(std::string(R"({"type":"Begin"})")), ec);
      beast::flat_buffer buf;
      ws.read(buf, ec);
      // buf holds just this one message, so the 3200-byte chunk is recorded as "audio 3200".
      serverSaw.push_back(ec ? "no audio" : "audio " + std::to_string(buf.size()));
      ws.close(websocket::close_code::normal, ec);
    }
  });

  core::FakeClock clock;
  auto client = stt::NewAssemblyAIClient("universal-streaming-english", 16000, 0, 0, 0, "en", 0);
  client->ProxyURL = "wss://localhost:" + std::to_string(acceptor.local_endpoint().port()) + "/v1/stt/ws";
  client->ProxyAuth = testsupport::fixedCredential("Bearer t");
  client->clock = &clock;
  stt::AudioQueue audio(4);
  // This single chunk serves both calls: had the refused call taken it, the second connection
  // would have nothing to send.
  ASSERT_TRUE(audio.tryPush(stt::AudioChunk(3200, 7)));

  auto refused = client->Stream(core::Context(), audio, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("connect STT proxy: tls handshake: ")) << refused.error().message();
  EXPECT_NE(refused.error().message().find("certificate verify failed"), std::string::npos);

  {
    // OpenSSL's default trust store honours SSL_CERT_FILE.
    testsupport::EnvGuard env({{"SSL_CERT_FILE", cert}});
    auto streamed = client->Stream(core::Context(), audio, nullptr);
    EXPECT_TRUE(streamed) << streamed.error().message();
  }
  // serverSaw is filled without a lock, so it may be read only after the join.
  server.join();
  EXPECT_EQ(serverSaw, (std::vector<std::string>{"tls refused", "audio 3200"}));
}

}  // namespace
