// `corvexia extract` end to end over archives made at test time with tar and zip: the removed or
// kept archive, the confirmation, Ctrl+C pausing and resuming, the walk over several archives
// and its stop summary. Formats whose reader this build lacks are skipped.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "made_archives.h"
#include "platform/tree.h"
#include "support/paused_extraction.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "support/unprivileged.h"
#include "util/format.h"

namespace corvexia::cli {
namespace {

namespace fs = std::filesystem;
using ::corvexia::testing::ScratchDir;
using namespace testing;

struct Made {
  fs::path archive;
  fs::path reference;  // the tree the archive was made from
};

// A tar made from a fresh tree; `name` ends in .tar.
Made make_tar(const ScratchDir& dir, const std::string& name) {
  const fs::path tree = dir / ("tree-" + name);
  make_tree(tree);
  const fs::path archive = dir / name;
  make_archive(Kind::Tar, tree, archive);
  return {archive, tree};
}

TEST(Extract, ZipMatchesUnzip) {
  ScratchDir dir;
  make_tree(dir / "tree");
  const fs::path zip = dir / "z.zip";
  ASSERT_TRUE(make_archive(Kind::Zip, dir / "tree", zip));
  if (!reader_built(zip)) GTEST_SKIP() << "no ZIP reader in this build";
  ASSERT_EQ(run("/usr/bin/unzip", {"-q", zip.string(), "-d", (dir / "reference").string()}).exit_code, 0);
  Finished f = run_corvexia({"extract", zip.string(), "-y"});
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(last_line(f.out),
            "Extraction complete: 7 entries in " + default_output(zip).string() + ". The archive was removed.");
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_TRUE(same_tree(dir / "reference", default_output(zip)));
}

TEST(Extract, KeptArchiveIsByteIdenticalAndNeedsNoConfirmation) {
  ScratchDir dir;
  Made tar = make_tar(dir, "k.tar");
  if (!reader_built(tar.archive)) GTEST_SKIP() << "no TAR reader in this build";
  const std::string before = sha256(tar.archive);
  Finished f = run_corvexia({"x", tar.archive.string(), "--keep-archive"});
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_NE(f.out.find("The archive was kept."), std::string::npos) << f.out;
  EXPECT_EQ(sha256(tar.archive), before);
  EXPECT_TRUE(same_tree(tar.reference, default_output(tar.archive)));
}

// Without a terminal, --yes or --keep-archive is required; nothing is modified.
TEST(Extract, ScriptsMustPassYes) {
  ScratchDir dir;
  Made tar = make_tar(dir, "s.tar");
  if (!reader_built(tar.archive)) GTEST_SKIP() << "no TAR reader in this build";
  const std::string before = sha256(tar.archive);
  Finished f = run_corvexia({"-q", "extract", tar.archive.string()});
  EXPECT_EQ(f.exit_code, 1);
  EXPECT_EQ(f.err,
            "error: Corvexia removes the archive during extraction; pass --yes to confirm, or --keep-archive to keep "
            "it\n");
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(sha256(tar.archive), before);
  EXPECT_FALSE(fs::exists(tar.archive.string() + ".corvexia"));
  EXPECT_FALSE(fs::exists(default_output(tar.archive)));
}

TEST(Extract, ConfirmationAnswers) {
  ScratchDir dir;
  Made tar = make_tar(dir, "c.tar");
  if (!reader_built(tar.archive)) GTEST_SKIP() << "no TAR reader in this build";
  const std::string question =
      "Extract to " + default_output(tar.archive).string() + " and remove c.tar during extraction? [y/N] ";
  {
    PtyChild child = on_terminal({"extract", tar.archive.string()});
    ASSERT_TRUE(child.read_until(question)) << child.output();
    child.write("Yes\n");
    EXPECT_EQ(child.wait(), 1);
    EXPECT_NE(child.output().find("error: extraction cancelled. The archive was not modified"), std::string::npos);
    EXPECT_TRUE(fs::exists(tar.archive));
  }
  PtyChild child = on_terminal({"extract", tar.archive.string()});
  ASSERT_TRUE(child.read_until(question)) << child.output();
  child.write("  y \n");
  EXPECT_EQ(child.wait(), 0) << child.output();
  EXPECT_FALSE(fs::exists(tar.archive));
  EXPECT_TRUE(same_tree(tar.reference, default_output(tar.archive)));
}

// Ctrl+C while the question is asked: the run that follows pauses before its first unit with its
// journal written, and the same command resumes it.
TEST(Extract, CtrlCPausesAndTheSameCommandResumes) {
  ScratchDir dir;
  Made tar = make_tar(dir, "p.tar");
  if (!reader_built(tar.archive)) GTEST_SKIP() << "no TAR reader in this build";
  PtyChild child = on_terminal({"extract", tar.archive.string()});
  ASSERT_TRUE(child.read_until("[y/N] ")) << child.output();
  child.write("\x03");
  ASSERT_TRUE(child.read_until(
      "Pausing after the current batch. Partly written files are redone on resume. Press Ctrl+C again to exit "
      "immediately."))
      << child.output();
  child.write("y\n");
  EXPECT_EQ(child.wait(), 130) << child.output();
  EXPECT_NE(child.output().find("Extraction paused. Run the same command to resume."), std::string::npos)
      << child.output();
  EXPECT_TRUE(fs::exists(tar.archive.string() + ".corvexia"));

  Finished resumed = run_corvexia({"extract", tar.archive.string(), "-y"});
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_FALSE(fs::exists(tar.archive.string() + ".corvexia"));
  EXPECT_TRUE(same_tree(tar.reference, default_output(tar.archive)));
}

// Starts an extraction on a terminal, presses Ctrl+C at the question and confirms: the run
// pauses before its first unit with its journal written.
bool pause_before_first_unit(const fs::path& archive) {
  PtyChild child = on_terminal({"extract", archive.string()});
  if (!child.read_until("[y/N] ")) return false;
  child.write("\x03");
  if (!child.read_until("Press Ctrl+C again")) return false;
  child.write("y\n");
  return child.wait() == 130;
}

TEST(Extract, SecondCtrlCEndsAtOnce) {
  ScratchDir dir;
  Made tar = make_tar(dir, "q.tar");
  if (!reader_built(tar.archive)) GTEST_SKIP() << "no TAR reader in this build";
  const std::string before = sha256(tar.archive);
  PtyChild child = on_terminal({"extract", tar.archive.string()});
  ASSERT_TRUE(child.read_until("[y/N] ")) << child.output();
  child.write("\x03");
  ASSERT_TRUE(child.read_until("Press Ctrl+C again to exit immediately.")) << child.output();
  child.write("\x03");
  EXPECT_EQ(child.wait(), 130);
  // One closing line, since nothing was started.
  EXPECT_NE(child.output().find("\nStopped before the extraction of this archive started; it was not modified."),
            std::string::npos)
      << child.output();
  EXPECT_EQ(sha256(tar.archive), before);
  EXPECT_FALSE(fs::exists(tar.archive.string() + ".corvexia"));
}

// Three archives, the last one refused: the first two are extracted, then the stop summary.
TEST(Extract, SeveralArchivesStopAtTheFirstThatDoesNotComplete) {
  ScratchDir dir;
  Made a = make_tar(dir, "a.tar");
  if (!reader_built(a.archive)) GTEST_SKIP() << "no TAR reader in this build";
  Made b = make_tar(dir, "b.tar");
  Made c = make_tar(dir, "c.tar");
  fs::create_directories(default_output(b.archive));
  std::ofstream(default_output(b.archive) / "a.bin") << "in the way";
  Finished f = run_corvexia({"extract", a.archive.string(), b.archive.string(), c.archive.string(), "-y"});
  EXPECT_EQ(f.exit_code, 1);
  EXPECT_NE(f.out.find("Archive 1 of 3: " + a.archive.string() + "\n"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("\nArchive 2 of 3: " + b.archive.string() + "\n"), std::string::npos) << f.out;
  EXPECT_TRUE(f.out.ends_with("\nStopped at archive 2 of 3.\n  " + a.archive.string() + "  (extracted)\n  " +
                              b.archive.string() + "  (not extracted)\n  " + c.archive.string() +
                              "  (not started)\n"
                              "To continue, run extract again with the archives that are not extracted. An archive "
                              "with saved progress resumes where it stopped.\n"))
      << f.out;
  EXPECT_EQ(f.err, "error: " + (default_output(b.archive) / "a.bin").string() +
                       " already exists. Use --replace to replace existing files, or choose another destination\n");
  EXPECT_FALSE(fs::exists(a.archive));
  EXPECT_TRUE(fs::exists(b.archive));
  EXPECT_TRUE(fs::exists(c.archive));
  EXPECT_FALSE(fs::exists(default_output(c.archive)));

  // Quiet: no headings, the summary still.
  Finished quiet = run_corvexia({"-q", "extract", b.archive.string(), c.archive.string(), "-y"});
  EXPECT_EQ(quiet.exit_code, 1);
  EXPECT_TRUE(quiet.out.starts_with("\nStopped at archive 1 of 2.\n")) << quiet.out;
}

TEST(Extract, SeveralArchivesAllExtracted) {
  ScratchDir dir;
  Made a = make_tar(dir, "a.tar");
  if (!reader_built(a.archive)) GTEST_SKIP() << "no TAR reader in this build";
  Made b = make_tar(dir, "b.tar");
  Finished f = run_corvexia({"extract", a.archive.string(), b.archive.string(), "-y"});
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_TRUE(f.out.ends_with("\n\nAll 2 archives extracted.\n")) << f.out;
  EXPECT_TRUE(same_tree(b.reference, default_output(b.archive)));
}

// --keep-archive on an archive that an in-place run has begun is refused before it is opened.
TEST(Extract, KeepArchiveRefusedAfterAnInPlaceStart) {
  ScratchDir dir;
  Made tar = make_tar(dir, "r.tar");
  if (!reader_built(tar.archive)) GTEST_SKIP() << "no TAR reader in this build";
  ASSERT_TRUE(pause_before_first_unit(tar.archive));
  const std::string before = sha256(tar.archive);
  Finished f = run_corvexia({"extract", tar.archive.string(), "--keep-archive"});
  EXPECT_EQ(f.exit_code, 1);
  EXPECT_EQ(f.err,
            "error: this archive is partially extracted in place, so part of it is already removed and it cannot be "
            "kept. Resume without --keep-archive, or run restore first\n");
  EXPECT_EQ(sha256(tar.archive), before);
  Finished tested = run_corvexia({"test", tar.archive.string()});
  EXPECT_EQ(tested.exit_code, 1);
  EXPECT_EQ(tested.err,
            "error: this archive is partially extracted and cannot be tested. Run extract to resume it, or restore to "
            "undo it\n");
  // list says that the archive is partly extracted, with its size on disk now.
  Finished listed = run_corvexia({"list", tar.archive.string()});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_TRUE(last_line(listed.out).ends_with(fmt::format(
      "uncompressed, remain of a partly extracted tar archive (now {}). Run extract to resume it, or restore to undo "
      "it.",
      util::format_size(fs::file_size(tar.archive)))))
      << listed.out;
}

// --- tars as real-world archives hold them (written by Python's tarfile) -----------------------

// A GNU tar with names that are not UTF-8, a backslash inside a name, and a hard link to a
// symbolic link; a pax tar whose global header sets the time and link target of later entries,
// one of which overrides the time, and a name that its hdrcharset marks as binary.
constexpr const char* kOddTars = R"(
import io, sys, tarfile
def raw(b): return b.decode('utf-8', 'surrogateescape')
def add(t, name, data=b'', **fields):
    info = tarfile.TarInfo(raw(name) if isinstance(name, bytes) else name)
    info.size = len(data)
    info.mtime = 1600000000
    for k, v in fields.items(): setattr(info, k, v)
    t.addfile(info, io.BytesIO(data) if data else None)
with tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT, encoding='utf-8', errors='surrogateescape') as t:
    add(t, b'na\xefve.txt', b'naive')
    add(t, b'caf\xe9.txt', b'acute')
    add(t, b'caf\xe8.txt', b'grave')
    add(t, b'back\\slash.txt', b'backslash')
    add(t, 'link', type=tarfile.SYMTYPE, linkname=raw(b'caf\xe9.txt'))
    add(t, 'hard', type=tarfile.LNKTYPE, linkname='link')
with tarfile.open(sys.argv[2], 'w', format=tarfile.PAX_FORMAT,
                  pax_headers={'mtime': '1700000100', 'linkpath': 'global-target'}) as t:
    add(t, 'plain.txt', b'plain', mtime=0)
    add(t, 'own-time.txt', b'own', mtime=1234567890.5)
    add(t, 'sym', type=tarfile.SYMTYPE, linkname='placeholder-target', mtime=0)
    add(t, b'bin\xff.txt', b'binary')
)";

struct Expected {
  std::string path;
  std::string content;              // a file's
  std::optional<std::string> link;  // a symbolic link's target
  std::optional<int64_t> mtime;

