#pragma once
// Update packages for the updater's tests: program folders as ZIP files written with libzip,
// minisign keys and signatures made by the minisign program itself, and the signed feed that
// names a package by address and signature.
#include "base/crypto.h"
#include "base/json.h"
#include "platform/target.h"
#include "support/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace corvanel::testing {

struct ZipEntry {
  std::string name;
  std::string content;
  std::uint32_t mode = S_IFREG | 0644;  // a folder entry's name ends in "/"
};

// A package written with libzip, entries as given (names not cleaned, modes as stated).
inline void write_zip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const auto& entry : entries) {
    zip_int64_t index = -1;
    if (entry.name.ends_with("/")) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    ASSERT_GE(index, 0) << entry.name << ": " << zip_strerror(archive);
    zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     entry.mode << 16);
  }
  ASSERT_EQ(zip_close(archive), 0);
}

// The program folder of `version`: the program, its page and a marker file.
inline std::vector<ZipEntry> program_folder_entries(const std::string& version) {
  return {{"corvanel", "#!/bin/sh\necho " + version + "\n", S_IFREG | 0755},
          {"ui-dist/", "", S_IFDIR | 0755},
          {"ui-dist/index.html", "<html>" + version + "</html>"},
          {"version.txt", version}};
}

inline constexpr const char* kMinisignProgram = "/usr/bin/minisign";

// Keys "trusted" and "other" in `dir`, and signatures made with them.
class MinisignKit {
 public:
  explicit MinisignKit(std::filesystem::path dir) : dir_(std::move(dir)) {}

  static bool available() { return std::filesystem::exists(kMinisignProgram); }

  void make_keys() {
    for (const std::string name : {"trusted", "other"})
      run("-G -W -p " + quoted(dir_ / (name + ".pub")) + " -s " + quoted(dir_ / (name + ".key")));
  }
  // The build setting's form: the base64 of the whole key file.
  std::string public_key_setting(const std::string& name = "trusted") const {
    return base::encode_base64(read_file(dir_ / (name + ".pub")));
  }
  // The signature file of `bytes` with the trusted comment `comment`.
  std::string sign(const std::string& bytes, const std::string& comment, const std::string& key = "trusted",
                   bool legacy = false) const {
    const auto file = dir_ / "signed.bin";
    const auto signature = dir_ / "signed.bin.minisig";
    write_file(file, bytes);
    std::filesystem::remove(signature);
    run(std::string("-S") + (legacy ? " -l" : "") + " -s " + quoted(dir_ / (key + ".key")) + " -m " + quoted(file) +
        " -x " + quoted(signature) + " -t " + quoted(comment));
    return read_file(signature);
  }

  static std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }
  static void run(const std::string& args) {
    const auto command = std::string(kMinisignProgram) + " " + args + " > /dev/null 2>&1 < /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

 private:
  std::filesystem::path dir_;
};

// The signed feed naming one package for this platform.
inline std::string signed_feed(const std::string& version, const std::string& package_url,
                               const std::string& signature_file) {
  Json entry = Json::object();
  entry["url"] = package_url;
  entry["signature"] = base::encode_base64(signature_file);
  Json platforms = Json::object();
  platforms[std::string(platform::kUpdateFeedPlatform)] = std::move(entry);
  Json feed = Json::object();
  feed["version"] = version;
  feed["notes"] = "notes of " + version;
  feed["platforms"] = std::move(platforms);
  return feed.dump();
}

}  // namespace corvanel::testing
