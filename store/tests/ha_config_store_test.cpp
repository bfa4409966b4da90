// ha_config_store_test.cpp: the config store client against a real etcd: URL reading, keys,
// the compare-and-put transaction, leases and their keep-alive, watches, moving to another
// endpoint, bounded waits when etcd is frozen, and TLS with client certificates.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <ostream>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "etcd_cluster.h"
#include "ha/config_store_url.h"
#include "ha/etcd_client.h"

namespace {

using namespace std::chrono_literals;
using qor::zvo::engine::ha::EtcdClient;
using qor::zvo::engine::ha::EtcdOptions;
using qor::zvo::engine::ha::KeyValue;
using qor::zvo::engine::ha::ParseConfigStoreUrl;
using qor::zvo::engine::ha::WatchEvent;
using Clock = std::chrono::steady_clock;

// ---- URLs ------------------------------------------------------------------------------------

struct UrlCase {
  const char* url;
  std::vector<std::string> endpoints;  // empty: refused
  const char* reason = "";             // part of the refusal's text
};

// Test names carry the URL, with what a test name cannot hold replaced.
void PrintTo(const UrlCase& c, std::ostream* out) {
  std::string name = c.url;
  for (char& ch : name) {
    if (!isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != ':' && ch != '-') ch = '_';
  }
  *out << "url_" << name;
}

class ConfigStoreUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ConfigStoreUrlTest, ReadsOrRefusesWithReason) {
  const UrlCase& c = GetParam();
  std::vector<std::string> endpoints = {"untouched"};
  std::string why;
  const bool ok = ParseConfigStoreUrl(c.url, &endpoints, &why);
  if (c.endpoints.empty()) {
    EXPECT_FALSE(ok) << c.url;
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_EQ(endpoints, std::vector<std::string>{"untouched"});  // nothing half-read
  } else {
    EXPECT_TRUE(ok) << why;
    EXPECT_EQ(endpoints, c.endpoints);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigStoreUrlTest,
    ::testing::Values(
        UrlCase{"etcd://127.0.0.1:2379", {"127.0.0.1:2379"}},
        UrlCase{"etcd://a.example:1,b-2.example:65535,[::1]:2379",
                {"a.example:1", "b-2.example:65535", "[::1]:2379"}},
        UrlCase{"", {}, "not of the form etcd://"},
        UrlCase{"http://127.0.0.1:2379", {}, "not of the form etcd://"},
        UrlCase{"tcp://127.0.0.1:2379", {}, "not of the form etcd://"},
        UrlCase{"ETCD://127.0.0.1:2379", {}, "not of the form etcd://"},
        UrlCase{"etcd://", {}, "names no endpoint"},
        UrlCase{"etcd://127.0.0.1", {}, "not HOST:PORT"},
        UrlCase{"etcd://127.0.0.1:", {}, "not HOST:PORT"},
        UrlCase{"etcd://:2379", {}, "not HOST:PORT"},
        UrlCase{"etcd://127.0.0.1:0", {}, "not HOST:PORT"},
        UrlCase{"etcd://127.0.0.1:65536", {}, "not HOST:PORT"},
        UrlCase{"etcd://127.0.0.1:99999999999", {}, "not HOST:PORT"},
        UrlCase{"etcd://127.0.0.1:2x79", {}, "not HOST:PORT"},
        UrlCase{"etcd://127.0.0.1:2379,", {}, "endpoint ''"},
        UrlCase{"etcd://,127.0.0.1:2379", {}, "endpoint ''"},
        UrlCase{"etcd://127.0.0.1:2379,,127.0.0.2:2379", {}, "endpoint ''"},
        UrlCase{"etcd://127.0.0.1:2379/v3", {}, "not HOST:PORT"},
        UrlCase{"etcd://127.0.0.1:2379/", {}, "not HOST:PORT"},
        UrlCase{"etcd://host/x:2379", {}, "not HOST:PORT"},
        UrlCase{"etcd://::1:2379", {}, "not HOST:PORT"},
        UrlCase{"etcd://[::1:2379", {}, "not HOST:PORT"},
        UrlCase{"etcd://[]:2379", {}, "not HOST:PORT"},
        UrlCase{"etcd://[zz]:2379", {}, "not HOST:PORT"},
        UrlCase{"etcd://ho st:2379", {}, "not HOST:PORT"},
        UrlCase{"etcd://127.0.0.1:2379,127.0.0.1:2379", {}, "twice"}));

TEST(EtcdClientOpen, RefusesBadUrlAndMissingTlsFilesWithReason) {
  std::string why;
  EtcdOptions options;
  options.url = "etcd://127.0.0.1:0";
  EXPECT_EQ(EtcdClient::Open(options, &why), nullptr);
  EXPECT_NE(why.find("not HOST:PORT"), std::string::npos) << why;

  options.url = "etcd://127.0.0.1:2379";
  options.tls = true;
  options.tls_paths.ca = "/nonexistent/ca.pem";
  options.tls_paths.cert = "/nonexistent/cert.pem";
  options.tls_paths.key = "/nonexistent/key.pem";
  why.clear();
  EXPECT_EQ(EtcdClient::Open(options, &why), nullptr);
  EXPECT_NE(why.find("config store TLS"), std::string::npos) << why;
  EXPECT_NE(why.find("cannot be read"), std::string::npos) << why;

  options.tls = false;
  options.call_timeout = 0ms;
  EXPECT_EQ(EtcdClient::Open(options, &why), nullptr);
}

// ---- against one member ------------------------------------------------------------------------

class EtcdClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    cluster_ = zvo_test::EtcdCluster::Start(1, &why);
    ASSERT_NE(cluster_, nullptr) << why;
    client_ = Open(cluster_->ClientOptions());
    ASSERT_NE(client_, nullptr);
  }

  static std::shared_ptr<EtcdClient> Open(EtcdOptions options) {
    std::string why;
    auto client = EtcdClient::Open(options, &why);
    EXPECT_NE(client, nullptr) << why;
    return client;
  }

  std::unique_ptr<zvo_test::EtcdCluster> cluster_;
  std::shared_ptr<EtcdClient> client_;
};