  static Expected file(std::string path, std::string content, std::optional<int64_t> mtime = std::nullopt) {
    return Expected{std::move(path), std::move(content), std::nullopt, mtime};
  }
  static Expected symlink(std::string path, std::string target) {
    return Expected{std::move(path), "", std::move(target), std::nullopt};
  }
};

void expect_tree(const fs::path& out, const std::vector<Expected>& expected, const std::string& what) {
  for (const Expected& e : expected) {
    const fs::path path = out / e.path;
    if (e.link) {
      ASSERT_TRUE(fs::is_symlink(path)) << what << ": " << e.path;
      EXPECT_EQ(fs::read_symlink(path).string(), *e.link) << what << ": " << e.path;
      continue;
    }
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << what << ": " << e.path;
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), e.content) << what << ": " << e.path;
    if (e.mtime) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mtim.tv_sec, *e.mtime) << what << ": " << e.path;
    }
  }
}

TEST(Extract, TarsAsRealWorldArchivesHoldThem) {
  ScratchDir dir;
  const fs::path gnu = dir / "gnu.tar", pax = dir / "pax.tar";
  if (!run_python(dir.path(), kOddTars, {gnu.string(), pax.string()})) GTEST_SKIP() << "python3 cannot write the tars";
  if (!reader_built(gnu)) GTEST_SKIP() << "no TAR reader in this build";
  const std::vector<Expected> gnu_tree = {
      Expected::file("na\xc3\xafve.txt", "naive"),  // read as Latin-1: "naïve.txt"
      Expected::file("caf\xc3\xa9.txt", "acute"),   // two Latin-1 names stay apart
      Expected::file("caf\xc3\xa8.txt", "grave"),
      Expected::file("back\\slash.txt", "backslash"),  // one name, no folder
      Expected::symlink("link", "caf\xc3\xa9.txt"),
      Expected::symlink("hard", "caf\xc3\xa9.txt"),  // the symbolic link itself, linked or copied
  };
  const std::vector<Expected> pax_tree = {
      Expected::file("plain.txt", "plain", 1700000100),
      Expected::file("own-time.txt", "own", 1234567890),
      Expected::symlink("sym", "global-target"),
      Expected::file("bin\xc3\xbf.txt", "binary", 1700000100),  // marked binary by hdrcharset: read as Latin-1
  };
  ASSERT_EQ(sh("gzip -nc " + sh_quote(gnu.string()) + " > " + sh_quote(gnu.string() + ".gz") + " && gzip -nc " +
               sh_quote(pax.string()) + " > " + sh_quote(pax.string() + ".gz")).exit_code, 0);
  for (const auto& [source, tree] : {std::pair{gnu, gnu_tree}, std::pair{pax, pax_tree}}) {
    for (const std::string suffix : {"", ".gz"}) {
      for (const bool keep : {false, true}) {
        const std::string what = source.filename().string() + suffix + (keep ? " kept" : " in place");
        const fs::path archive = dir / ("x-" + std::to_string(keep) + "-" + source.filename().string() + suffix);
        const fs::path out = dir / ("out-" + archive.filename().string());
        fs::copy_file(source.string() + suffix, archive);
        Finished listed = run_corvexia({"list", archive.string()});
        EXPECT_EQ(listed.exit_code, 0) << what << ": " << listed.err;
        Finished f = run_corvexia({"extract", archive.string(), "-o", out.string(), keep ? "--keep-archive" : "-y"});
        ASSERT_EQ(f.exit_code, 0) << what << ": " << f.err;
        EXPECT_EQ(fs::exists(archive), keep) << what;
        expect_tree(out, tree, what);
      }
    }
  }
}

