// Bodies of the routes on an existing sandbox: required keys, defaults, null and refusals.
#include <gtest/gtest.h>

#include <variant>

#include "models/requests.hpp"

namespace kel_ctrl::models {
namespace {

// A body and what reading it gives: the record, or the refusal's text.
template <class T>
struct Case {
  std::string_view json;
  std::variant<T, std::string_view> want;
};

template <class T, std::size_t N>
void expect_reads(const Case<T> (&cases)[N]) {
  for (const auto& c : cases) {
    auto got = codec::read_json<T>(c.json);
    if (const auto* record = std::get_if<T>(&c.want)) {
      ASSERT_TRUE(got) << c.json << ": " << got.error().detail();
      EXPECT_TRUE(*got == *record) << c.json;
    } else {
      ASSERT_FALSE(got) << c.json;
      EXPECT_EQ(got.error().detail(), std::get<std::string_view>(c.want)) << c.json;
    }
  }
}

TEST(UpdateSandboxRequestBody, AbsentNullAndGivenValues) {
  UpdateSandboxRequest empty_lists;
  empty_lists.open_ports.emplace();
  empty_lists.env_vars.emplace();
  UpdateSandboxRequest full{"n", "s", 60, "c", "/w", std::vector<std::uint16_t>{80}, EnvMap{{"A", "1"}},
                            std::vector<std::string>{"h"}};
  const Case<UpdateSandboxRequest> cases[] = {
      {R"({})", UpdateSandboxRequest{}},
      {R"({"ttl_seconds": null, "name": null, "extra": [1]})", UpdateSandboxRequest{}},
      {R"({"open_ports": [], "env_vars": {}})", empty_lists},
      {R"({"name": "n", "slug": "s", "ttl_seconds": 60, "start_command": "c", "working_directory": "/w",
           "open_ports": [80], "env_vars": {"A": "1"}, "setup_hooks": ["h"]})",
       full},
      {R"({"ttl_seconds": -1})", "ttl_seconds: invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {R"({"ttl_seconds": 1.5})", "ttl_seconds: invalid type: floating point `1.5`, expected u64 at line 1 column 19"},
      {R"({"open_ports": [70000]})", "open_ports[0]: invalid value: integer `70000`, expected u16 at line 1 column 21"},
      {R"({"slug": "a", "slug": "b"})", "duplicate field `slug` at line 1 column 20"},
      {R"({"env_vars": {"A=B": "1"}})", "env_vars: invalid environment variable name `A=B` at line 1 column 19"},
  };
  expect_reads(cases);
}

TEST(SmallBodies, RequiredKeysAndDefaults) {
  const Case<ResizeSandboxRequest> resize[] = {
      {R"({"size_class": "large"})", ResizeSandboxRequest{SizeClass::Large}},
      {R"({})", "missing field `size_class` at line 1 column 2"},
      {R"({"size_class": "huge"})",
       "size_class: unknown variant `huge`, expected one of `micro`, `mini`, `small`, `medium`, `large` at line 1 "
       "column 21"},
  };
  expect_reads(resize);

  const Case<MountRequest> mount[] = {
      {R"({"host_path": "/h", "sandbox_path": "/w"})", MountRequest{"/h", "/w", false}},
      {R"({"host_path": "/h", "sandbox_path": "/w", "read_only": true})", MountRequest{"/h", "/w", true}},
      // The camelCase keys of MountConfig name no field here.
      {R"({"hostPath": "/h", "sandboxPath": "/w"})", "missing field `host_path` at line 1 column 39"},
  };
  expect_reads(mount);

  const Case<ReplaceMountRequest> replace[] = {
      {R"({"s3_archive_key": "k"})", ReplaceMountRequest{"k", "/workspace"}},
      {R"({"s3_archive_key": "k", "sandbox_path": "/data"})", ReplaceMountRequest{"k", "/data"}},
      {R"({"s3_archive_key": "k", "sandbox_path": null})",
       "sandbox_path: invalid type: null, expected a string at line 1 column 44"},
  };
  expect_reads(replace);

  const Case<CreateProxyRequest> proxy[] = {
      {R"({"port": 8080})", CreateProxyRequest{8080, true}},
      {R"({"port": 8080, "is_public": false})", CreateProxyRequest{8080, false}},
      {R"({"port": 8080, "is_public": null})", "is_public: invalid type: null, expected a boolean at line 1 column 32"},
      {R"({"port": 65536})", "port: invalid value: integer `65536`, expected u16 at line 1 column 14"},
      {R"({"port": 1, "port": 2})", "duplicate field `port` at line 1 column 18"},
      {R"({"is_public": true})", "missing field `port` at line 1 column 19"},
  };
  expect_reads(proxy);

  const Case<CreateLinkRequest> link[] = {
      {R"({"link_config": {}})", CreateLinkRequest{std::nullopt, std::nullopt, LinkConfig{}}},
      {R"({"sandbox_id": "sb-1", "slug": "docs", "link_config": {"port": 8080}})",
       CreateLinkRequest{"sb-1", "docs", LinkConfig{.port = 8080}}},
      {R"({"sandbox_id": "sb-1"})", "missing field `link_config` at line 1 column 22"},
      {R"({"link_config": null})", "link_config: invalid type: null, expected struct LinkConfig at line 1 column 20"},
  };
  expect_reads(link);

  const Case<FileUploadRequest> upload[] = {
      {R"({"mount_path": "/w", "file_path": "a.txt"})", FileUploadRequest{"/w", "a.txt", std::nullopt}},
      {R"({"mount_path": "/w", "file_path": "a.txt", "content": "aGk="})", FileUploadRequest{"/w", "a.txt", "aGk="}},
      {R"({"mount_path": "/w", "content": "aGk="})", "missing field `file_path` at line 1 column 39"},
  };
  expect_reads(upload);

  const Case<BackupSandboxRequest> backup[] = {
      {R"({"s3_destination_key": "b/k.tar.gz", "x": null})", BackupSandboxRequest{"b/k.tar.gz"}},
      {R"({})", "missing field `s3_destination_key` at line 1 column 2"},
  };
  expect_reads(backup);

  const Case<ExportRootfsTarRequest> export_rootfs[] = {
      {R"({"s3_upload_url": "http://127.0.0.1/u"})", ExportRootfsTarRequest{"http://127.0.0.1/u", {}, false, false}},
      {R"({"s3_upload_url": "u", "excludes": ["/tmp"], "no_quiesce": true, "include_mounts": true})",
       ExportRootfsTarRequest{"u", {"/tmp"}, true, true}},
      {R"({"s3_upload_url": "u", "excludes": null})", "excludes: invalid type: null, expected a sequence at line 1 column 39"},
  };
  expect_reads(export_rootfs);
}

}  // namespace
}  // namespace kel_ctrl::models