TEST_F(EtcdClientTest, KeysPutGetDeleteAndPrefix) {
  std::string why;
  int64_t first = 0, second = 0;
  ASSERT_TRUE(client_->Put("/zvo/a", "one", 0, &why, &first)) << why;
  ASSERT_TRUE(client_->Put("/zvo/b", std::string("t\0o", 3), 0, &why, &second)) << why;
  ASSERT_TRUE(client_->Put("/zvp", "outside the prefix", 0, &why)) << why;
  EXPECT_GT(second, first);

  KeyValue kv;
  bool found = false;
  ASSERT_TRUE(client_->Get("/zvo/b", &kv, &found, &why)) << why;
  ASSERT_TRUE(found);
  EXPECT_EQ(kv.value, std::string("t\0o", 3));  // bytes, not C strings
  EXPECT_EQ(kv.create_revision, second);
  EXPECT_EQ(kv.version, 1);

  int64_t overwritten = 0;
  ASSERT_TRUE(client_->Put("/zvo/a", "uno", 0, &why, &overwritten)) << why;
  ASSERT_TRUE(client_->Get("/zvo/a", &kv, &found, &why)) << why;
  EXPECT_EQ(kv.value, "uno");
  EXPECT_EQ(kv.create_revision, first);  // a change keeps the creation revision
  EXPECT_EQ(kv.mod_revision, overwritten);
  EXPECT_EQ(kv.version, 2);

  std::vector<KeyValue> kvs;
  ASSERT_TRUE(client_->GetPrefix("/zvo/", &kvs, &why)) << why;
  ASSERT_EQ(kvs.size(), 2u);
  EXPECT_EQ(kvs[0].key, "/zvo/a");
  EXPECT_EQ(kvs[1].key, "/zvo/b");

  bool deleted = false;
  ASSERT_TRUE(client_->Delete("/zvo/a", &deleted, &why)) << why;
  EXPECT_TRUE(deleted);
  ASSERT_TRUE(client_->Delete("/zvo/a", &deleted, &why)) << why;
  EXPECT_FALSE(deleted);
  ASSERT_TRUE(client_->Get("/zvo/a", &kv, &found, &why)) << why;
  EXPECT_FALSE(found);
}

