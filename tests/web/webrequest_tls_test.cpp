// TLS: a server whose certificate no authority vouches for is refused before any request is sent.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "web/WebRequest_Unit.h"
#include "web_test_support.h"

namespace melvane {
namespace {

// A TLS server on 127.0.0.1 with a freshly made self-signed certificate; it answers one
// connection and notes whether a request came through the handshake.
class SelfSignedTlsServer {
public:
    // X509_sign has to follow every field setter, because the signature covers the fields as they
    // are at that moment. The thread starts last, since ServeOne reads ctx_ and fd_ without a
    // lock.
    SelfSignedTlsServer() {
        key_ = EVP_EC_gen("P-256");
        cert_ = X509_new();
        X509_set_version(cert_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
        // The validity runs from an hour ago to an hour ahead, so the dates give the client no
        // reason to refuse.
        X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
        X509_set_pubkey(cert_, key_);
        X509_NAME* name = X509_get_subject_name(cert_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // Subject and issuer are the same name, and the key that signs is the one in the
        // certificate; that makes it self-signed.
        X509_set_issuer_name(cert_, name);
        X509_sign(cert_, key_, EVP_sha256());
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, cert_);
        SSL_CTX_use_PrivateKey(ctx_, key_);

        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is still 0, so the kernel picks a free one; getsockname reads it
        // back for port().
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd_, 4);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { ServeOne(); });
    }
    ~SelfSignedTlsServer() {
        // The flag must be set before the join, or a server that never got a connection would poll
        // forever. Only after the join may the socket and the context be released.
        stop_ = true;
        thread_.join();
        close(fd_);
        SSL_CTX_free(ctx_);
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    int port() const { return port_; }
    bool requestArrived() const { return requestArrived_.load(); }

private:
    void ServeOne() {
        pollfd p{fd_, POLLIN, 0};
        // poll returns 0 on a timeout, so stop_ is looked at about every 20 ms; a waiting
        // connection or an error ends the loop.
        while (!stop_ && poll(&p, 1, 20) == 0) {
        }
        if (stop_) return;
        const int client = accept(fd_, nullptr, nullptr);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) == 1) {
            char buffer[1024];
            // The flag needs decrypted bytes from the client, not just a connection: a client that
            // breaks off the handshake never gets this far.
            if (SSL_read(ssl, buffer, sizeof buffer) > 0) {
                requestArrived_ = true;
                const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                SSL_write(ssl, answer, sizeof answer - 1);
            }
        }
        SSL_free(ssl);
        close(client);
    }

    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> requestArrived_{false};
    std::thread thread_;
};

TEST(WebRequestTls, UntrustedCertificateIsRefused) {
    testing::ResetWebEnvironment();
    SelfSignedTlsServer server;
    TWebRequest request;
    std::stringstream body;
    std::string type;
    EXPECT_FALSE(request.WebRequest_stream("https://127.0.0.1:" + std::to_string(server.port()) + "/getState.php", "",
                                           false, false, nullptr, &body, type));
    EXPECT_EQ(request.ResponseCode(), -1);
    // This code tells a refused certificate from a failed connection, which would also leave no
    // response and no request.
    EXPECT_EQ(request.ErrorNumber(), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_FALSE(server.requestArrived());
    EXPECT_TRUE(body.str().empty());
}

}  // namespace
}  // namespace melvane