// --- what tar, zip and 7zz record on Linux ----------------------------------------------------

uint32_t permissions_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFFFFF;
}

std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return in ? std::string((std::istreambuf_iterator<char>(in)), {}) : "(missing)";
}

// Extracts as a user without privileges when the suite runs as the superuser (so that a folder's
// permissions bind), else as the user who runs it; the program's error text, "" when it succeeds.
std::string extract_unprivileged(const fs::path& work, const fs::path& archive, const fs::path& out, bool keep) {
  for (const char* sub : {"state", "config", "home"}) fs::create_directories(work / sub);
  const EnvChanges env = {{"XDG_STATE_HOME", (work / "state").string()},
                          {"XDG_CONFIG_HOME", (work / "config").string()},
                          {"HOME", (work / "home").string()}};
  const auto body = [&] {
    Finished f = run_corvexia({"extract", archive.string(), "-o", out.string(), keep ? "--keep-archive" : "-y"}, env);
    return f.exit_code == 0 ? std::string() : fmt::format("exit {}: {}", f.exit_code, f.err);
  };
  if (auto text = ::corvexia::testing::run_unprivileged(work, body)) return *text;
  return body();
}

// Folder permissions as tar, zip and 7zz record them are set once the folders' files are in, as a
// file's are: less the umask, without the set-group-ID bit, with the sticky bit (which unzip, and
// so the ZIP reader, leaves out). Folders that shut out their owner still get their files.
TEST(Extract, FolderPermissionsAreSetOnceTheirFilesAreIn) {
  ScratchDir dir;
  const fs::path tree = dir / "tree";
  const struct {
    const char* path;
    uint32_t mode;
    const char* file;  // a file inside
  } folders[] = {{"d/private", 0700, "p.txt"}, {"d/shared", 01777, nullptr}, {"d/group", 02775, nullptr},
                 {"d/ro/locked", 0500, "l.txt"}, {"d/ro", 0555, "r.txt"}};
  for (const auto& f : folders) {
    fs::create_directories(tree / f.path);
    if (f.file) std::ofstream(tree / f.path / f.file) << f.file;
  }
  for (const auto& f : folders) ASSERT_EQ(::chmod((tree / f.path).c_str(), f.mode), 0) << f.path;
  const uint32_t umask = platform::process_umask();
  for (const KindInfo& k : kKinds) {
    const fs::path work = dir / k.name;
    fs::create_directories(work);
    const fs::path archive = work / (std::string("m") + k.suffix);
    ASSERT_TRUE(make_archive(k.kind, tree, archive)) << k.name;
    if (!reader_built(archive)) continue;
    const fs::path out = work / "out";
    // A tar.xz this small is one xz block, which is extracted only while keeping the archive.
    EXPECT_EQ(extract_unprivileged(work, archive, out, k.kind == Kind::TarXz), "") << k.name;
    for (const auto& f : folders) {
      const uint32_t kept = k.kind == Kind::Zip ? 0777 : 01777;
      EXPECT_EQ(permissions_of(out / f.path), f.mode & kept & ~umask) << k.name << ": " << f.path;
      if (f.file) {
        EXPECT_EQ(content_of(out / f.path / f.file), f.file) << k.name << ": " << f.path;
      }
    }
    // Let the scratch folder go whoever runs the suite.
    for (const auto& f : folders) fs::permissions(out / f.path, fs::perms::owner_all, fs::perm_options::add);
  }
  for (const auto& f : folders) fs::permissions(tree / f.path, fs::perms::owner_all, fs::perm_options::add);
}

