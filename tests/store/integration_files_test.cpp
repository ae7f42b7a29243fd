/*
 * Pins the exact JSON text and the failure behaviour of three small stored records: kb, server and
 * devices. The text functions are tested first, on strings alone: a record goes to text, text goes
 * back to a record, and a malformed text yields no record at all. The file functions are then run
 * on paths in a temporary folder. There the readers part ways: kb and server fall back to a
 * default record when a file is missing or refused, while the devices reader reports an error for
 * anything but a missing file.
 */
#include "store/integration_files.h"

#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace corvanel::store {
namespace {

using corvanel::testing::read_file;
using corvanel::testing::write_file;

// Masks off the file type bits, leaving the nine permission bits. The struct starts zeroed, so a
// failed stat gives 0, which cannot match the 0600 expected below.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(KbRecordFile, WritesTheDocumentedLayout) {
  // The text ends at the closing brace, with no line feed. An unset port or token is left out
  // rather than written as null.
  EXPECT_EQ(kb_record_text(KbRecord{true, 51234, std::nullopt}), "{\n  \"enabled\": true,\n  \"port\": 51234\n}");
  EXPECT_EQ(kb_record_text(KbRecord{}), "{\n  \"enabled\": false\n}");
  EXPECT_EQ(kb_record_text(KbRecord{false, std::nullopt, "ckb_x"}),
            "{\n  \"enabled\": false,\n  \"token\": \"ckb_x\"\n}");
}

TEST(KbRecordFile, ReadsObjectsArraysNullsAndUnknownKeys) {
  auto empty = parse_kb_record("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->enabled);
  EXPECT_FALSE(empty->port);
  EXPECT_FALSE(empty->token);

  // Null means absent for the two optional fields. For enabled it is refused, as the table below
  // shows.
  auto nulls = parse_kb_record(R"({"port": null, "token": null, "enabled": true})");
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->enabled);
  EXPECT_FALSE(nulls->port);
  EXPECT_FALSE(nulls->token);

  // An array gives the fields by position: enabled, port, token. Trailing ones may be left off,
  // but a fourth value is refused.
  auto array = parse_kb_record("[true, 51234]");
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->enabled);
  EXPECT_EQ(array->port, 51234);

  // Unknown keys are skipped whatever they hold, and white space may follow the object, though
  // other text may not.
  auto extra = parse_kb_record(R"({"enabled": true, "later": [1, {"x": 2}], "more": {"y": null}} )"
                               "\n\t\r ");
  ASSERT_TRUE(extra);
  // Writing the record back shows that unknown keys are dropped, not carried along.
  EXPECT_EQ(kb_record_text(*extra), "{\n  \"enabled\": true\n}");
}

