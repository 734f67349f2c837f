/*
 * Keeps sandbox files and archives as objects in one S3 bucket, as coroutines over a client whose
 * calls block. An operation builds its key or takes it ready-made, runs the client on a small
 * shared thread pool and turns a failure into an AppError. Downloads are written to a temporary
 * file first and are renamed into place or unpacked only once the whole body has arrived.
 * from_env() decides whether storage is used at all; open_bucket() puts credentials, client and
 * storage together and probes the bucket.
 */
#include "storage/s3/s3_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "runtime/blocking.hpp"
#include "storage/archive.hpp"
#include "utils/beneath.hpp"
#include "utils/data_dir.hpp"
#include "utils/debug_quote.hpp"
#include "utils/fd_io.hpp"
#include "utils/last_error.hpp"
#include "utils/part_file.hpp"
#include "utils/unicode_text.hpp"
#include "utils/uuid.hpp"
#include "utils/write_behind.hpp"

namespace kel_ctrl::s3_storage {
namespace {

namespace fs = std::filesystem;
using storage::s3::S3ClientError;
using utils::debug_quoted;

// Shared by all S3Storage objects in the process and built on first use. A transfer holds one
// thread from start to end, local file writes included, so with four running a fifth waits.
boost::asio::thread_pool& transfer_pool() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

// Callers pass lambdas that capture by reference: g++ 12 mishandles lambdas that own captures
// inside coroutines, and the caller awaits the work, so its locals outlive it.
template <class F>
auto on_pool(F fn) {
  return runtime::blocking(transfer_pool(), std::move(fn));
}

std::string quoted(const fs::path& p) { return debug_quoted(p.string()); }

// Keys are plain strings, so without this "/work" and "work" would name different objects.
std::string_view strip_leading_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

using utils::last_error;

using utils::env_text;

// A name from a listing that must stay inside the mount: not absolute, no ".." component.
bool escapes(std::string_view name) {
  // Only a whole ".." component counts: "..a" passes, while "a/../b" is refused even though it
  // would stay inside.
  if (name.starts_with('/')) return true;
  for (const auto& part : fs::path(name))
    if (part == "..") return true;
  return false;
}

}  // namespace

S3Storage::S3Storage(std::string bucket, std::shared_ptr<const storage::s3::S3Client> client)
    : bucket_(std::move(bucket)), client_(std::move(client)) {}

// Sandbox "sb1", mount "/work" and file "/a.txt" give "sb1/work/a.txt". Only leading slashes are
// removed; inner and trailing ones stay part of the key.
std::string S3Storage::build_s3_key(std::string_view sandbox_id, std::string_view mount_path,
                                    std::string_view file_path) {
  return fmt::format("{}/{}/{}", sandbox_id, strip_leading_slashes(mount_path), strip_leading_slashes(file_path));
}

// The closing slash keeps a listing of "/work" from also matching "/workspace". The stripping must
// match build_s3_key(), or uploaded files would not be found under their mount.
std::string S3Storage::mount_prefix(std::string_view sandbox_id, std::string_view mount_path) {
  return fmt::format("{}/{}/", sandbox_id, strip_leading_slashes(mount_path));
}

// Never reports failure to the caller: an unreachable bucket is only logged, and later operations
// return their own errors.
boost::asio::awaitable<void> S3Storage::probe() {
  // The copy keeps the client alive for the pool thread. The lambda still reads bucket_ through
  // this, so the S3Storage must outlive the coroutine, here and in the other operations.
  auto client = client_;
  auto probed = co_await on_pool([&] { return client->head_bucket(bucket_); });
  if (probed) {
    spdlog::info("S3 storage initialized with bucket: {}", bucket_);
  } else {
    spdlog::warn("Could not verify S3 bucket access: {}. Continuing anyway.", probed.error().debug());
  }
}

boost::asio::awaitable<Result<void>> S3Storage::upload_file(std::string sandbox_id, std::string mount_path,
                                                            std::string file_path, std::string content) {
  const std::string key = build_s3_key(sandbox_id, mount_path, file_path);
  spdlog::info("Uploading file to S3: bucket={}, key={}", bucket_, key);
  auto client = client_;
  // The content is moved out of the coroutine's own parameter, so a large body is not copied; it
  // must not be used after this.
  auto put = co_await on_pool([&] { return client->put_object(bucket_, key, std::move(content)); });
  if (!put) {
    spdlog::error("Failed to upload file to S3: {}", put.error().debug());
    co_return std::unexpected(AppError::s3_error(fmt::format("Failed to upload file: {}", put.error().debug())));
  }
  spdlog::info("Successfully uploaded file to S3: {}", key);
  co_return ok();
}

// S3 itself also reports success for a key that does not exist, so success here does not prove
// that the file was there.
boost::asio::awaitable<Result<void>> S3Storage::delete_file(std::string sandbox_id, std::string mount_path,
                                                            std::string file_path) {
  const std::string key = build_s3_key(sandbox_id, mount_path, file_path);
  spdlog::info("Deleting file from S3: bucket={}, key={}", bucket_, key);
  auto client = client_;
  auto done = co_await on_pool([&] { return client->delete_object(bucket_, key); });
  if (!done) {
    spdlog::error("Failed to delete file from S3: {}", done.error().debug());
    co_return std::unexpected(AppError::s3_error(fmt::format("Failed to delete file: {}", done.error().debug())));
  }
  spdlog::info("Successfully deleted file from S3: {}", key);
  co_return ok();
}

boost::asio::awaitable<Result<std::vector<std::string>>> S3Storage::list_files(std::string sandbox_id,
                                                                               std::string mount_path) {
  const std::string prefix = mount_prefix(sandbox_id, mount_path);
  spdlog::info("Listing files from S3: bucket={}, prefix={}", bucket_, prefix);
  auto client = client_;
  auto listed = co_await on_pool([&]() -> storage::s3::S3Result<std::vector<std::string>> {
    std::vector<std::string> names;
    // Empty for the first page, then the token of the page before. The whole loop is one pool job,
    // and a failing page discards the names gathered so far.
    std::optional<std::string> token;
    for (;;) {
      auto page = client->list_objects_v2(bucket_, prefix, token);
      if (!page) return std::unexpected(std::move(page).error());
      // Names are returned relative to the prefix: with "sb1/work/", the key "sb1/work/a/b.txt"
      // becomes "a/b.txt". A key equal to the prefix becomes an empty name, which
      // sync_directory_from_s3() treats as a folder marker.
      for (auto& key : page->keys)
        if (key.starts_with(prefix)) names.push_back(key.substr(prefix.size()));
      if (!page->is_truncated) break;
      // A truncated page without a token would list the first page again, forever.
      if (!page->next_continuation_token) {
        return std::unexpected(S3ClientError{S3ClientError::Kind::Body,
                                             "the listing is marked truncated but carries no continuation token"});
      }
      token = std::move(page->next_continuation_token);
    }
    return names;
  });
  if (!listed) {
    spdlog::error("Failed to list files from S3: {}", listed.error().debug());
    co_return std::unexpected(AppError::s3_error(fmt::format("Failed to list files: {}", listed.error().debug())));
  }
  spdlog::info("Found {} files in S3 for prefix: {}", listed->size(), prefix);
  co_return std::move(*listed);
}

// Fetches the listed names one after another and stops at the first failure; files already put in
// place stay. Local files without a matching object are left alone.
boost::asio::awaitable<Result<void>> S3Storage::sync_directory_from_s3(std::string sandbox_id, std::string mount_path,
                                                                       fs::path local_dir) {
  spdlog::info("Syncing directory from S3: sandbox={}, mount={}, local={}", sandbox_id, mount_path, quoted(local_dir));
  CO_TRY_ASSIGN(names, co_await list_files(sandbox_id, mount_path));
  // Returns before local_dir is created, so an empty mount leaves the disk untouched.
  if (names.empty()) {
    spdlog::info("No files found in S3 for mount, skipping sync");
    co_return ok();
  }
  std::error_code ec;
  fs::create_directories(local_dir, ec);
  if (ec) co_return std::unexpected(AppError::s3_error(fmt::format("Failed to create local directory: {}", ec.message())));

  auto client = client_;
  for (const auto& name : names) {
    // Must come before the key is built. The key "sb1/work//x" is listed as "/x", and
    // build_s3_key() would strip that slash and ask for a different object, "sb1/work/x".
    if (escapes(name)) co_return std::unexpected(AppError::path_traversal_error(name));
    const std::string key = build_s3_key(sandbox_id, mount_path, name);
    // Everything below happens beneath the host directory: a link planted there by sandboxed
    // code never carries a write outside it, and a file is replaced only by a complete copy.
    auto step = co_await on_pool([&]() -> Result<void> {
      // Opened anew for each name. The paths below are resolved from this descriptor, not from the
      // text of local_dir.
      utils::OwnedFd root(::open(local_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (root.get() < 0)
        return std::unexpected(AppError::s3_error(fmt::format("Failed to create local directory: {}", last_error().message())));
      fs::path rel(name);
      // A folder marker (the prefix itself, or a key ending in '/') is a directory, not a file.
      if (name.empty() || name.ends_with('/')) {
        if (auto e = utils::create_directories_beneath(root.get(), rel, 0777))
          return std::unexpected(AppError::s3_error(fmt::format("Failed to create parent directory: {}", e.message())));
        return ok();
      }
      const fs::path parent = rel.parent_path();
      const std::string base = rel.filename().string();
      // S3 has no real directories: "a/b/c.txt" can be listed without any marker for "a/b", so the
      // parents are made from the name itself.
      if (auto e = utils::create_directories_beneath(root.get(), parent, 0777))
        return std::unexpected(AppError::s3_error(fmt::format("Failed to create parent directory: {}", e.message())));
      // Creating, renaming and unlinking the temporary file all go through this descriptor, so
      // swapping a directory on the path midway cannot redirect them.
      auto dir = utils::open_beneath(root.get(), parent, O_RDONLY | O_DIRECTORY);
      if (!dir)
        return std::unexpected(AppError::s3_error(fmt::format("Failed to create parent directory: {}", dir.error().message())));
      // The temporary file sits beside its target because a rename cannot cross file systems. The
      // UUID keeps parallel syncs of one file apart, and O_EXCL with O_NOFOLLOW refuses a name
      // that already exists, links included.
      const std::string temp = fmt::format(".{}.part-{}", base, utils::new_uuid_v4());
      utils::OwnedFd out(::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (out.get() < 0) {
        auto e = last_error();
        spdlog::error("Failed to write file during S3 sync: {}", e.message());
        return std::unexpected(AppError::s3_error(fmt::format("Failed to write file: {}", e.message())));
      }
      // The sink can hand back only text, so the error code is kept here to tell a local write
      // failure from a failed transfer.
      std::error_code write_error;
      spdlog::info("Downloading file from S3: bucket={}, key={}", bucket_, key);
      // Plain appending is enough: the client retries only before the first byte reaches the sink,
      // so no chunk is written twice.
      auto got = client->get_object_to(bucket_, key, [&](std::string_view chunk) -> std::expected<void, std::string> {
        if (auto e = utils::write_all(out.get(), chunk)) {
          write_error = e;
          return std::unexpected(e.message());
        }
        return {};
      });
      auto drop = [&] { ::unlinkat(dir->get(), temp.c_str(), 0); };
      if (!got) {
        drop();
        // Checked before the error kind, since a failing sink also shows up as a failed transfer
        // and would be reported as a problem with the object.
        if (write_error) {
          spdlog::error("Failed to write file during S3 sync: {}", write_error.message());
          return std::unexpected(AppError::s3_error(fmt::format("Failed to write file: {}", write_error.message())));
        }
        // A broken body carries only the transport's text; for the other kinds debug() adds
        // details such as status and code.
        if (got.error().kind == S3ClientError::Kind::Body) {
          spdlog::error("Failed to read S3 object body: {}", got.error().text());
          return std::unexpected(AppError::s3_error(fmt::format("Failed to read file content: {}", got.error().text())));
        }
        spdlog::error("Failed to download file from S3: {}", got.error().debug());
        return std::unexpected(AppError::s3_error(fmt::format("Failed to download file: {}", got.error().debug())));
      }
      spdlog::info("Successfully downloaded file from S3: {}", key);
      // The rename swaps the file in one step, so a reader sees the old content or the new, never
      // a part. A link at the target name is itself replaced, not followed. If the target is a
      // directory the rename fails and the temporary file is removed.
      if (::renameat(dir->get(), temp.c_str(), dir->get(), base.c_str()) != 0) {
        auto e = last_error();
        drop();
        spdlog::error("Failed to write file during S3 sync: {}", e.message());
        return std::unexpected(AppError::s3_error(fmt::format("Failed to write file: {}", e.message())));
      }
      return ok();
    });
    if (!step) co_return std::unexpected(std::move(step).error());
  }
  // The count includes folder markers, so it can exceed the number of files written.
  spdlog::info("Successfully synced {} files from S3", names.size());
  co_return ok();
}

// Takes the key as it stands, without a sandbox or mount prefix. Unpacking begins only after the
// complete object is on disk, so a broken transfer never reaches dest.
boost::asio::awaitable<Result<void>> S3Storage::download_and_extract_archive(std::string key, fs::path dest) {
  spdlog::info("Downloading archive from S3: bucket={}, key={}", bucket_, key);
  auto client = client_;
  // The object goes to a private part file (removed on every path) and is unpacked from there,
  // so neither step holds more than its buffers, whatever the archive's size.
  co_return co_await on_pool([&]() -> Result<void> {
    auto work = utils::private_work_dir();
    if (!work) {
      return std::unexpected(AppError::s3_error(
          fmt::format("Failed to read archive content: no private work folder: {}", work.error().message())));
    }
    auto part = utils::PartFile::create(*work, "archive", 0600);
    if (!part) {
      return std::unexpected(
          AppError::s3_error(fmt::format("Failed to read archive content: {}", part.error().message())));
    }
    std::error_code write_error;
    auto got = client->get_object_to(bucket_, key, [&](std::string_view chunk) -> std::expected<void, std::string> {
      if (auto e = part->write(chunk)) {
        write_error = e;
        return std::unexpected(e.message());
      }
      return {};
    });
    if (!got) {
      // Both cases mean the request succeeded but its content could not be kept or read, so they
      // share one message. The local error is preferred because it names the actual cause.
      if (write_error || got.error().kind == S3ClientError::Kind::Body) {
        const std::string why = write_error ? write_error.message() : got.error().text();
        spdlog::error("Failed to read archive body from S3: {}", why);
        return std::unexpected(AppError::s3_error(fmt::format("Failed to read archive content: {}", why)));
      }
      spdlog::error("Failed to download archive from S3: {}", got.error().debug());
      return std::unexpected(
          AppError::s3_error(fmt::format("Failed to download archive '{}': {}", key, got.error().debug())));
    }
    spdlog::info("Downloaded {} bytes from S3, extracting into {}", *got, quoted(dest));
    // A new descriptor starts reading at byte 0, wherever the writing one stands.
    utils::OwnedFd in(::open(part->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // A failed open is put into the unpacker's result type, so the branch below reports both kinds
    // of failure.
    auto unpacked = in.get() < 0 ? std::expected<void, std::string>(std::unexpected(last_error().message()))
                                 : storage::unpack_tar_gz_fd(in.get(), dest);
    if (!unpacked) {
      spdlog::error("Failed to extract archive: {}", unpacked.error());
      return std::unexpected(
          AppError::s3_error(fmt::format("Failed to extract archive '{}': {}", key, unpacked.error())));
    }
    spdlog::info("Successfully extracted archive into {}", quoted(dest));
    return ok();
  });
}

boost::asio::awaitable<Result<void>> S3Storage::upload_raw(std::string key, std::string data) {
  spdlog::info("Uploading raw data to S3: bucket={}, key={}, size={}", bucket_, key, data.size());
  auto client = client_;
  // The size is logged above because data may be empty once this has run.
  auto put = co_await on_pool([&] { return client->put_object(bucket_, key, std::move(data)); });
  if (!put) {
    spdlog::error("Failed to upload raw data to S3: {}", put.error().debug());
    co_return std::unexpected(AppError::s3_error(fmt::format("Failed to upload to key '{}': {}", key, put.error().debug())));
  }
  spdlog::info("Successfully uploaded raw data to S3: {}", key);
  co_return ok();
}

// The file is opened and read on the pool thread, so it must stay in place until the coroutine
// finishes.
boost::asio::awaitable<Result<void>> S3Storage::upload_from_file(std::string key, fs::path file) {
  spdlog::info("Uploading file to S3: bucket={}, key={} <- {}", bucket_, key, quoted(file));
  auto client = client_;
  auto put = co_await on_pool([&] { return client->put_object_from_file(bucket_, key, file); });
  if (!put) {
    spdlog::error("Failed to upload file to S3: {}", put.error().debug());
    co_return std::unexpected(AppError::s3_error(fmt::format("Failed to upload to key '{}': {}", key, put.error().debug())));
  }
  spdlog::info("Successfully uploaded file to S3: {}", key);
  co_return ok();
}

// Spares the extra pass over the file that upload_from_file() needs for its hash. The digest goes
// into the request's signature, so it must describe exactly the bytes now in the file.
boost::asio::awaitable<Result<void>> S3Storage::upload_from_hashed_file(std::string key, fs::path file,
                                                                      std::string sha256_hex, std::uint64_t size) {
  spdlog::info("Uploading file to S3: bucket={}, key={} <- {} ({} bytes)", bucket_, key, quoted(file), size);
  auto client = client_;
  const storage::s3::FileDigest digest{std::move(sha256_hex), size};
  auto put = co_await on_pool([&] { return client->put_object_from_file(bucket_, key, file, digest); });
  if (!put) {
    spdlog::error("Failed to upload file to S3: {}", put.error().debug());
    co_return std::unexpected(AppError::s3_error(fmt::format("Failed to upload to key '{}': {}", key, put.error().debug())));
  }
  spdlog::info("Successfully uploaded file to S3: {}", key);
  co_return ok();
}

// The order matters: write the temporary file, fsync it, close it, rename it over dest, then fsync
// the directory. Until the rename, an existing dest keeps its old content.
boost::asio::awaitable<Result<void>> S3Storage::download_to_file(std::string key, fs::path dest) {
  spdlog::info("Downloading file from S3: bucket={}, key={} -> {}", bucket_, key, quoted(dest));
  auto client = client_;
  co_return co_await on_pool([&]() -> Result<void> {
    // The temporary file is made once the answer's head is in (on the first chunk, or after an
    // empty body), so a failed request leaves nothing behind.
    std::optional<AppError> own;  // our own failure, worded
    utils::OwnedFd out;
    std::optional<utils::WriteBehind> behind;  // so the closing fsync has little left to write
    fs::path temp;
    // Called for each chunk but does its work only once; later calls see the open descriptor and
    // return. A false result means that own holds the error to report.
    auto open_temp = [&]() -> bool {
      if (out.get() >= 0) return true;
      // A destination such as "out/" or "/" names no file to rename onto.
      if (!dest.has_filename() || dest == dest.root_path()) {
        own = AppError::s3_error(fmt::format("Destination {} has no parent directory", quoted(dest)));
        return false;
      }
      const fs::path parent = dest.parent_path();
      std::string base = dest.filename().string();
      // Only the temporary name changes to "download"; the final rename still uses dest exactly as
      // given.
      if (base.empty() || !utils::is_valid_utf8(base)) base = "download";
      temp = parent / fmt::format(".{}.part-{}", base, utils::new_uuid_v4());
      out = utils::OwnedFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (out.get() < 0) {
        auto e = last_error();
        spdlog::error("Failed to create temp download file {}: {}", quoted(temp), e.message());
        own = AppError::s3_error(fmt::format("Failed to create temp file {}: {}", quoted(temp), e.message()));
        return false;
      }
      // Needs the open descriptor, so it cannot be constructed earlier.
      behind.emplace(out.get());
      return true;
    };
    // Does nothing when no temporary file is open, so it can also be called after a request that
    // failed before its first chunk.
    auto drop = [&] {
      if (out.get() >= 0) {
        out = utils::OwnedFd();
        ::unlink(temp.c_str());
      }
    };
    auto got = client->get_object_to(bucket_, key, [&](std::string_view chunk) -> std::expected<void, std::string> {
      // This text does not reach the caller: own is set by then and is checked first below.
      if (!open_temp()) return std::unexpected(std::string("stopped"));
      if (auto e = utils::write_all(out.get(), chunk)) {
        own = AppError::s3_error(fmt::format("Failed to write to {}: {}", quoted(temp), e.message()));
        return std::unexpected(e.message());
      }
      behind->wrote(chunk.size());
      return {};
    });
    if (!got) {
      drop();
      // Our own failure comes first, because stopping the sink also makes the client report an
      // error.
      if (own) return std::unexpected(std::move(*own));
      if (got.error().kind == S3ClientError::Kind::Body)
        return std::unexpected(AppError::s3_error(fmt::format("Failed to read S3 stream for '{}': {}", key, got.error().text())));
      spdlog::error("Failed to download file from S3: {}", got.error().debug());
      return std::unexpected(AppError::s3_error(fmt::format("Failed to download '{}': {}", key, got.error().debug())));
    }
    // An empty object delivers no chunk, so its temporary file is created here and dest becomes an
    // empty file.
    if (!open_temp()) return std::unexpected(std::move(*own));
    // The data must be on disk before the rename; otherwise a crash could leave the new name
    // pointing at incomplete content.
    if (::fsync(out.get()) != 0) {
      auto e = last_error();
      drop();
      return std::unexpected(AppError::s3_error(fmt::format("Failed to fsync {}: {}", quoted(temp), e.message())));
    }
    // From here drop() would do nothing, as it looks for an open descriptor. That is why a failed
    // rename unlinks the temporary file directly.
    out = utils::OwnedFd();
    if (::rename(temp.c_str(), dest.c_str()) != 0) {
      auto e = last_error();
      ::unlink(temp.c_str());
      spdlog::error("Failed to rename {} -> {}: {}", quoted(temp), quoted(dest), e.message());
      return std::unexpected(AppError::s3_error(fmt::format("Failed to publish download to {}: {}", quoted(dest), e.message())));
    }
    // The rename itself must survive a crash too.
    const fs::path parent = dest.parent_path().empty() ? fs::path(".") : dest.parent_path();
    utils::OwnedFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Best effort: the file is already in place under its final name, so a directory that cannot
    // be opened or synced does not turn the download into a failure.
    if (dir.get() >= 0) ::fsync(dir.get());
    spdlog::info("Successfully downloaded {} bytes from S3 to {}", *got, quoted(dest));
    return ok();
  });
}

boost::asio::awaitable<std::shared_ptr<S3Storage>> open_bucket(std::string bucket) {
  storage::s3::ClientConfig config;
  config.region = env_text("AWS_REGION").value_or("us-east-1");
  if (auto endpoint = env_text("AWS_ENDPOINT_URL"); endpoint && !endpoint->empty()) config.endpoint = *endpoint;
  // The clock is copied here, before the next line moves config away.
  auto credentials = std::make_shared<storage::s3::CredentialsProvider>(config.clock);
  auto client = std::make_shared<const storage::s3::S3Client>(std::move(config), std::move(credentials));
  auto storage = std::make_shared<S3Storage>(std::move(bucket), std::move(client));
  // The result is never null: the storage is returned even when the probe could not reach the
  // bucket.
  co_await storage->probe();
  co_return storage;
}

boost::asio::awaitable<Result<std::shared_ptr<sandbox::ObjectStorage>>> from_env(sandbox::StorageServices& services) {
  auto enabled = env_text("S3_ENABLED");
  // A null pointer inside a successful result means storage is switched off, so callers must test
  // both. Only the exact texts "1" and "true" switch it on; "TRUE" or "yes" leave it off.
  if (!enabled || (*enabled != "1" && *enabled != "true")) co_return std::shared_ptr<sandbox::ObjectStorage>();
  auto bucket = env_text("S3_BUCKET");
  // Checked only once storage is enabled, so a missing bucket name is no error while it is off.
  if (!bucket) {
    co_return std::unexpected(
        AppError::s3_config_error("S3_BUCKET environment variable is required when S3_ENABLED is true"));
  }
  co_return co_await services.open(*bucket);
}

boost::asio::awaitable<Result<std::shared_ptr<sandbox::ObjectStorage>>> from_env() {
  // Lives in this coroutine's frame, because the other overload takes it by reference and uses it
  // until the awaited call ends.
  sandbox::StorageServices services;
  co_return co_await from_env(services);
}

}  // namespace kel_ctrl::s3_storage