// Sparse files and FIFOs are features this reader does not have, not damage: the same refusal,
// naming the file by its own name (not GNU tar's placeholder), and exit 1 in every tar.
TEST(Extract, SparseFilesAndFifosAreUnsupportedInEveryTar) {
  ScratchDir dir;
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "d");
  ASSERT_EQ(sh("cd " + sh_quote(tree.string()) +
               " && truncate -s 10M d/disk.img && printf data | dd of=d/disk.img bs=1 seek=5000000 conv=notrunc "
               "status=none && mkfifo d/pipe")
                .exit_code,
            0);
  const struct {
    const char* what;
    std::string tar;
    std::string message;
  } members[] = {
      {"sparse", "tar --format=pax --sparse -cf - d/disk.img", "'d/disk.img' is a sparse file, which is not supported"},
      {"gnu-sparse", "tar --format=gnu --sparse -cf - d/disk.img", "'d/disk.img' is a sparse file, which is not supported"},
      {"fifo", "tar -cf - d/pipe", "'d/pipe' is a Fifo entry, which cannot be created"},
  };
  const std::pair<const char*, const char*> compressions[] = {{".tar", "cat"}, {".tar.gz", "gzip -c"}, {".tar.xz", "xz -c"}};
  for (const auto& m : members) {
    for (const auto& [suffix, compress] : compressions) {
      const fs::path archive = dir / (std::string(m.what) + suffix);
      const std::string what = archive.filename().string();
      ASSERT_EQ(sh("cd " + sh_quote(tree.string()) + " && " + m.tar + " | " + compress + " > " + sh_quote(archive.string()))
                    .exit_code,
                0)
          << what;
      if (!reader_built(archive)) continue;
      const uintmax_t size = fs::file_size(archive);
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"extract", archive.string(), "-y"}, std::vector<std::string>{"test", archive.string()}}) {
        Finished f = run_corvexia(args);
        EXPECT_EQ(f.exit_code, 1) << what << " " << args[0] << ": " << f.err;
        EXPECT_NE(f.err.find(m.message), std::string::npos) << what << " " << args[0] << ": " << f.err;
        EXPECT_EQ(f.err.find("GNUSparseFile"), std::string::npos) << what << " " << args[0] << ": " << f.err;
      }
      EXPECT_EQ(fs::file_size(archive), size) << what;
      EXPECT_FALSE(fs::exists(journal_of(archive))) << what;
    }
  }
}