TEST(ServerRecordFile, WritesAllThreeKeysInOrder) {
  EXPECT_EQ(server_record_text(ServerRecord{}), "{\n  \"autostart\": false,\n  \"host\": \"0.0.0.0\",\n  \"port\": 8700\n}");
  // Missing keys take their defaults, but a port of 0 is a value of its own and must not turn into
  // 8700.
  auto partial = parse_server_record(R"({"port": 0})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->host, "0.0.0.0");
  EXPECT_EQ(partial->port, 0);
  EXPECT_FALSE(partial->autostart);
}

TEST(DevicesFileFormat, WritesEmptyAndFilledLists) {
  EXPECT_EQ(devices_file_text(DevicesFile{}), "{\n  \"devices\": []\n}");
  // Covers both forms of the last key: unlike an unset kb token, a device's unset last_seen_at is
  // written, as null.
  DevicesFile file{{{"Laptop", std::string(64, 'a'), "2026-01-01T00:00:00.000Z", std::nullopt},
                    {"Phone", std::string(64, 'b'), "2026-01-02T00:00:00.000Z", "2026-01-03T00:00:00.000Z"}}};
  EXPECT_EQ(devices_file_text(file),
            "{\n"
            "  \"devices\": [\n"
            "    {\n"
            "      \"name\": \"Laptop\",\n"
            "      \"tokenSha256\": \"" + std::string(64, 'a') + "\",\n"
            "      \"createdAt\": \"2026-01-01T00:00:00.000Z\",\n"
            "      \"lastSeenAt\": null\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"Phone\",\n"
            "      \"tokenSha256\": \"" + std::string(64, 'b') + "\",\n"
            "      \"createdAt\": \"2026-01-02T00:00:00.000Z\",\n"
            "      \"lastSeenAt\": \"2026-01-03T00:00:00.000Z\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(DevicesFileFormat, ReadsMissingLastSeenAndArrayForms) {
  // The hash and the time are taken as plain text: "h" and "t" pass, so the parser is no check on
  // their form.
  auto file = parse_devices_file(R"({"devices": [{"name": "A", "tokenSha256": "h", "createdAt": "t", "x": 1}]})");
  ASSERT_TRUE(file);
  ASSERT_EQ(file->devices.size(), 1u);
  EXPECT_FALSE(file->devices[0].last_seen_at);
  EXPECT_NE(devices_file_text(*file).find("\"lastSeenAt\": null"), std::string::npos);

  // Arrays may stand for objects at both levels. The outermost one is the file, its single element
  // is the device list, and each inner one gives name, hash, creation time and, optionally, last
  // seen. Two values, as in ["A", "h"], are too few.
  auto arrays = parse_devices_file(R"([[["A", "h", "t"], ["B", "h2", "t2", "seen"]]])");
  ASSERT_TRUE(arrays);
  ASSERT_EQ(arrays->devices.size(), 2u);
  EXPECT_EQ(arrays->devices[1].last_seen_at, "seen");

  // A missing devices key reads as an empty list, whereas an explicit null is refused.
  auto no_key = parse_devices_file("{}");
  ASSERT_TRUE(no_key);
  EXPECT_TRUE(no_key->devices.empty());
}

enum class File { kb, server, devices };

// One row of the table: the parser to use and a text it must refuse.
struct Malformed {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  File file;
  const char* text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Malformed. Without it a failing row would be shown as raw bytes.
void PrintTo(const Malformed& m, std::ostream* os) { *os << m.text; }

class MalformedFiles : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedFiles, AreRefusedWhole) {
  std::string_view text = GetParam().text;
  switch (GetParam().file) {
    case File::kb: EXPECT_FALSE(parse_kb_record(text)) << text; break;
    case File::server: EXPECT_FALSE(parse_server_record(text)) << text; break;
    case File::devices: EXPECT_FALSE(parse_devices_file(text)) << text; break;
  }
}

// A port must be a whole number in 16 bits: 70000 is above 65535, and 8700.0 is refused for its
// fraction part although its value is whole. A repeated key is refused even inside an unknown
// value, so skipped values are still checked.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedFiles,
    ::testing::Values(
        Malformed{"kb_port_too_large", File::kb, R"({"enabled": true, "port": 70000})"},
        Malformed{"kb_port_negative", File::kb, R"({"port": -1})"},
        Malformed{"kb_port_fraction", File::kb, R"({"port": 8700.0})"},
        Malformed{"kb_port_text", File::kb, R"({"port": "8700"})"},
        Malformed{"kb_enabled_null", File::kb, R"({"enabled": null})"},
        Malformed{"kb_enabled_text", File::kb, R"({"enabled": "true"})"},
        Malformed{"kb_duplicate_key", File::kb, R"({"enabled": true, "enabled": false})"},
        Malformed{"kb_duplicate_inside_unknown", File::kb, R"({"x": {"a": 1, "a": 2}})"},
        Malformed{"kb_trailing_text", File::kb, R"({"enabled": true} x)"},
        Malformed{"kb_two_values", File::kb, R"({} {})"},
        Malformed{"kb_empty", File::kb, ""},
        Malformed{"kb_not_an_object", File::kb, R"("enabled")"},
        Malformed{"kb_too_many_array_values", File::kb, R"([true, 1, "t", 4])"},
        Malformed{"server_host_null", File::server, R"({"host": null})"},
        Malformed{"server_port_null", File::server, R"({"port": null})"},
        Malformed{"server_autostart_null", File::server, R"({"autostart": null})"},
        Malformed{"devices_null", File::devices, R"({"devices": null})"},
        Malformed{"devices_missing_name", File::devices, R"({"devices": [{"tokenSha256": "h", "createdAt": "t"}]})"},
        Malformed{"devices_missing_hash", File::devices, R"({"devices": [{"name": "A", "createdAt": "t"}]})"},
        Malformed{"devices_missing_created", File::devices, R"({"devices": [{"name": "A", "tokenSha256": "h"}]})"},
        Malformed{"devices_name_not_text", File::devices, R"({"devices": [{"name": 5, "tokenSha256": "h", "createdAt": "t"}]})"},
        Malformed{"devices_seen_not_text", File::devices,
                  R"({"devices": [{"name": "A", "tokenSha256": "h", "createdAt": "t", "lastSeenAt": 1}]})"},
        Malformed{"devices_duplicate_in_record", File::devices,
                  R"({"devices": [{"name": "A", "name": "B", "tokenSha256": "h", "createdAt": "t"}]})"},
        Malformed{"devices_short_array_record", File::devices, R"({"devices": [["A", "h"]]})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IntegrationFiles, ReadersFallBackToDefaults) {
  testing::TempDir dir;
  auto kb = dir / "kb-mcp.json";
  auto server = dir / "remote-listener.json";
  EXPECT_FALSE(read_kb_record(kb).enabled);
  EXPECT_EQ(read_server_record(server).port, 8700);

  // The null host spoils the whole record: the valid autostart and port 9000 beside it are
  // discarded too, so no half-read settings come back.
  write_file(server, R"({"autostart": true, "host": null, "port": 9000})");
  auto corrupt = read_server_record(server);
  EXPECT_FALSE(corrupt.autostart);
  EXPECT_EQ(corrupt.host, "0.0.0.0");
  EXPECT_EQ(corrupt.port, 8700);

  write_file(kb, R"({"enabled": true, "port": 70000})");
  EXPECT_FALSE(read_kb_record(kb).enabled);

  // Saving replaces the refused file, and the values then read back, port 0 included.
  ASSERT_TRUE(save_server_record(server, ServerRecord{true, "192.168.1.2", 0}));
  auto saved = read_server_record(server);
  EXPECT_TRUE(saved.autostart);
  EXPECT_EQ(saved.host, "192.168.1.2");
  EXPECT_EQ(saved.port, 0);
}

TEST(IntegrationFiles, SecretFilesAreWrittenOwnerOnly) {
  testing::TempDir dir;
  ASSERT_TRUE(save_kb_record(dir / "kb-mcp.json", KbRecord{true, 1, "ckb_secret"}));
  // Even an empty device list is written with owner-only permissions.
  ASSERT_TRUE(save_devices_file(dir / "remote-devices.json", DevicesFile{}));
  EXPECT_EQ(mode_of(dir / "kb-mcp.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "remote-devices.json"), 0600u);
  EXPECT_EQ(read_kb_record(dir / "kb-mcp.json").token, "ckb_secret");
}

TEST(IntegrationFiles, DeviceFileReadTellsAbsenceFromFailure) {
  testing::TempDir dir;
  auto missing = read_devices_file(dir / "remote-devices.json");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->devices.empty());

  // A folder exists but cannot be read as a file, so it must not pass for an empty device list as
  // the missing file above does.
  std::filesystem::create_directory(dir / "folder.json");
  auto folder = read_devices_file(dir / "folder.json");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().is<StoreError::Io>());
  EXPECT_EQ(folder.error().cause_text(), std::make_error_code(std::errc::is_a_directory).message());

  write_file(dir / "bad.json", "{\"devices\": [");
  auto bad = read_devices_file(dir / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<StoreError::Corrupt>());
  // Compares just the start of the message, since the parser's own wording follows the path.
  EXPECT_TRUE(bad.error().text().starts_with("corrupt store file " + (dir / "bad.json").string() + ": ")) << bad.error().text();
}

}  // namespace
}  // namespace corvanel::store
