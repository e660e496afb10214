// The link over TLS: a TLS front with a certificate made here passes the
// decrypted stream to a plain relay, and the link's certificate and host
// name checks decide whether it gets online.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "p2p/relay_net_fixture.h"
#include "p2p/socket_util.h"

namespace pt::p2p {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::experimental::as_tuple;
using testing::eventually;
using testing::Inbox;

// Deleter that lets `cert` in `Certificate` free its X509 through `std::unique_ptr`, so the
// certificate is released with the struct.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A self-signed P-256 certificate for the names in `alt_names`
// (e.g. "DNS:localhost").
struct Certificate {
  explicit Certificate(const char* alt_names) {
    // One P-256 key pair serves as the certificate's public key and signs it below, which makes
    // the certificate self-signed.
    key.reset(EVP_EC_gen("P-256"));
    cert.reset(X509_new());
    // Version value 2 means X.509 v3, which is needed for the subject alternative name extension
    // added below.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // The validity window runs from one hour before creation to one hour after, so the certificate
    // is already valid when the handshake checks it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("relay test"), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate needs.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // `alt_names` uses OpenSSL's config syntax; host name checks match against this extension, not
    // the "relay test" common name.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, alt_names);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    // Signing comes last because any field changed after signing would no longer match the
    // signature.
    X509_sign(cert.get(), key.get(), EVP_sha256());
  }

  // A client context that trusts this certificate and nothing else.
  std::shared_ptr<ssl::context> trusting() const {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    // The certificate is added to the store of a fresh client context, and no default verify paths
    // are loaded here.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context->native_handle()), cert.get());
    return context;
  }

  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  std::unique_ptr<X509, X509Free> cert;
};

// Accepts TLS with `certificate` and pipes each connection to the relay.
class TlsFront {
 public:
  // The front listens on an ephemeral loopback port (port 0), so `port()` must be read to find it;
  // decrypted bytes go to `relay_port` on the same loopback address.
  TlsFront(const asio::any_io_executor& executor, const Certificate& certificate,
           std::uint16_t relay_port)
      : context_(ssl::context::tls_server),
        acceptor_(listen_on(executor, {asio::ip::make_address("127.0.0.1"), 0}).take()),
        relay_port_(relay_port) {
    SSL_CTX_use_certificate(context_.native_handle(), certificate.cert.get());
    SSL_CTX_use_PrivateKey(context_.native_handle(), certificate.key.get());
    // The SNI callback gets `this` as its argument and records the name each client sends, which
    // the test compares with the URL's host.
    SSL_CTX_set_tlsext_servername_callback(context_.native_handle(), &TlsFront::on_name);
    SSL_CTX_set_tlsext_servername_arg(context_.native_handle(), this);
    asio::co_spawn(executor, accept_loop(), asio::detached);
  }
  // Closing the acceptor cancels the pending accept, so `accept_loop` can return; running `serve`
  // coroutines still use `context_` and `relay_port_`.
  ~TlsFront() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string server_name() {
    std::lock_guard lock(mutex_);
    return server_name_;
  }

 private:
  // This runs during a handshake on an io thread, while `server_name()` is called from the test
  // thread, so both take `mutex_`.
  static int on_name(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<TlsFront*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard lock(self->mutex_);
    // A client that sends no SNI gives a null name, which is stored as an empty string.
    self->server_name_ = name != nullptr ? name : "";
    // Every name is accepted; the callback only records it.
    return SSL_TLSEXT_ERR_OK;
  }

  template <class From, class To>
  static awaitable<void> pipe(From& from, To& to) {
    std::vector<std::uint8_t> chunk(16384);
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk),
                                                   as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(chunk.data(), n),
                                                            as_tuple(asio::use_awaitable));
      if (write_ec) break;
    }
    boost::system::error_code ignored;
    // Both sockets are closed so that the opposite pipe's pending read fails and that pipe ends
    // too; without this the paired `&&` below would never finish.
    to.lowest_layer().close(ignored);
    from.lowest_layer().close(ignored);
  }

  awaitable<void> serve(tcp::socket socket) {
    ssl::stream<tcp::socket> front(std::move(socket), context_);
    auto [ec] = co_await front.async_handshake(ssl::stream_base::server,
                                               as_tuple(asio::use_awaitable));
    // A failed handshake, such as a client rejecting the certificate, ends here before any relay
    // connection is opened, so refused links never count at the relay.
    if (ec) co_return;
    tcp::socket back(front.get_executor());
    auto [connect_ec] = co_await back.async_connect(
        {asio::ip::make_address("127.0.0.1"), relay_port_}, as_tuple(asio::use_awaitable));
    if (connect_ec) co_return;
    using namespace asio::experimental::awaitable_operators;
    // `&&` waits for both directions to finish.
    co_await (pipe(front, back) && pipe(back, front));
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await accept_next(acceptor_);
      // An empty result ends the loop, as happens once the acceptor is closed.
      if (!socket) co_return;
      // One strand per connection: its two pipes share the TLS stream.
      asio::co_spawn(asio::make_strand(acceptor_.get_executor()), serve(std::move(*socket)),
                     asio::detached);
    }
  }

  // Each `ssl::stream` made in `serve` refers to this context, so the front must outlive its
  // connections.
  ssl::context context_;
  tcp::acceptor acceptor_;
  std::uint16_t relay_port_;
  std::mutex mutex_;
  std::string server_name_;
};

using RelayTls = testing::RelayNetTest;

TEST_F(RelayTls, LinkGetsOnlineOnlyWithATrustedCertificateForItsHost) {
  server = start_server();
  const Certificate certificate("DNS:localhost");
  auto front = std::make_unique<TlsFront>(io_.get_executor(), certificate,
                                          server->local_endpoint().port());
  // The certificate names only "localhost", so `by_name` can pass the host name check and
  // `by_address` cannot.
  const auto by_name = make_relay_address("https", "localhost", front->port(), "/").take();
  const auto by_address = make_relay_address("https", "127.0.0.1", front->port(), "/").take();

  RelayLinkOptions trusting;
  trusting.tls = certificate.trusting();
  Inbox inbox;
  auto a = link_to(by_name, 1, &inbox, trusting);
  auto b = link_to(by_name, 2, nullptr, trusting);
  // Links 1 and 2 both go through the front, so each one's TLS handshake must succeed.
  ASSERT_TRUE(eventually([&] { return a->online() && b->online(); }));
  EXPECT_EQ(front->server_name(), "localhost");
  // The two bytes travel b → front → relay → front → a, and the inbox records the sender's id
  // first.
  b->send(a->id(), Bytes{5, 5});
  ASSERT_TRUE(eventually([&] { return inbox.size() == 1; }));
  EXPECT_EQ(inbox.packets()[0].first, b->id());

  // The system's trust store does not know this certificate; and a trusted
  // certificate for another name is refused too.
  auto untrusted = link_to(by_name, 3, nullptr);
  auto wrong_host = link_to(by_address, 4, nullptr, trusting);
  // A fixed wait is used here because there is no success to poll for.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(untrusted->online());
  EXPECT_FALSE(wrong_host->online());
  // Only the two trusted links reached the relay.
  EXPECT_EQ(server->links(), 2u);
  // The front goes once every piped connection has ended.
  for (auto& l : links_) l->close();
  links_.clear();
  ASSERT_TRUE(eventually([&] { return server->links() == 0; }));
  // This gives the pipe coroutines time to close their sockets before the front is destroyed.
  std::this_thread::sleep_for(100ms);
  front.reset();
}

}  // namespace
}  // namespace pt::p2p