// Names written on Linux in a single-byte encoding are bytes that are not UTF-8: bsdtar marks them
// as binary in a pax header, GNU tar writes them in a pax path, zip records them without its
// UTF-8 flag. Two names that differ in such a byte are two files, as the other tools extract them.
TEST(Extract, NamesThatDifferInTheirBytesStayApart) {
  ScratchDir dir;
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "l2");
  std::ofstream(tree / "l2" / "caf\xe9.txt") << "acute";
  std::ofstream(tree / "l2" / "caf\xe8.txt") << "grave";
  const std::string in_tree = "cd " + sh_quote(tree.string()) + " && ";
  const std::pair<const char*, std::string> makers[] = {
      {"bsdtar.tar", "bsdtar --format=pax -cf"}, {"bsdtar.tar.gz", "bsdtar --format=pax -czf"},
      {"gnu.tar", "tar --format=pax -cf"},       {"info.zip", "zip -qr"},
  };
  for (const auto& [name, command] : makers) {
    const fs::path archive = dir / name;
    ASSERT_EQ(sh(in_tree + command + " " + sh_quote(archive.string()) + " l2").exit_code, 0) << name;
    if (!reader_built(archive)) continue;
    const fs::path out = dir / ("out-" + std::string(name));
    Finished f = run_corvexia({"extract", archive.string(), "-o", out.string(), "-y"});
    ASSERT_EQ(f.exit_code, 0) << name << ": " << f.err;
    EXPECT_EQ(content_of(out / "l2" / "caf\xc3\xa9.txt"), "acute") << name;  // read as Latin-1: "café.txt"
    EXPECT_EQ(content_of(out / "l2" / "caf\xc3\xa8.txt"), "grave") << name;
  }
}