TEST_F(EtcdClientTest, CompareAndPutOnCreateRevision) {
  std::string why;
  bool succeeded = false, found = false;
  KeyValue current;
  int64_t created = 0;
  ASSERT_TRUE(client_->PutIfCreateRevision("/k", 0, "first", 0, &succeeded, &current, &found,
                                           &why, &created))
      << why;
  EXPECT_TRUE(succeeded);

  // A second create-if-absent loses and is told who holds the key.
  ASSERT_TRUE(client_->PutIfCreateRevision("/k", 0, "second", 0, &succeeded, &current, &found,
                                           &why))
      << why;
  EXPECT_FALSE(succeeded);
  ASSERT_TRUE(found);
  EXPECT_EQ(current.value, "first");
  EXPECT_EQ(current.create_revision, created);

  // The holder of the creation revision may change it; a stale holder may not.
  ASSERT_TRUE(client_->PutIfCreateRevision("/k", created, "first, changed", 0, &succeeded,
                                           &current, &found, &why))
      << why;
  EXPECT_TRUE(succeeded);
  ASSERT_TRUE(client_->DeleteIfCreateRevision("/k", created - 1, &succeeded, &why)) << why;
  EXPECT_FALSE(succeeded);
  KeyValue kv;
  ASSERT_TRUE(client_->Get("/k", &kv, &found, &why)) << why;
  ASSERT_TRUE(found);
  EXPECT_EQ(kv.value, "first, changed");
  ASSERT_TRUE(client_->DeleteIfCreateRevision("/k", created, &succeeded, &why)) << why;
  EXPECT_TRUE(succeeded);

  // Recreated, the key has a newer creation revision: the old holder's compare fails.
  ASSERT_TRUE(client_->PutIfCreateRevision("/k", 0, "third", 0, &succeeded, &current, &found,
                                           &why))
      << why;
  EXPECT_TRUE(succeeded);
  ASSERT_TRUE(client_->DeleteIfCreateRevision("/k", created, &succeeded, &why)) << why;
  EXPECT_FALSE(succeeded);
}

