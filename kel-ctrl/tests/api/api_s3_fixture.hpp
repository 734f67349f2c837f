#pragma once
// The sandbox API fixture with object storage on: the loopback S3 peer (one per test program)
// behind its signature gate, and the environment that points the manager at it.
#include <gtest/gtest.h>

#include "api/api_sandbox_fixture.hpp"
#include "support/s3_peer.hpp"

namespace kel_ctrl::test {

class S3SandboxApiTest : public SandboxApiTest {
 protected:
  static void SetUpTestSuite() { peer_ = S3Peer::start().release(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  ScopedEnv s3_on{"S3_ENABLED", "1"};
  ScopedEnv bucket{"S3_BUCKET", "b"};
  ScopedEnv endpoint{"AWS_ENDPOINT_URL", peer_ ? peer_->endpoint() : std::string()};
  ScopedEnv id{"AWS_ACCESS_KEY_ID", peer_ ? peer_->options().access_key : std::string()};
  ScopedEnv secret{"AWS_SECRET_ACCESS_KEY", peer_ ? peer_->options().secret : std::string()};
  ScopedEnv token{"AWS_SESSION_TOKEN", nullptr};
  ScopedEnv region{"AWS_REGION", nullptr};

  // Settings a test program changes in the state before the server starts.
  virtual void adjust(api::ApiState&) {}

  void SetUp() override {
    ASSERT_TRUE(peer_) << "the S3 peer did not start";
    SandboxApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(state.manager->state().s3_storage) << "object storage did not come up";
    server.reset();
    adjust(state);
    server.emplace(state);
    peer_->reset_stats();
  }

  static inline S3Peer* peer_ = nullptr;
};

}  // namespace kel_ctrl::test