// Names of 241 to 255 bytes (250 ASCII bytes, 85 CJK characters) are listed, tested and
// extracted in place: their work files take a shorter name.
TEST(Extract, NamesUpTo255Bytes) {
  ScratchDir dir;
  std::string cjk;
  for (int i = 0; i < 85; ++i) cjk += "\xe6\xbc\xa2";
  const std::vector<std::string> names = {std::string(250, 'a'), cjk, std::string(255, 'b')};
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "d");
  for (const std::string& name : names) std::ofstream(tree / "d" / name) << name.size();
  const fs::path tar = dir / "long.tar";
  ASSERT_TRUE(make_archive(Kind::Tar, tree, tar));
  if (!reader_built(tar)) GTEST_SKIP() << "no TAR reader in this build";
  Finished listed = run_corvexia({"list", tar.string()});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  for (const std::string& name : names) EXPECT_NE(listed.out.find(name), std::string::npos) << name.size();
  Finished tested = run_corvexia({"test", tar.string()});
  EXPECT_EQ(tested.exit_code, 0) << tested.err;
  Finished f = run_corvexia({"extract", tar.string(), "-y"});
  ASSERT_EQ(f.exit_code, 0) << f.err;
  EXPECT_TRUE(same_tree(tree, default_output(tar)));
}

