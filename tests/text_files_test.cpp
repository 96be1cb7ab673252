// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/files/text_files.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>

#include "temp_dir.h"

namespace tonvirke {
namespace {

using TextFilesTest = InTempDir;

std::vector<QString> AllLines(TextFiles& files, const char* name) {
  auto f = files.OpenRead(QString::fromUtf8(name));
  std::vector<QString> lines;
  // A file that fails to open gives no lines, the same result as an empty file.
  if (!f) return lines;
  while (!f->AtEnd()) lines.push_back(f->ReadLine());
  return lines;
}

TEST_F(TextFilesTest, LinesEndAtCrLfCrLfNulOrTheEnd) {
  struct Case {
    QByteArray bytes;
    std::vector<QString> lines;
  };
  // CR, LF, CR LF and NUL each end a line, and CR LF counts as a single end, so "a\r\n\r\nb" has
  // one empty line in the middle. A final line end adds no empty line, but "\n" alone gives one
  // empty line. Bytes are decoded as UTF-8, and a leading byte order mark is kept as U+FEFF in the
  // first line.
  const Case cases[] = {
      {"abc", {"abc"}},
      {"abc\r\n", {"abc"}},
      {"a\rb\nc\r\nd", {"a", "b", "c", "d"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {QByteArray("a\0b", 3), {"a", "b"}},
      {"", {}},
      {"\n", {""}},
      {"\xc3\x85\xc3\x84\xc3\x96", {QStringLiteral("ÅÄÖ")}},
      {"\xef\xbb\xbf"
       "TN001",
       {QStringLiteral("\uFEFFTN001")}},
  };
  LocalTextFiles files;
  for (const Case& c : cases) {
    WriteBytes("f.txt", c.bytes);
    EXPECT_EQ(AllLines(files, "f.txt"), c.lines) << c.bytes.toHex().toStdString();
  }
}

TEST_F(TextFilesTest, AHugeFileIsReadOnlyUpToTheLimit) {
  // "TN001    800\r\n" takes 14 bytes of the limit, so the run of x's is cut to limit - 14
  // characters and the line written after the run is never reached.
  const qsizetype limit = LocalTextFiles::kLargestRead;
  {
    std::ofstream out("huge.cnf", std::ios::binary);
    out << "TN001    800\r\n";
    const std::string block(1 << 20, 'x');
    // Whole 1 MiB blocks are written until at least twice the limit is in the file.
    for (qsizetype written = 0; written < 2 * limit; written += block.size()) out << block;
    out << "\r\nTN001    900\r\n";  // beyond the limit: not seen
  }
  LocalTextFiles files;
  const std::vector<QString> lines = AllLines(files, "huge.cnf");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], QStringLiteral("TN001    800"));
  EXPECT_EQ(lines[1].size(), limit - 14);
}

TEST_F(TextFilesTest, WritesUtf8WithCrLfAndNoByteOrderMark) {
  LocalTextFiles files;
  auto f = files.Create(QStringLiteral("f.txt"));
  ASSERT_TRUE(f);
  // Write adds no line end and WriteLine adds CR LF. U+1F600 is a surrogate pair in QString, yet
  // it comes out as one 4-byte UTF-8 sequence.
  f->Write(QStringLiteral("Å"));
  f->WriteLine(QStringLiteral("\U0001F600"));
  EXPECT_TRUE(f->Close());
  EXPECT_EQ(ReadBytes("f.txt"), QByteArray("\xc3\x85\xf0\x9f\x98\x80\r\n"));

  // Append keeps the existing bytes and adds after them, again without a byte order mark.
  auto a = files.OpenAppend(QStringLiteral("f.txt"));
  ASSERT_TRUE(a);
  a->WriteLine(QStringLiteral("x"));
  EXPECT_TRUE(a->Close());
  EXPECT_EQ(ReadBytes("f.txt"), QByteArray("\xc3\x85\xf0\x9f\x98\x80\r\nx\r\n"));
}

TEST_F(TextFilesTest, AnOpenFileIsHeldExclusively) {
  LocalTextFiles files;
  WriteBytes("f.txt", "x");
  auto first = files.OpenRead(QStringLiteral("f.txt"));
  ASSERT_TRUE(first);
  // While one handle is open, any second open of the name fails, whether for read, create or
  // append; resetting the first handle frees it.
  EXPECT_FALSE(files.OpenRead(QStringLiteral("f.txt")));
  EXPECT_FALSE(files.Create(QStringLiteral("f.txt")));
  EXPECT_FALSE(files.OpenAppend(QStringLiteral("f.txt")));
  first.reset();
  EXPECT_TRUE(files.OpenRead(QStringLiteral("f.txt")));
}

TEST_F(TextFilesTest, CreateReplacesTheOldFileOnlyWhenComplete) {
  LocalTextFiles files;
  WriteBytes("f.txt", "old content that is longer");
  auto f = files.Create(QStringLiteral("f.txt"));
  ASSERT_TRUE(f);
  f->WriteLine(QStringLiteral("new"));
  // The old bytes stay visible until Close, so Create writes elsewhere and puts the result in
  // place only on a successful Close; afterwards f.txt is the only entry in the folder.
  EXPECT_EQ(ReadBytes("f.txt"), QByteArray("old content that is longer"));
  EXPECT_TRUE(f->Close());
  EXPECT_EQ(ReadBytes("f.txt"), QByteArray("new\r\n"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "no temp left";
}

TEST_F(TextFilesTest, OnlyRegularFilesOpen) {
  LocalTextFiles files;
  std::filesystem::create_directory("d");
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  // A directory, a FIFO and a missing name all fail to open for reading, and a FIFO also fails for
  // append.
  for (const char* name : {"d", "fifo", "missing"}) {
    EXPECT_FALSE(files.OpenRead(QString::fromUtf8(name))) << name;
  }
  EXPECT_FALSE(files.OpenAppend(QStringLiteral("fifo")));
}

constexpr uid_t kNobody = 65534;

// Runs `body` in a child process as the unprivileged user "nobody" (permissions that root
// ignores); true when it returned true.
bool AsNobody(const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    const bool ok =
        ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 && body();
    ::_exit(ok ? 0 : 1);
  }
  int status = -1;
  // A failed fork, a wait that does not return the child, or an abnormal exit all give false.
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

bool Save(TextFiles& files, const char* name, const char* text) {
  auto f = files.Create(QString::fromUtf8(name));
  if (!f) return false;
  f->WriteLine(QString::fromUtf8(text));
  // True only when Create succeeded and Close reports the write complete.
  return f->Close();
}

struct stat StatOf(const char* name, bool follow = true) {
  // follow picks stat, which describes the link's target, over lstat, which describes the link
  // itself; a failed call leaves st zero-filled.
  struct stat st {};
  if (follow) {
    ::stat(name, &st);
  } else {
    ::lstat(name, &st);
  }
  return st;
}

TEST_F(TextFilesTest, SaveKeepsWhatItReplaces) {
  LocalTextFiles files;
  // A link is written through: the link stays, its target gets the text.
  std::filesystem::create_directory("setups");
  WriteBytes("setups/beacon.cnf", "old");
  // The link target is relative, so it resolves from the temporary folder that the link sits in.
  ASSERT_EQ(::symlink("setups/beacon.cnf", "tonvirke.cnf"), 0);
  ASSERT_TRUE(Save(files, "tonvirke.cnf", "new"));
  EXPECT_TRUE(S_ISLNK(StatOf("tonvirke.cnf", false).st_mode));
  EXPECT_EQ(ReadBytes("setups/beacon.cnf"), QByteArray("new\r\n"));

  // The mode stays, and so does a second name of the file.
  WriteBytes("private.cnf", "old");
  ASSERT_EQ(::chmod("private.cnf", 0600), 0);
  ASSERT_TRUE(Save(files, "private.cnf", "new"));
  // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
  EXPECT_EQ(StatOf("private.cnf").st_mode & 07777, 0600u);
  ASSERT_EQ(::link("private.cnf", "second-name.cnf"), 0);
  // Once both names share the file, second-name.cnf can read "newer" only if the save changed that
  // shared file instead of giving private.cnf a new one.
  ASSERT_TRUE(Save(files, "private.cnf", "newer"));
  EXPECT_EQ(ReadBytes("second-name.cnf"), QByteArray("newer\r\n"));
  EXPECT_EQ(StatOf("private.cnf").st_mode & 07777, 0600u);

  // The owner stays where the process may keep it (root may).
  if (::geteuid() == 0) {
    WriteBytes("theirs.cnf", "old");
    ASSERT_EQ(::chown("theirs.cnf", kNobody, kNobody), 0);
    ASSERT_TRUE(Save(files, "theirs.cnf", "new"));
    EXPECT_EQ(StatOf("theirs.cnf").st_uid, kNobody);
    EXPECT_EQ(StatOf("theirs.cnf").st_gid, kNobody);
  }
}

TEST_F(TextFilesTest, AWritableFileInAFolderThatIsNotIsRewrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "sets up files for another user: needs root";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // so that the other user can reach it
  std::filesystem::create_directory("locked");
  WriteBytes("locked/tonvirke.cnf", "old content, longer than the new");
  ASSERT_EQ(::chown("locked", kNobody, kNobody), 0);
  ASSERT_EQ(::chown("locked/tonvirke.cnf", kNobody, kNobody), 0);
  ASSERT_EQ(::chmod("locked/tonvirke.cnf", 0640), 0);
  ASSERT_EQ(::chmod("locked", 0555), 0);
  // The folder is 0555, so the user cannot add a file to it, but the user's own 0640 file is
  // writable. The unchanged inode and mode show the save rewrote the file where it stands and
  // truncated its longer old content.
  const ino_t inode = StatOf("locked/tonvirke.cnf").st_ino;
  EXPECT_TRUE(AsNobody([] {
    LocalTextFiles files;
    return Save(files, "locked/tonvirke.cnf", "new");
  }));
  EXPECT_EQ(ReadBytes("locked/tonvirke.cnf"), QByteArray("new\r\n"));
  EXPECT_EQ(StatOf("locked/tonvirke.cnf").st_ino, inode);
  EXPECT_EQ(StatOf("locked/tonvirke.cnf").st_mode & 07777, 0640u);
  // And a read-only file there stays as it is.
  ASSERT_EQ(::chmod("locked/tonvirke.cnf", 0440), 0);
  EXPECT_FALSE(AsNobody([] {
    LocalTextFiles files;
    return Save(files, "locked/tonvirke.cnf", "newest");
  }));
  EXPECT_EQ(ReadBytes("locked/tonvirke.cnf"), QByteArray("new\r\n"));
  ::chmod("locked", 0755);
}

TEST_F(TextFilesTest, AFailedWriteLeavesNothingBehindAndNothingHalfWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts a tiny tmpfs as a full disk: needs root";
  std::filesystem::create_directory("full");
  // An 8 KiB tmpfs cannot hold 64 Ki characters, so each Close must fail. Unmount's destructor
  // unmounts on every way out of the test, including a failed ASSERT.
  ASSERT_EQ(::mount("tmpfs", "full", "tmpfs", 0, "size=8k"), 0);
  struct Unmount {
    ~Unmount() { ::umount("full"); }
  } unmount;
  const QString big = QString(64 * 1024, u'E');
  LocalTextFiles files;
  auto created = files.Create(QStringLiteral("full/tonvirke.cnf"));
  ASSERT_TRUE(created);
  created->WriteLine(big);
  EXPECT_FALSE(created->Close());
  auto appended = files.OpenAppend(QStringLiteral("full/tonvirke.cnf"));
  ASSERT_TRUE(appended);
  appended->WriteLine(big);
  EXPECT_FALSE(appended->Close());
  // After both failed writes the folder is empty: no file from Create, none begun by the append to
  // a missing name, and no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("full"), {}), 0)
      << "no empty or half-written file, no temporary file";
  // An append to a file that was there stops at what it held.
  WriteBytes("full/kept.cnf", "TN001    800\r\n");
  auto more = files.OpenAppend(QStringLiteral("full/kept.cnf"));
  ASSERT_TRUE(more);
  more->WriteLine(big);
  EXPECT_FALSE(more->Close());
  // The failed append leaves the existing file at exactly its earlier bytes, with no partial tail.
  EXPECT_EQ(ReadBytes("full/kept.cnf"), QByteArray("TN001    800\r\n"));
}

TEST_F(TextFilesTest, ASaveRemovesWhatASaveCutShortLeftAndNothingElse) {
  WriteBytes("tonvirke.cnf", "old");
  // Of the three side files, only the .saving- name with the six-character suffix is removed. The
  // .backup copy and .saving-kept-longer, whose suffix has a different form, stay.
  WriteBytes("tonvirke.cnf.saving-Ab3xYz", "TN001    8");  // the process was killed mid-save
  WriteBytes("tonvirke.cnf.backup", "the operator's own copy");
  WriteBytes("tonvirke.cnf.saving-kept-longer", "not ours by its name");
  LocalTextFiles files;
  ASSERT_TRUE(Save(files, "tonvirke.cnf", "new"));
  EXPECT_FALSE(std::filesystem::exists("tonvirke.cnf.saving-Ab3xYz"));
  EXPECT_TRUE(std::filesystem::exists("tonvirke.cnf.backup"));
  EXPECT_TRUE(std::filesystem::exists("tonvirke.cnf.saving-kept-longer"));
}

TEST_F(TextFilesTest, ALinkToATerminalIsNeverOpened) {
  // A terminal behind the name would have its DTR line raised by every open.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  const int watch = ::inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // The slave side of a new pseudo-terminal is watched for IN_OPEN events, and the link
  // tonvirke.cnf points at it.
  ASSERT_GE(::inotify_add_watch(watch, terminal.c_str(), IN_OPEN), 0);
  ASSERT_EQ(::symlink(terminal.c_str(), "tonvirke.cnf"), 0);
  LocalTextFiles files;
  EXPECT_FALSE(files.OpenRead(QStringLiteral("tonvirke.cnf")));
  EXPECT_FALSE(files.OpenAppend(QStringLiteral("tonvirke.cnf")));
  EXPECT_FALSE(files.Create(QStringLiteral("tonvirke.cnf")));
  char events[4096];
  // The watch is non-blocking, so read fails when no open event was queued; any open through the
  // link would queue one, and read would then succeed.
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the terminal was opened";
  ::close(watch);
  ::close(master);
}

}  // namespace
}  // namespace tonvirke