TEST_F(EtcdClientTest, ManyCreateIfAbsentRacersExactlyOneWins) {
  constexpr int kRacers = 8;
  std::atomic<int> winners{0}, errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] {
      std::string why;
      bool succeeded = false, found = false;
      KeyValue current;
      if (!client_->PutIfCreateRevision("/race", 0, std::to_string(i), 0, &succeeded, &current,
                                        &found, &why)) {
        ++errors;
      } else if (succeeded) {
        ++winners;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(winners.load(), 1);
}

TEST_F(EtcdClientTest, LeaseKeepsKeyUntilRevokedAndKeepAliveSeesItGone) {
  std::string why;
  int64_t lease = 0, ttl = 0;
  ASSERT_TRUE(client_->LeaseGrant(2, &lease, &ttl, &why)) << why;
  EXPECT_NE(lease, 0);
  EXPECT_GE(ttl, 2);
  ASSERT_TRUE(client_->Put("/leased", "v", lease, &why)) << why;
  KeyValue kv;
  bool found = false;
  ASSERT_TRUE(client_->Get("/leased", &kv, &found, &why)) << why;
  ASSERT_TRUE(found);
  EXPECT_EQ(kv.lease, lease);

  auto keep_alive = client_->KeepAlive(lease);
  // Renewed past the first TTL: the key is still there.
  const auto until = Clock::now() + std::chrono::seconds(ttl) + 1s;
  while (Clock::now() < until) {
    int64_t renewed = 0;
    ASSERT_TRUE(keep_alive->Renew(Clock::now() + 2s, &renewed, &why)) << why;
    EXPECT_GT(renewed, 0);
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(client_->Get("/leased", &kv, &found, &why)) << why;
  EXPECT_TRUE(found);

  ASSERT_TRUE(client_->LeaseRevoke(lease, &why)) << why;
  ASSERT_TRUE(client_->Get("/leased", &kv, &found, &why)) << why;
  EXPECT_FALSE(found);
  int64_t renewed = 1;
  ASSERT_TRUE(keep_alive->Renew(Clock::now() + 2s, &renewed, &why)) << why;
  EXPECT_LE(renewed, 0);  // the server says the lease is gone
  EXPECT_TRUE(client_->LeaseRevoke(lease, &why)) << why;  // revoking twice is no error
  EXPECT_FALSE(client_->LeaseGrant(0, &lease, &ttl, &why));
}

TEST_F(EtcdClientTest, UnrenewedLeaseExpiresAndTakesItsKey) {
  std::string why;
  int64_t lease = 0, ttl = 0;
  ASSERT_TRUE(client_->LeaseGrant(2, &lease, &ttl, &why)) << why;
  ASSERT_TRUE(client_->Put("/expiring", "v", lease, &why)) << why;
  const auto until = Clock::now() + std::chrono::seconds(ttl * 4);
  bool found = true;
  while (found && Clock::now() < until) {
    std::this_thread::sleep_for(200ms);
    KeyValue kv;
    ASSERT_TRUE(client_->Get("/expiring", &kv, &found, &why)) << why;
  }
  EXPECT_FALSE(found);
}

// What a watch delivered, for the test thread to wait on.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<WatchEvent> events;
  int resyncs = 0;

  bool AwaitCount(size_t count, std::chrono::seconds within) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, within, [&] { return events.size() >= count; });
  }
  void Add(const std::vector<WatchEvent>& batch) {
    std::lock_guard<std::mutex> lock(mutex);
    events.insert(events.end(), batch.begin(), batch.end());
    changed.notify_all();
  }
};

TEST_F(EtcdClientTest, WatchSeesPrefixChangesInOrderAndStopsCleanly) {
  std::string why;
  int64_t before = 0;
  ASSERT_TRUE(client_->Put("/w/early", "before the watch", 0, &why, &before)) << why;
  Seen seen;
  // From the revision of the early put on: it is delivered too, though it came first.
  auto watch = client_->Watch("/w/", true, before,
                              [&](const std::vector<WatchEvent>& batch, int64_t) { seen.Add(batch); });
  ASSERT_TRUE(client_->Put("/w/a", "1", 0, &why)) << why;
  ASSERT_TRUE(client_->Put("/x/outside", "not watched", 0, &why)) << why;
  ASSERT_TRUE(client_->Put("/w/a", "2", 0, &why)) << why;
  bool deleted = false;
  ASSERT_TRUE(client_->Delete("/w/a", &deleted, &why)) << why;
  ASSERT_TRUE(seen.AwaitCount(4, 10s));
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    ASSERT_EQ(seen.events.size(), 4u);
    EXPECT_EQ(seen.events[0].kv.key, "/w/early");
    EXPECT_EQ(seen.events[1].kv.value, "1");
    EXPECT_EQ(seen.events[2].kv.value, "2");
    EXPECT_EQ(seen.events[3].type, WatchEvent::kDelete);
    EXPECT_EQ(seen.events[3].kv.key, "/w/a");
    for (size_t i = 1; i < seen.events.size(); ++i) {
      EXPECT_GT(seen.events[i].kv.mod_revision, seen.events[i - 1].kv.mod_revision);
    }
  }
  // Stop ends the open stream at once and no callback runs after it.
  const auto stop_started = Clock::now();
  watch->Stop();
  EXPECT_LT(Clock::now() - stop_started, 5s);
  ASSERT_TRUE(client_->Put("/w/late", "after stop", 0, &why)) << why;
  std::this_thread::sleep_for(300ms);
  std::lock_guard<std::mutex> lock(seen.mutex);
  EXPECT_EQ(seen.events.size(), 4u);
}