// An extraction of a tar of 40 small files, paused after its first commit, with its own state
// and settings folders.
struct PausedTar {
  ScratchDir dir;
  ::corvexia::testing::ScopedEnv state{"XDG_STATE_HOME", (dir / "state").c_str()};
  ::corvexia::testing::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").c_str()};
  fs::path tree = dir / "tree";
  fs::path tar = dir / "m.tar";
  fs::path out = dir / "out";

  // False when this build cannot read a tar (the test is then skipped).
  bool make() {
    make_many_files(tree, 40, 2000);
    EXPECT_TRUE(make_archive(Kind::Tar, tree, tar));
    if (!reader_built(tar)) return false;
    auto paused = ::corvexia::testing::run_until_paused(tar, out, {});
    EXPECT_TRUE(paused) << paused.error().chain();
    return true;
  }
};

// The archive moved away in the middle of the extraction is not taken for a finished one: the
// run refuses, naming it, and the same command resumes once it is back.
TEST(Extract, AMovedArchiveIsRefusedAndResumesOnceItIsBack) {
  PausedTar p;
  if (!p.make()) GTEST_SKIP() << "no TAR reader in this build";
  fs::rename(p.tar, p.dir / "moved.tar");
  Finished refused = run_corvexia({"extract", p.tar.string(), "-o", p.out.string(), "-y"});
  EXPECT_EQ(refused.exit_code, 1) << refused.out;
  EXPECT_EQ(refused.err, "error: " + p.tar.string() +
                             " was moved or deleted before its extraction was complete, and the entries not yet "
                             "extracted are only in that file. Put it back where it was, then run the command again. "
                             "Nothing was modified\n");
  EXPECT_TRUE(fs::exists(journal_of(p.tar)));
  EXPECT_TRUE(fs::exists(p.tar.string() + ".corvexia-tail"));
  fs::rename(p.dir / "moved.tar", p.tar);
  Finished resumed = run_corvexia({"extract", p.tar.string(), "-o", p.out.string(), "-y"});
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_TRUE(same_tree(p.tree, p.out));
  EXPECT_FALSE(fs::exists(p.tar));
}

