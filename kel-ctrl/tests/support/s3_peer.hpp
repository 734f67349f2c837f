#pragma once
// A loopback S3 peer for tests: s3rver (or an in-memory store) behind a gate that checks every
// request's SigV4 signature with the independent aws4 signer and refuses a wrong one with 403
// SignatureDoesNotMatch. Started per test program, stopped when the object goes.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kel_ctrl::test {

class S3Peer {
 public:
  struct Options {
    std::vector<std::string> buckets = {"b"};
    std::string access_key = "AKIDGATE0001";
    std::string secret = "gate/secret+key=0001";
    std::optional<std::string> session_token = std::nullopt;
    std::string region = "us-east-1";
    // Keys kept exactly as sent (s3rver refuses "//" keys); also serves the listing faults.
    bool memory = false;
    // Set: GET /__gate/container-credentials answers the gate's credentials to this
    // Authorization value, as a container credentials endpoint does.
    std::optional<std::string> container_token = std::nullopt;
  };

  // nullptr (with the reason on stderr) when the peer does not come up.
  static std::unique_ptr<S3Peer> start(Options options);
  static std::unique_ptr<S3Peer> start() { return start(Options{}); }

  ~S3Peer();
  S3Peer(const S3Peer&) = delete;
  S3Peer& operator=(const S3Peer&) = delete;

  const Options& options() const { return options_; }
  // http://127.0.0.1:<port>, the value for AWS_ENDPOINT_URL.
  std::string endpoint() const;

  // A pre-signed PUT URL of `key` (the query carries a stand-in signature).
  std::string upload_url(const std::string& key) const;

  // Another client's view of the bucket, signed by the gate itself.
  bool put(const std::string& key, const std::string& body, const std::string& bucket = "");
  std::optional<std::string> get(const std::string& key, const std::string& bucket = "");
  // `count` objects "<prefix><i>.txt" holding "<i>".
  bool put_many(const std::string& prefix, int count);
  // Signed requests that passed the gate, by method, "rejected", and "credentials" (answers of
  // the container credentials route).
  std::map<std::string, int> stats();
  void reset_stats();
  // The next `count` signed requests are answered with `status` and error `code`.
  void fail_next(int count, int status, const std::string& code);
  // The next object GET sends `bytes` bytes of the body, then drops the connection.
  void cut_next_body(std::size_t bytes);
  // Listing pages say "truncated" but carry no continuation token (memory store only).
  void truncate_without_token(bool on);
  // The next object GET sends `bytes` bytes of the body and the next PUT is read no further than
  // its first piece; then the peer says nothing more. stats()["held"] counts them.
  void hold_next(std::size_t bytes);

  // Kills the peer at once (SIGKILL, as a crash would) and reaps it; its stored objects stay.
  void kill();
  // Starts it again on the same port over the same store; false when it does not come up.
  bool restart();
  bool running() const { return pid_ > 0; }

  // The aws4 signer's Authorization header for each request (JSON array of objects with
  // method, host, path, headers, body_base64, region, access_key, secret, session_token).
  static std::vector<std::string> reference_signatures(const std::string& requests_json);

 private:
  S3Peer() = default;
  // Spawns the gate on `port` (0: one it picks) and waits for it to listen.
  bool launch(std::uint16_t port);
  std::string admin(const std::string& method, const std::string& path_and_query, const std::string& body = "");
  Options options_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path dir_;
};

}  // namespace kel_ctrl::test