TEST_F(EtcdClientTest, WatchResumesWithoutLossAcrossAnEtcdRestart) {
  std::string why;
  Seen seen;
  auto watch = client_->Watch("/r", false, 0,
                              [&](const std::vector<WatchEvent>& batch, int64_t) { seen.Add(batch); });
  // The watch is in place once an event made after it arrives.
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until && !seen.AwaitCount(1, 1s)) {
    ASSERT_TRUE(client_->Put("/r", "0", 0, &why)) << why;
  }
  ASSERT_TRUE(seen.AwaitCount(1, 1s));
  size_t base = 0;
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    base = seen.events.size();
  }
  cluster_->Kill(0);
  ASSERT_TRUE(cluster_->Restart(0, &why)) << why;
  ASSERT_TRUE(cluster_->AwaitReady(30s, &why)) << why;
  // Written right after the restart, before the watch can have come back: still delivered.
  ASSERT_TRUE(client_->Put("/r", "1", 0, &why)) << why;
  ASSERT_TRUE(client_->Put("/r", "2", 0, &why)) << why;
  ASSERT_TRUE(seen.AwaitCount(base + 2, 20s));
  std::lock_guard<std::mutex> lock(seen.mutex);
  EXPECT_EQ(seen.events[base].kv.value, "1");
  EXPECT_EQ(seen.events[base + 1].kv.value, "2");
}

TEST_F(EtcdClientTest, MovesPastADeadEndpoint) {
  // The first endpoint has nobody listening; calls move on to the live one.
  EtcdOptions options = cluster_->ClientOptions();
  options.url = "etcd://127.0.0.1:" + std::to_string(zvo_test::FreeLoopbackPort()) + "," +
                cluster_->Endpoint(0);
  options.call_timeout = 1000ms;
  auto client = Open(options);
  ASSERT_NE(client, nullptr);
  std::string why;
  ASSERT_TRUE(client->Put("/moved", "v", 0, &why)) << why;
  EXPECT_EQ(client->CurrentEndpoint(), 1u);
  KeyValue kv;
  bool found = false;
  ASSERT_TRUE(client->Get("/moved", &kv, &found, &why)) << why;
  EXPECT_TRUE(found);
  int64_t lease = 0, ttl = 0;
  ASSERT_TRUE(client->LeaseGrant(5, &lease, &ttl, &why)) << why;
  int64_t renewed = 0;
  EXPECT_TRUE(client->KeepAlive(lease)->Renew(Clock::now() + 3s, &renewed, &why)) << why;
  EXPECT_GT(renewed, 0);
}

