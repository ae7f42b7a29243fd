/*
 * Unpacks a ZIP into a new folder and exchanges that folder for the program folder by renaming.
 * unpack_package() opens the archive and creates the destination, unpack_into() checks each
 * entry's name and type before anything is created for it, and write_entry() copies the bytes
 * while drawing on one byte budget shared by the whole archive. The inner functions leave partial
 * output behind when they fail, and unpack_package() then removes the whole destination.
 * swap_in_program_folder() is a separate step, so the caller can inspect the unpacked folder
 * first.
 */
#include "shell/updater/package.h"

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace corvanel::shell::updater {
namespace {

// Discarding closes the archive without writing anything back; it is only read here.
struct ZipArchiveClose {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Unix mode bits of an entry made on Unix; 0 when the entry carries none.
std::uint32_t unix_mode_of(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return 0;
  return system == ZIP_OPSYS_UNIX ? attributes >> 16 : 0;
}

// `budget` is what remains for the whole archive and shrinks with the bytes really unpacked, so
// sizes stated in the ZIP's headers are not relied on.
std::expected<void, std::string> write_entry(zip_t* archive, zip_uint64_t index, const std::filesystem::path& target,
                                             bool executable, std::uint64_t& budget) {
  std::unique_ptr<zip_file_t, ZipFileClose> entry(zip_fopen_index(archive, index, 0));
  if (!entry) return std::unexpected(std::string("cannot read an entry: ") + zip_strerror(archive));
  // O_EXCL makes a second entry of the same name fail instead of overwriting the first, and an
  // existing link at the target is not followed.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, executable ? 0755 : 0644);
  if (fd < 0) return std::unexpected(std::string("cannot create a file: ") + std::strerror(errno));
  std::vector<char> buffer(1 << 16);
  std::expected<void, std::string> result;
  for (;;) {
    const auto got = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (got < 0) {
      result = std::unexpected("the package is damaged");
      break;
    }
    if (got == 0) break;
    // Tested before the subtraction, so the unsigned budget cannot wrap. With 100 bytes left, a
    // read of 100 passes and leaves 0, while a read of 101 is refused.
    if (static_cast<std::uint64_t>(got) > budget) {
      result = std::unexpected("the package unpacks to more than its limit");
      break;
    }
    budget -= static_cast<std::uint64_t>(got);
    // write() may take only part of the buffer, so `done` advances by what was taken. The breaks
    // inside leave only this loop; the test of `result` after it ends the outer one.
    for (zip_int64_t done = 0; done < got;) {
      const auto written = ::write(fd, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        result = std::unexpected(std::string("cannot write a file: ") + std::strerror(errno));
        break;
      }
      done += written;
    }
    if (!result) break;
  }
  // Some file systems report a failed write only at close. An earlier error is kept, as it is
  // nearer the cause.
  if (::close(fd) != 0 && result) result = std::unexpected(std::string("cannot write a file: ") + std::strerror(errno));
  return result;
}

std::expected<void, std::string> unpack_into(zip_t* archive, const std::filesystem::path& destination,
                                             const PackageLimits& limits) {
  const auto entries = zip_get_num_entries(archive, 0);
  if (entries < 0 || static_cast<std::uint64_t>(entries) > limits.max_entries)
    return std::unexpected("the package has too many entries");
  std::uint64_t budget = limits.max_total_bytes;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(entries); ++index) {
    const char* raw_name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
    const std::string name = raw_name ? raw_name : "";
    if (!is_confined_entry_name(name)) return std::unexpected("the package holds an entry outside its folder");
    const auto mode = unix_mode_of(archive, index);
    // Type bits of 0 (an entry not made on Unix, for example) are accepted, and the name alone
    // then tells folder from file. Otherwise both must agree: mode 0120777 is a symbolic link and
    // is refused, 0100755 is a regular file.
    const auto kind = mode & S_IFMT;
    const bool folder = name.back() == '/';
    if (kind != 0 && kind != (folder ? S_IFDIR : S_IFREG))
      return std::unexpected("the package holds a link or a special file");
    const auto target = destination / std::filesystem::path(name).relative_path();
    std::error_code ec;
    // A file's parent is created as well, because a ZIP may list a file before its folder or leave
    // the folder out. An existing folder is no error.
    std::filesystem::create_directories(folder ? target : target.parent_path(), ec);
    if (ec) return std::unexpected("cannot create a folder: " + ec.message());
    if (folder) continue;
    // One execute bit for anyone gives 0755. An entry without Unix mode bits becomes 0644 and is
    // not executable.
    if (auto written = write_entry(archive, index, target, (mode & 0111) != 0, budget); !written) return written;
  }
  return {};
}

}  // namespace

bool is_confined_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return false;
  // Only one final slash is dropped: "bin/" leaves "bin" and passes, while "bin//" leaves "bin/",
  // whose last component is empty and is refused.
  if (name.back() == '/') name.remove_suffix(1);
  while (true) {
    const auto end = name.find('/');
    const auto part = name.substr(0, end);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    name.remove_prefix(end + 1);
  }
}

std::expected<std::filesystem::path, std::string> unpack_package(const std::filesystem::path& zip_file,
                                                                 const std::filesystem::path& destination,
                                                                 PackageLimits limits) {
  int error = 0;
  std::unique_ptr<zip_t, ZipArchiveClose> archive(zip_open(zip_file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) return std::unexpected("the package is not a readable ZIP file");
  // mkdir fails when the path exists, so the removal below can only hit a folder created by this
  // call. The parent must already exist.
  if (::mkdir(destination.c_str(), 0755) != 0)
    return std::unexpected(std::string("cannot create the update folder: ") + std::strerror(errno));
  auto unpacked = unpack_into(archive.get(), destination, limits);
  if (!unpacked) {
    std::error_code ignored;
    std::filesystem::remove_all(destination, ignored);
    return std::unexpected(unpacked.error());
  }
  return destination;
}

// Both paths must lie on one file system, since rename does not copy. Between the two renames
// there is no folder at `program_dir`.
std::expected<void, std::string> swap_in_program_folder(const std::filesystem::path& unpacked,
                                                        const std::filesystem::path& program_dir) {
  auto aside = program_dir;
  aside += ".old";
  std::error_code ec;
  // A rename onto a folder that is not empty fails, so the older copy has to go first. A missing
  // one is no error.
  std::filesystem::remove_all(aside, ec);
  if (ec) return std::unexpected("cannot remove the previous folder: " + ec.message());
  std::filesystem::rename(program_dir, aside, ec);
  if (ec) return std::unexpected("cannot move the program folder aside: " + ec.message());
  std::filesystem::rename(unpacked, program_dir, ec);
  if (ec) {
    std::error_code undo;
    // The undo's own error is dropped, and the caller gets the cause of the failed second rename.
    std::filesystem::rename(aside, program_dir, undo);
    return std::unexpected("cannot move the new program folder in: " + ec.message());
  }
  return {};
}

}  // namespace corvanel::shell::updater