// The same archive reached through a linked folder is the archive its state files describe: it is
// listed as partly extracted and resumed from there (the output found through the record of the
// first path), never refused as a stranger to its own journal.
TEST(Extract, AnArchiveReachedThroughALinkedFolderResumes) {
  PausedTar p;
  if (!p.make()) GTEST_SKIP() << "no TAR reader in this build";
  fs::create_directory_symlink(p.dir.path(), p.dir / "via");
  const fs::path linked = p.dir / "via" / "m.tar";
  Finished listed = run_corvexia({"list", linked.string()});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("remain of a partly extracted tar archive"), std::string::npos) << listed.out;
  Finished resumed = run_corvexia({"extract", linked.string(), "-y"});
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_TRUE(same_tree(p.tree, p.out));
  EXPECT_FALSE(fs::exists(p.tar));
  EXPECT_FALSE(fs::exists(journal_of(p.tar)));
}

// Files that another program put at the destinations of entries not yet extracted are not this
// extraction's leftovers: the resumed run refuses and deletes nothing; with --skip-existing they
// stay and everything else is extracted.
TEST(Extract, FilesThatAppearedAtPendingDestinationsAreKept) {
  PausedTar p;
  if (!p.make()) GTEST_SKIP() << "no TAR reader in this build";
  const fs::path& tree = p.tree;
  const fs::path& tar = p.tar;
  const fs::path& out = p.out;

  std::vector<fs::path> foreign;
  for (const auto& item : fs::recursive_directory_iterator(tree)) {
    if (!item.is_regular_file()) continue;
    const fs::path at = out / item.path().lexically_relative(tree);
    if (fs::exists(at)) continue;
    fs::create_directories(at.parent_path());
    std::ofstream(at, std::ios::binary) << "another program's file";
    foreign.push_back(at);
  }
  ASSERT_FALSE(foreign.empty());
  ASSERT_LT(foreign.size(), 40u);
  auto all_kept = [&] {
    for (const fs::path& f : foreign) {
      std::ifstream in(f, std::ios::binary);
      if (std::string((std::istreambuf_iterator<char>(in)), {}) != "another program's file") return false;
    }
    return true;
  };

  Finished refused = run_corvexia({"extract", tar.string(), "-o", out.string(), "-y"});
  EXPECT_EQ(refused.exit_code, 1) << refused.out;
  EXPECT_NE(refused.err.find(" already exist"), std::string::npos) << refused.err;
  EXPECT_TRUE(refused.err.ends_with(". Nothing was modified\n")) << refused.err;
  EXPECT_TRUE(all_kept());
  EXPECT_TRUE(fs::exists(journal_of(tar)));

  Finished kept = run_corvexia({"extract", tar.string(), "-o", out.string(), "-y", "--skip-existing"});
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_TRUE(all_kept());
  EXPECT_FALSE(fs::exists(journal_of(tar)));
  EXPECT_FALSE(fs::exists(out / ".corvexia-replaced"));
  for (const auto& item : fs::recursive_directory_iterator(tree)) {
    const fs::path at = out / item.path().lexically_relative(tree);
    if (item.is_regular_file() && std::ranges::find(foreign, at) == foreign.end()) {
      EXPECT_EQ(sha256(at), sha256(item.path())) << at;
    }
  }
}

}  // namespace
}  // namespace corvexia::cli
