// Writes the seeds that no packaged tool makes: RAR volumes of both generations (files, folders,
// Unix hosts, quick-open records, encrypted entries, split sets written as one file of
// concatenated volumes) into <folder>/fuzz_open_rar, and every hostile archive of the tests
// into the folder of the open_format target of its format.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "support/hostile_archives.h"
#include "support/rar_writer.h"

using namespace corvexia::test;
namespace fs = std::filesystem;

namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

void save(const fs::path& dir, const std::string& name, const std::vector<Bytes>& volumes) {
  // Volumes are written back to back without a separator, and an existing file of that name is
  // replaced.
  std::ofstream out(dir / name, std::ios::binary);
  for (const Bytes& v : volumes) out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_seeds <folder>\n";
    return 2;
  }
  fs::path root = argv[1];
  for (const HostileArchive& h : hostile_archives()) {
    // The compound ending has to be tested before the last dot is used: x.tar.xz must give tarxz,
    // where the text after the last dot would be only xz. Any other name gives its last extension,
    // so x.zip goes to fuzz_open_zip.
    std::string target = h.file_name.ends_with(".tar.xz") ? "tarxz"
                         : h.file_name.ends_with(".tar")  ? "tar"
                                                          : h.file_name.substr(h.file_name.rfind('.') + 1);
    fs::create_directories(root / ("fuzz_open_" + target));
    save(root / ("fuzz_open_" + target), "hostile-" + h.name, {h.bytes});
  }
  fs::path dir = root / "fuzz_open_rar";
  fs::create_directories(dir);

  Rar4Volume four;
  // The RAR 4 names use a backslash between folder and file, the RAR 5 ones below a slash; the
  // host numbers differ as well, 3 here and 1 there, for the same attributes.
  four.entries = {{.name = "a.txt", .data = text("hello")},
                  {.name = "dir", .flags = 0x00E0},
                  {.name = "dir\\b.bin", .data = text("0123456789"), .host = 3, .attributes = 0100644}};
  save(dir, "rar4.rar", {write_rar4(four)});

  Rar4Volume first, last;
  // The data of s runs over both volumes and joins to "split-end", 9 bytes; each half has its own
  // entry flags, so they cannot be swapped. The entry t follows the continued one, so a reader has
  // to go on after the join.
  first.main_flags = last.main_flags = 0x0001;
  first.more_volumes = true;
  first.entries = {{.name = "s", .data = text("split-"), .flags = 0x0002}};
  last.entries = {{.name = "s", .data = text("end"), .flags = 0x0001}, {.name = "t", .data = text("tt")}};
  save(dir, "rar4-set.rar", {write_rar4(first), write_rar4(last)});

  Rar5Volume five;
  five.entries = {{.name = "a.txt", .data = text("hello")},
                  {.name = "dir", .file_flags = 0x0001},
                  {.name = "dir/b.bin", .data = text("0123456789"), .host = 1, .attributes = 0100644}};
  save(dir, "rar5.rar", {write_rar5(five)});
  // Only quick_open changes, so both files hold the same entries.
  five.quick_open = true;
  save(dir, "rar5-quick-open.rar", {write_rar5(five)});

  Rar5Volume enc;
  enc.entries = {{.name = "secret", .data = text("data"), .crypt_kdf = 1, .password = "fuzz"}};
  save(dir, "rar5-encrypted.rar", {write_rar5(enc)});

  Rar5Volume v1, v2;
  // Here the volumes differ in archive_flags too, and the second states its number, 1.
  v1.archive_flags = 0x0001;
  v1.more_volumes = true;
  v1.entries = {{.name = "s", .data = text("split-"), .header_flags = 0x0010}};
  v2.archive_flags = 0x0003;
  v2.volume_number = 1;
  v2.entries = {{.name = "s", .data = text("end"), .header_flags = 0x0008}};
  save(dir, "rar5-set.rar", {write_rar5(v1), write_rar5(v2)});
  return 0;
}