TEST_F(EtcdClientTest, FrozenEtcdGivesErrorsWithinTheDeadlinesNotHangs) {
  EtcdOptions options = cluster_->ClientOptions();
  options.call_timeout = 500ms;
  auto client = Open(options);
  ASSERT_NE(client, nullptr);
  std::string why;
  int64_t lease = 0, ttl = 0;
  ASSERT_TRUE(client->LeaseGrant(5, &lease, &ttl, &why)) << why;
  auto keep_alive = client->KeepAlive(lease);
  int64_t renewed = 0;
  ASSERT_TRUE(keep_alive->Renew(Clock::now() + 2s, &renewed, &why)) << why;

  cluster_->Pause(0);
  auto started = Clock::now();
  KeyValue kv;
  bool found = false;
  EXPECT_FALSE(client->Get("/k", &kv, &found, &why));
  EXPECT_FALSE(why.empty());
  EXPECT_FALSE(client->Put("/k", "v", 0, &why));
  EXPECT_LT(Clock::now() - started, 5s);  // two calls of 500 ms each, with room
  started = Clock::now();
  EXPECT_FALSE(keep_alive->Renew(Clock::now() + 700ms, &renewed, &why));
  EXPECT_LT(Clock::now() - started, 3s);
  cluster_->Resume(0);

  // Service comes back by itself: the same client and keep-alive work again.
  const auto until = Clock::now() + 20s;
  bool back = false;
  while (!back && Clock::now() < until) {
    back = client->Get("/k", &kv, &found, &why) &&
           keep_alive->Renew(Clock::now() + 2s, &renewed, &why) && renewed > 0;
  }
  EXPECT_TRUE(back) << why;
}

// ---- TLS ---------------------------------------------------------------------------------------

class EtcdTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zvo-etcd-tls-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const std::string d = dir_;
    std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    const std::string script =
        "set -e; cd " + d + "; exec >openssl.log 2>&1;"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca;"
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf;"
        "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /CN=meta;"
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2;"
        "printf 'secret phrase\\n' > client.pass;"
        "openssl pkey -in client.key -aes256 -passout pass:'secret phrase' -out client.enc.key;"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=other";
    ASSERT_EQ(std::system(("bash -c \"" + script + "\"").c_str()), 0) << "see " << d << "/openssl.log";
    tls_.ca = d + "/ca.pem";
    tls_.server_cert = d + "/server.pem";
    tls_.server_key = d + "/server.key";
    tls_.client_cert = d + "/client.pem";
    tls_.client_key = d + "/client.key";
    std::string why;
    cluster_ = zvo_test::EtcdCluster::Start(1, &why, &tls_);
    ASSERT_NE(cluster_, nullptr) << why;
  }
  void TearDown() override {
    cluster_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // True when a client with `options` can write a key.
  static bool Writes(const EtcdOptions& options, std::string* why) {
    auto client = EtcdClient::Open(options, why);
    return client && client->Put("/tls", "v", 0, why);
  }

  std::string dir_;
  zvo_test::EtcdTls tls_;
  std::unique_ptr<zvo_test::EtcdCluster> cluster_;
};

TEST_F(EtcdTlsTest, ClientCertificateRequiredAndEncryptedKeyRead) {
  std::string why;
  EtcdOptions options = cluster_->ClientOptions();
  options.call_timeout = 1000ms;
  EXPECT_TRUE(Writes(options, &why)) << why;

  // The key encrypted, its passphrase in a file.
  EtcdOptions encrypted = options;
  encrypted.tls_paths.key = dir_ + "/client.enc.key";
  encrypted.tls_paths.key_pass = dir_ + "/client.pass";
  EXPECT_TRUE(Writes(encrypted, &why)) << why;
  encrypted.tls_paths.key_pass.clear();
  EXPECT_EQ(EtcdClient::Open(encrypted, &why), nullptr);  // no passphrase: a clear refusal
  EXPECT_NE(why.find("passphrase"), std::string::npos) << why;

  // No TLS, or a certificate the cluster's CA did not sign: refused.
  EtcdOptions plain = options;
  plain.tls = false;
  EXPECT_FALSE(Writes(plain, &why));
  EtcdOptions stranger = options;
  stranger.tls_paths.cert = dir_ + "/other.pem";
  stranger.tls_paths.key = dir_ + "/other.key";
  EXPECT_FALSE(Writes(stranger, &why));
  // A client that does not trust the server's CA refuses the server.
  EtcdOptions distrustful = options;
  distrustful.tls_paths.ca = dir_ + "/other.pem";
  EXPECT_FALSE(Writes(distrustful, &why));
}

}  // namespace
